/*
 * The graph builder: fills the picture's pixel buffer from the load ring.
 * Shared by tessaly.cpp and graph.S: the offsets below are the assembly's
 * view of the two records, checked against the C++ layout in tessaly.cpp.
 *
 * What the builder makes is exactly the plain rendering: for column i (slot
 * g = (first + i) mod width) and level j counted from the bottom row, the
 * pixel in row height - 1 - j is the colour of clocks[g] when j < loads[g],
 * else 0xE000. How it makes it keeps a rebuild well under one instruction per
 * pixel:
 *
 *   1. The module keeps every slot with a visible bar in a list by its bar
 *      height (clamped to the graph's height), updated as each sample is
 *      stored: a rebuild never walks the whole ring (filing every slot anew
 *      cost 8 instructions a slot, a quarter of a 66 x 45 rebuild). A slot
 *      whose bar is 0 pixels high, or whose clock is 26 MHz (whose bars are
 *      transparent), is in no list.
 *   2. Rows are made top down from a row buffer that starts all 0xE000:
 *      before the row where bars of height h begin, the columns of the slots
 *      in list h are switched on (their colour written into the buffer), so
 *      each row is the one above it plus the bars that start there.
 *   3. Each row is copied from the row buffer with LDM/STM of eight
 *      registers, 16 pixels per pair of instructions. The rows above the
 *      tallest bar are filled with STM alone.
 *
 * Rows are 2 x width bytes, so with an odd width every other row starts at 2
 * mod 4. A second row buffer holds the same pixels two bytes further on, so
 * that such a row is copied as one halfword and then whole words.
 *
 * A slot code is 2 x slot + 2: never 0, which ends a list, and the byte
 * offset of the slot's entry in the halfword arrays.
 */
#ifndef TESSALY_GRAPH_H
#define TESSALY_GRAPH_H

/* GraphJob, filled before each rebuild. */
#define JOB_PIXELS 0   /* uint16_t *, 4-aligned: width x height pixels */
#define JOB_CLOCKS 4   /* const uint8_t *: the clock ring */
#define JOB_WIDTH 8    /* 1..255 */
#define JOB_HEIGHT 12  /* 1..255 */
#define JOB_FIRST 16   /* the slot of column 0, below width */
#define JOB_COLOURS 20 /* const uint32_t *: pixel of each clock value 0..255 */
#define JOB_SIZE 24

/* GraphLists: the lists and the builder's working memory, one per module. */
#define LISTS_SWITCH 0     /* 8 words: what the switch-on loop loads */
#define LISTS_PLAN_ODD 32  /* 4 words: how to copy a row that starts at 2 mod 4 */
#define LISTS_PLAN 48      /* 4 words: how to copy a row that starts at 0 mod 4 */
#define LISTS_HEADS 64     /* 256 words: first slot code of the list of each bar height */
#define LISTS_NEXT 1088    /* 256 halfwords, by slot code: the next slot code in its list */
#define LISTS_PREV 1600    /* 256 halfwords, by slot code: the slot code before it, 0 for none */
#define LISTS_ROW 2112     /* 256 halfwords: the row, pixel k at +2k */
#define LISTS_ROW_ODD 2624 /* 258 halfwords: the row again, pixel k at +2 + 2k */
#define LISTS_SIZE 3144

#ifdef __cplusplus
#include <stdint.h>

struct GraphJob {
    uint16_t *pixels;
    const uint8_t *clocks;
    uint32_t width;
    uint32_t height;
    uint32_t first;
    const uint32_t *colours;
};

struct alignas(8) GraphLists {
    uint32_t switch_context[8];
    uint32_t plan_odd[4];
    uint32_t plan[4];
    uint32_t heads[256];
    uint16_t next[256];
    uint16_t prev[256];
    uint16_t row[256];
    uint16_t row_odd[258];
    uint16_t pad[2];
};

extern "C" void BuildGraph(const GraphJob *job, GraphLists *lists);
#endif

#endif
