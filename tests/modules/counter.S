@ Counter's timer callbacks: short runs of ARM and Thumb code whose
@ instruction counts are worked out by hand below, for the phone's counter
@ to be held to. The counting rules they pin: every instruction reached
@ counts once, an ARM instruction whose condition fails included (as a
@ branch not taken is); a Thumb bl, two 16-bit halves, is one instruction;
@ the firmware's return trap is not module code and counts nothing; a
@ supervisor call counts once, whatever the firmware does for it.

    .syntax unified

@ ArmSequence(timer): entered in ARM state from the timer service.
@
@   push {r4, lr}                          1
@   mov r4, #5                             1
@   5 rounds of: bl ArmLeaf                5
@                ArmLeaf: add, bx lr      10
@                subs r4, r4, #1           5
@                addeq (fails 4 times)     5
@                bne (taken 4 times)       5
@   blx ThumbHalf, into Thumb state        1
@   ThumbHalf: adds, bx lr back to ARM     2
@   pop {r4, pc}                           1
@                                         --
@                                         36
    .arm
    .section .text.ArmSequence, "ax", %progbits
    .align 2
    .global ArmSequence
    .type ArmSequence, %function
ArmSequence:
    push {r4, lr}
    mov r4, #5
1:  bl ArmLeaf
    subs r4, r4, #1
    addeq r0, r0, #0
    bne 1b
    blx ThumbHalf
    pop {r4, pc}
    .size ArmSequence, . - ArmSequence

    .type ArmLeaf, %function
ArmLeaf:
    add r1, r1, #1
    bx lr
    .size ArmLeaf, . - ArmLeaf

@ In the same section as its caller, so the blx reaches it directly: across
@ sections the linker may route the call through a veneer of its own.
    .thumb
    .type ThumbHalf, %function
    .thumb_func
ThumbHalf:
    adds r0, #1
    bx lr
    .size ThumbHalf, . - ThumbHalf

@ ThumbSequence(timer): entered in Thumb state, its address having bit 0
@ set.
@
@   push {r4, lr}                          1
@   movs r4, #10                           1
@   10 rounds of: bl ThumbLeaf (32 bits)  10
@                 ThumbLeaf: adds, bx lr  20
@                 subs r4, #1             10
@                 bne (taken 9 times)     10
@   pop {r4, pc}, back to ARM at the trap  1
@                                         --
@                                         53
    .thumb
    .section .text.ThumbSequence, "ax", %progbits
    .align 2
    .global ThumbSequence
    .type ThumbSequence, %function
    .thumb_func
ThumbSequence:
    push {r4, lr}
    movs r4, #10
2:  bl ThumbLeaf
    subs r4, #1
    bne 2b
    pop {r4, pc}
    .size ThumbSequence, . - ThumbSequence

    .type ThumbLeaf, %function
    .thumb_func
ThumbLeaf:
    adds r0, #1
    bx lr
    .size ThumbLeaf, . - ThumbLeaf

@ ServiceSequence(timer): ARM code that calls the firmware, through a
@ service's stub and with supervisor calls of its own.
@
@   push {r4, lr}                          1
@   mov r4, #3                             1
@   3 rounds of: bl CpuLoad                3
@                CpuLoad's stub: svc, bx   6
@                svc #0x7F (music query)   3
@                subs r4, r4, #1           3
@                bne (taken 2 times)       3
@   svc #0x8188 (a value, no service run)  1
@   pop {r4, pc}                           1
@                                         --
@                                         22
    .arm
    .section .text.ServiceSequence, "ax", %progbits
    .align 2
    .global ServiceSequence
    .type ServiceSequence, %function
ServiceSequence:
    push {r4, lr}
    mov r4, #3
3:  bl CpuLoad
    svc #0x7F
    subs r4, r4, #1
    bne 3b
    svc #0x8188
    pop {r4, pc}
    .size ServiceSequence, . - ServiceSequence
