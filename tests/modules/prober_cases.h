// What Prober's main does, by the value of its "case" setting. Shared by the
// module and the tests, so a test names the corner it drives the phone into.
#pragma once

namespace prober {

enum Case : unsigned {
    kNothing = 0,
    kUnknownService = 1,          // an svc number the firmware has no service for
    kNullRead = 2,                // a word read from address 0x10
    kSpinInMain = 3,              // main never returns
    kUndefinedInstruction = 4,    // a permanently undefined ARM instruction
    kReturnHoldingTheLock = 5,    // main takes the scheduler lock and returns
    kFreeTwice = 6,               // one block released twice
    kRestartPendingTimer = 7,     // a 100-tick timer restarted for 300 ticks; that callback starts a 0-tick one
    kStopPendingTimer = 8,        // a timer stopped before it fires
    kKeepPendingTimer = 54,       // the same timer, left to fire at tick 100
    kWriteToOwnCode = 9,          // a word written over main
    kFormatThroughBadPointer = 10,  // "%s" of address 0x10
    kFormatPastItsArguments = 11,   // ten conversions and no arguments
    kOpenPathsOffTheDrive = 12,     // paths that climb out of drive 4, marked whether they open
    kSpinInTimer = 13,              // a timer callback that never returns
    kUnlockWithoutLock = 14,        // the scheduler unlocked but never locked
    kRestartFarTimerInMain = 15,    // a far timer restarted a million times from main
    kRestartFarTimerInCallback = 16,  // the same from a timer callback at tick 10
    kZeroTickTimerStorm = 17,         // a 0-tick timer restarting itself from tick 10 on
    kSampleCpuEverySecond = 18,       // load x 1000 + clock marked now and every 216 ticks
    kNullWrite = 20,                  // a word written to address 0x10
    kCallToNowhere = 21,              // a call to address 0x10
    kThumbSpin = 22,                  // a Thumb branch to itself
    kCloseHandlerClosingItself = 23,  // close-and-unload from its own close handler, for ever
    kCallIntoData = 24,               // a call into the module's own data
    kThumbCalls = 25,                 // ten Thumb calls to a leaf, and back to ARM
    kNoticeFlood = 26,                // a 1 KB notice every tick, "<" and a Cyrillic letter in it
    kFaultTwoCallsDeep = 27,          // at tick 10 a timer callback calls a function that calls a Thumb one that reads 0x10
    kFaultAfterTailCall = 29,         // at tick 10 a timer callback's last call, a jump at -Os, reads 0x10
    kCorruptThenFault = 28,           // each second a callback reads through a pointer, which the fifth second's overwrites
    kFormatWidthsFromArguments = 40,  // "*" widths and precisions, huge and negative
    kLongPaths = 41,                  // paths just past and right at 1024 bytes
    kHoldManyFiles = 42,              // as many files open as the phone allows
    kFillDriveZero = 50,              // 200 KB written to drive 0, then one more write
    kFreeSpaceAsAFileChanges = 51,    // drive 0's free space around a file written and rewritten
    kWatchFileEverySecond = 52,       // now and every 216 ticks: 0:\watched.txt's bytes + 1 (0: none), drive 0's free space
    kAllocateSizes = 53,              // 100, 200, 300 and 400 bytes allocated: each marked 1 when it was given, else 0
};

}  // namespace prober
