@ BuildGraph(job, lists): fills job->pixels from the lists of slots by bar
@ height; graph.h says what it makes and how. ARM state, AAPCS. It only
@ reads the lists; the rest of the record is its working memory.
@
@ Cost, counted with the phone's instruction counter: 8 instructions (9 with
@ an odd width) per column whose bar is switched on, 4 more per bar height
@ that has columns, and per row 7 plus 2 per 20 pixels copied; the rows
@ above the tallest bar cost 5 plus 6 per 64 pixels. Measured with
@ "phone bench tessaly", a message, which builds the picture whole, costs
@ 0.49 to 0.56 instructions a pixel at 66 x 45 and 0.18 to 0.19 at
@ 255 x 255 under any of its loads, where a plain loop over the pixels costs
@ about 12.

#include "graph.h"

    .syntax unified
    .arm

@ The row copies. A family is ten sequences, one for each count m (0..9)
@ of words left over after the 40-byte blocks, 128 bytes apart; each is 12
@ block copies (enough for 255 pixels), then the m words, then the end of
@ the row. A row of k blocks enters its sequence 12 - k block copies in.
@ On entry r0 is the row in the picture, r1 the row buffer (both 4-aligned);
@ r2-r9, r12 and lr are free; r10 and r11 belong to the row loop. Ten
@ registers a block rather than eight save 2 of the 10 instructions a row
@ of 66 pixels takes, and 6 of 32 at 255.

    .macro BLOCKS
    .rept 12
    ldmia r1!, {r2-r9, r12, lr}
    stmia r0!, {r2-r9, r12, lr}
    .endr
    .endm

    .macro WORDS m
    .if \m == 1
    ldr r2, [r1], #4
    str r2, [r0], #4
    .elseif \m == 2
    ldmia r1!, {r2-r3}
    stmia r0!, {r2-r3}
    .elseif \m == 3
    ldmia r1!, {r2-r4}
    stmia r0!, {r2-r4}
    .elseif \m == 4
    ldmia r1!, {r2-r5}
    stmia r0!, {r2-r5}
    .elseif \m == 5
    ldmia r1!, {r2-r6}
    stmia r0!, {r2-r6}
    .elseif \m == 6
    ldmia r1!, {r2-r7}
    stmia r0!, {r2-r7}
    .elseif \m == 7
    ldmia r1!, {r2-r8}
    stmia r0!, {r2-r8}
    .elseif \m == 8
    ldmia r1!, {r2-r9}
    stmia r0!, {r2-r9}
    .elseif \m == 9
    ldmia r1!, {r2-r9, r12}
    stmia r0!, {r2-r9, r12}
    .endif
    .endm

    @ tail: 1 when the row ends in a halfword after its words
    .macro FAMILY loop, tail
    .irp m, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9
    .balign 128
    BLOCKS
    WORDS \m
    .if \tail
    ldrh r2, [r1]
    strh r2, [r0], #2
    .endif
    cmp r10, r11
    bne \loop
    b .Ldone
    .endr
    .endm

    @ Switching on the columns of one bar height: r1 is the first slot code
    @ of its list. r2-r9 come from the switch context: the next codes, the
    @ clock ring less one, the colour table, -, the row buffer less two, the
    @ shifted row buffer, 2 x first, 2 x width. A slot's column code is its
    @ slot code less 2 x first, plus 2 x width when that is not above 0.
    .macro SWITCH_ON odd, back
    sub r12, r11, #(LISTS_HEADS - LISTS_SWITCH - 32)
    ldmdb r12, {r2-r9}
