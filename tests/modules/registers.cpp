// Registers: a test module for the debugger, with every register at a value
// the tests know in one place. KnownRegisters saves r4-r11 and lr, then
// loads r0-r12 with 0xC0DE0000 plus the register's number and lr with
// 0xC0DE000E; at KnownRegistersHere all of them hold those values and sp is
// 36 bytes below where it was at the call, lr saved on top. It returns r0
// as it stands there, and main shows the low byte as a vibration power: 0
// unless a debugger changed r0 on the way. Its settings block, which every
// module has, holds nothing it reads.
#include "config.h"
#include "firmware.h"

namespace {

struct RegistersSettings {
    ConfigItemHeader cfghdr0;
    uint32_t unused;
};
static_assert(sizeof(RegistersSettings) == kUnsignedItemSize);

CONFIG_BLOCK RegistersSettings settings = {UnsignedItem("unused", 0, 1), 0};

}  // namespace

extern "C" unsigned KnownRegisters();

asm(R"(
    .text
    .arm
    .global KnownRegisters
    .type KnownRegisters, %function
KnownRegisters:
    push {r4-r11, lr}
    ldr r0, =0xC0DE0000
    ldr r1, =0xC0DE0001
    ldr r2, =0xC0DE0002
    ldr r3, =0xC0DE0003
    ldr r4, =0xC0DE0004
    ldr r5, =0xC0DE0005
    ldr r6, =0xC0DE0006
    ldr r7, =0xC0DE0007
    ldr r8, =0xC0DE0008
    ldr r9, =0xC0DE0009
    ldr r10, =0xC0DE000A
    ldr r11, =0xC0DE000B
    ldr r12, =0xC0DE000C
    ldr lr, =0xC0DE000E
    .global KnownRegistersHere
    .type KnownRegistersHere, %function
KnownRegistersHere:
    mov r0, r0
    pop {r4-r11, pc}
    .ltorg
    .size KnownRegisters, . - KnownRegisters
)");

int main() {
    SetVibration(KnownRegisters() & 0xFF);
    return 0;
}
