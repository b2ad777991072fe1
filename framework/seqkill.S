@ seqkill(first, second, third, routine): jumps to routine with the first
@ three arguments as they stand. It keeps no frame and leaves LR alone, so
@ routine returns to whoever called the code that jumped here.

    .section .text.seqkill, "ax", %progbits
    .arm
    .align 2
    .global seqkill
    .type seqkill, %function
seqkill:
    bx r3
    .size seqkill, . - seqkill
