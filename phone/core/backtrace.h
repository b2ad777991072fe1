// Where guest code stood in the modules' sources, and the module frames
// that led there: the DWARF line tables and call-frame information
// (.debug_frame) of the module ELF files, read with elfutils' libdw.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace phone {

class Phone;
struct Module;

// "sornevak.cpp:57": the source line of the module code at address (the
// file without its folder, as the compiler named it), or "" when the
// module has no line for it (built without -g).
std::string SourceLine(const Module &module, uint32_t address);

struct ModuleFrame {
    const Module *module;
    uint32_t pc;         // where the frame stands: for a caller, its return address
    std::string source;  // "file:line" of the instruction, or ""
};

// The module frames of guest code stopped with registers (r0-r15), innermost
// first, unwound with each module's call-frame information. The first frame
// is at the pc, or, when that is no module's code (a call through a bad
// pointer, a firmware routine), at the return address in lr. Ends where a
// frame returns to the firmware (the return trap of a callback) or where the
// information runs out; with to_firmware, says whether it was the former.
std::vector<ModuleFrame> Backtrace(const Phone &phone, const std::array<uint32_t, 16> &registers,
                                   bool *to_firmware = nullptr);

// "Check+0x10 (sornevak.cpp:57) <- OnTimer+0x8 (sornevak.cpp:80)"; a frame
// in another module than the first is named with it ("Quillet`Idle+0x4").
std::string DescribeBacktrace(const std::vector<ModuleFrame> &frames);

}  // namespace phone
