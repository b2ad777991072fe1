// The exit codes of every phone command.
#pragma once

namespace phone {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitBadUsage = 2;
inline constexpr int kExitModuleFault = 3;
// The run ended but an expectation of the scenario failed (`phone run`,
// `phone test`).
inline constexpr int kExitExpectationFailed = 4;
// A run the user stopped (an interrupt, a closed pipe): 128 and the signal,
// as the shell reports a process the signal ended.
inline constexpr int kExitStoppedBySignal = 128;

}  // namespace phone
