// Benchmarks: figures from the phone's deterministic instruction counter and
// from the host's clock, printed for people. Never part of the tests.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace phone {

// Runs the named benchmark ("all" for every one); false for an unknown name.
// Every benchmark's name, in the order "all" runs them.
std::vector<std::string> BenchmarkNames();

bool RunBenchmark(const std::string &name, std::ostream &out);

}  // namespace phone