1:  ldrb r12, [r3, r1, lsr #1]
    ldr lr, [r4, r12, lsl #2]
    subs r12, r1, r8
    addle r12, r12, r9
    strh lr, [r6, r12]
    .if \odd
    strh lr, [r7, r12]
    .endif
    ldrh r1, [r2, r1]
    cmp r1, #0
    bne 1b
    b \back
    .endm

    .section .text.BuildGraph, "ax", %progbits
    .balign 128
    .global BuildGraph
    .type BuildGraph, %function
BuildGraph:
    push {r4-r11, lr}
    ldmia r0, {r2-r7}           @ pixels, clocks, width, height, first, colours
    add r11, r1, #LISTS_HEADS

    @ The switch context.
    add r8, r1, #LISTS_NEXT
    sub r9, r3, #1
    stmia r1, {r8, r9}
    str r7, [r1, #8]
    add r8, r1, #LISTS_ROW
    sub r8, r8, #2
    add r9, r1, #LISTS_ROW_ODD
    str r8, [r1, #16]
    str r9, [r1, #20]
    mov r8, r6, lsl #1
    mov r9, r4, lsl #1
    str r8, [r1, #24]
    str r9, [r1, #28]
    mov r6, r5
    mov r5, r4

    @ How to copy a row (graph.h). r2 pixels, r5 width, r6 height.
    tst r5, #1
    bne .Lplan_odd

    @ Even width: every row starts at 0 mod 4 and is 2 x width bytes.
    add r1, r11, #(LISTS_ROW - LISTS_HEADS)
    str r1, [r11, #(LISTS_PLAN - LISTS_HEADS)]
    mov r1, r5, lsl #1
    ldr r10, .Leven_family
.Lpc_even:
    add r10, pc, r10
    bl .Lentry
    str r10, [r11, #(LISTS_PLAN - LISTS_HEADS + 8)]
    b .Lplans_made

.Lplan_odd:
    @ Odd width: rows alternate between 0 and 2 mod 4. A row at 0 mod 4 is
    @ words and a last halfword; a row at 2 mod 4 is a first halfword, from
    @ the shifted buffer, then words.
    add r1, r11, #(LISTS_ROW - LISTS_HEADS)
    str r1, [r11, #(LISTS_PLAN - LISTS_HEADS)]
    mov r1, r5, lsl #1
    ldr r10, .Lodd_family
.Lpc_odd:
    add r10, pc, r10
    bl .Lentry
    str r10, [r11, #(LISTS_PLAN - LISTS_HEADS + 8)]
    add r1, r11, #(LISTS_ROW_ODD - LISTS_HEADS)
    add r1, r1, #2
    str r1, [r11, #(LISTS_PLAN_ODD - LISTS_HEADS)]
    mov r1, r5, lsl #1
    sub r1, r1, #2
    ldr r10, .Lodd_lead_family
.Lpc_odd_lead:
    add r10, pc, r10
    bl .Lentry
    str r10, [r11, #(LISTS_PLAN_ODD - LISTS_HEADS + 4)]
    adr r10, .Llead
    str r10, [r11, #(LISTS_PLAN_ODD - LISTS_HEADS + 8)]

.Lplans_made:
    mov r0, r2
    mov r12, r5
    mov lr, r6
    @ Eight registers of transparent pixels, for the row buffers and the
    @ rows above the tallest bar.
    adr r2, .Ltransparent
    ldmia r2, {r2-r9}

    @ The row buffer, 2 x width bytes, and with an odd width the shifted
    @ one, 2 x width + 2 bytes, all transparent.
    add r1, r11, #(LISTS_ROW - LISTS_HEADS)
    mov r10, r12, lsl #1
.Lreset:
    stmia r1!, {r2-r9}
    subs r10, r10, #32
    bgt .Lreset
    tst r12, #1
    beq .Lreset_done
    add r1, r11, #(LISTS_ROW_ODD - LISTS_HEADS)
    mov r10, r12, lsl #1
    add r10, r10, #2
.Lreset_odd:
    stmia r1!, {r2-r9}
    subs r10, r10, #32
    bgt .Lreset_odd
.Lreset_done:

    @ The rows above the tallest bar: find the first bar height, from the
    @ top, with columns, then fill every row above it in one run.
    add r10, r11, lr, lsl #2    @ heads[height]
.Lblank:
    ldr r1, [r10], #-4
    cmp r1, #0
    bne .Llit
    cmp r10, r11
    bne .Lblank
.Llit:
    @ Rows above: height - (r10 - heads) / 4 - 1 when one was found, else
    @ all of them; bytes = rows x 2 x width.
    sub r12, r10, r11
    mov r12, r12, asr #2
    cmp r1, #0
    addne r12, r12, #1
    sub r12, lr, r12            @ blank rows
    mov lr, r12
    ldr r12, [r11, #(LISTS_SWITCH + 28 - LISTS_HEADS)]
    mul r12, lr, r12
    tst r12, r12
    beq .Lfilled
    subs r12, r12, #128
    blt 2f
1:  stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    subs r12, r12, #128
    bge 1b
2:  movs lr, r12, lsl #26       @ C: 64 bytes, N: 32
    stmiacs r0!, {r2-r9}
    stmiacs r0!, {r2-r9}
    stmiami r0!, {r2-r9}
    movs lr, r12, lsl #28       @ C: 16 bytes, N: 8
    stmiacs r0!, {r2-r5}
    stmiami r0!, {r2-r3}
    movs lr, r12, lsl #30       @ C: 4 bytes, N: 2
    strcs r2, [r0], #4
    strhmi r2, [r0], #2
.Lfilled:
    cmp r1, #0
    beq .Ldone
    @ The width's parity picks the row loop; r1 holds the first list.
    ldr r12, [r11, #(LISTS_SWITCH + 28 - LISTS_HEADS)]
    tst r12, #2
    bne .Lodd_switch
    b .Leven_switch

    @ ---- even width ----
.Leven_row:
    ldr r1, [r10], #-4
    cmp r1, #0
    bne .Leven_switch
.Leven_copy:
    ldmdb r11, {r1, r2, r12, lr}
    bx r12
.Leven_switch:
    SWITCH_ON 0, .Leven_copy

    @ ---- odd width ----
.Lodd_row:
    ldr r1, [r10], #-4
    cmp r1, #0
    bne .Lodd_switch
.Lodd_copy:
    and r12, r0, #2
    sub r12, r11, r12, lsl #3
    ldmdb r12, {r1, r2, r12, lr}
    bx r12
.Lodd_switch:
    SWITCH_ON 1, .Lodd_copy

.Llead:
    @ A row at 2 mod 4: its first pixel, then the words from r2's entry.
    ldrh r3, [r1], #2
    strh r3, [r0], #2
    bx r2

.Ldone:
    pop {r4-r11, pc}

@ .Lentry: r10 a family, r1 a row's bytes (at most 510): r10 = the entry
@ for that row. Clobbers r3 and r4. k = bytes / 40 as bytes x 3277 >> 17,
@ exact for every row length.
.Lentry:
    mov r3, #0xC00
    orr r3, r3, #0xCD
    mul r4, r1, r3
    mov r4, r4, lsr #17         @ k
    sub r10, r10, r4, lsl #3    @ - k block copies
    add r3, r4, r4, lsl #2
    sub r3, r1, r3, lsl #3      @ bytes - 40 k
    bic r3, r3, #3              @ 4 m
    add r10, r10, r3, lsl #5    @ + m x 128
    add r10, r10, #96           @ + 12 block copies
    bx lr

    .balign 4
.Ltransparent:
    .rept 8
    .word 0xE000E000
    .endr
.Leven_family:
    .word .Lfamily_even - (.Lpc_even + 8)
.Lodd_family:
    .word .Lfamily_odd - (.Lpc_odd + 8)
.Lodd_lead_family:
    .word .Lfamily_odd_lead - (.Lpc_odd_lead + 8)

    .balign 128
.Lfamily_even:
    FAMILY .Leven_row, 0
    .balign 128
.Lfamily_odd:
    FAMILY .Lodd_row, 1
    .balign 128
.Lfamily_odd_lead:
    FAMILY .Lodd_row, 0

    .size BuildGraph, . - BuildGraph
