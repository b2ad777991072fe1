@ One stub per firmware service: the supervisor call with the service number
@ as its immediate, then straight back. The stub keeps no frame, so arguments
@ five and on stay on the stack exactly where the caller put them.

    .macro SERVICE_STUB name, number
    .section .text.svc.\name, "ax", %progbits
    .arm
    .align 2
    .global \name
    .type \name, %function
\name:
    svc #\number
    bx lr
    .size \name, . - \name
    .endm

#define SERVICE(number, name, ret, params, role, cost) SERVICE_STUB name, number
#include "services.def"
