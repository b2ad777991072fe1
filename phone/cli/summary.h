// The summary that ends a run: how it ended, and each module's
// instructions and calls, per entry point; as text for people and as JSON
// for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "phone.h"

namespace phone {

struct RunEnd {
    enum class How { kEnd, kFault, kStopped } how = How::kEnd;
    std::string why;  // what stopped the run early ("interrupted")
};

std::string SummaryText(const Phone &phone, const RunEnd &end);
std::string SummaryJson(const Phone &phone, const RunEnd &end, const std::string &scenario);

// "ran to its end", "stopped on a module fault", "stopped early: why".
std::string EndState(const RunEnd &end);

}  // namespace phone
