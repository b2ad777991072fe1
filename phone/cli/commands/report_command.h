// `phone report`: a run's report.html and day.png made again from its trace
// file alone.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace phone {

// `phone report TRACE [OUT]`: report.html and day.png into OUT (the trace's
// folder when empty) from the trace alone; returns the exit code.
int Report(const std::filesystem::path &trace, std::filesystem::path out, std::ostream &err);

}  // namespace phone
