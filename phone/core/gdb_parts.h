// What the GDB server's files share: signals by the protocol's numbers,
// and the firmware's return trap as an ELF file gdb reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cpu.h"

namespace phone::gdb {

// Signals by the protocol's numbers (gdb's own, as on Linux up to SIGSEGV).
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigBus = 10, kSigSegv = 11, kSigXcpu = 24;

// The longest packet taken, as the server tells the debugger (PacketSize):
// gdb sends none longer, and a longer one is refused without being kept.
constexpr size_t kMaxPacket = 0x4000;

// Up to eight hex digits; nullopt for anything else.
std::optional<uint32_t> ParseHex(std::string_view text);

// The firmware's function, a word below the return trap: gdb looks a
// caller's frame up by the byte before its return address.
constexpr uint32_t kFirmwareStart = kReturnTrap - 4;

// An ELF file of the firmware's return trap, the address every call into a
// module returns to: one function, "firmware", whose call-frame information
// says its return address is undefined. gdb takes such a frame for the
// outermost, so a backtrace ends there, cleanly, and `finish` out of a
// callback stops when it returns to the firmware.
std::string FirmwareElf();

}  // namespace phone::gdb
