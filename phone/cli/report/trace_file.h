// A trace read back from its file, trace.jsonl: each line an event as the
// run wrote it, checked against the trace's list of kinds: what `phone
// report` makes a run's report.html and day.png again from.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>

#include "trace.h"

namespace phone {

// One line: the file, the line and the fault.
class TraceFileError : public std::runtime_error {
 public:
    using std::runtime_error::runtime_error;
};

// Reads the trace a run wrote, calling each with its clock (from the first
// event, the run's, at tick 0) and every event in order. Throws
// TraceFileError for a file that is not one, naming the line at fault.
void ReadTrace(const std::filesystem::path &file, const std::function<void(const Clock &, const Event &)> &each);

}  // namespace phone
