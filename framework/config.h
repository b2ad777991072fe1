// The settings block: a run of typed items kept in the module image's own
// section, CONFIG_C, and saved byte for byte as the module's settings file.
//
// Every item is a 44-byte header followed directly by its payload; all
// numbers are 32-bit little-endian words. A module declares its block as one
// record of these items in declaration order, so the layout is checked with
// offsetof at compile time and there is nothing between the items.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum ItemKind : uint32_t {
    kUnsigned = 1,
    kText = 2,
    kChoice = 5,
    kPosition = 7,
};

// A 32-byte label, NUL-padded. A label of exactly 32 bytes keeps no
// terminator, which a plain char array initialiser would refuse.
struct ConfigLabel {
    char bytes[32];

    template <size_t N>
    consteval ConfigLabel(const char (&text)[N]) : bytes{} {
        static_assert(N - 1 <= 32, "a label holds at most 32 bytes");
        for (size_t i = 0; i + 1 < N; ++i) bytes[i] = text[i];
    }
};
static_assert(sizeof(ConfigLabel) == 32);

struct ConfigItemHeader {
    uint32_t kind;
    ConfigLabel label;
    uint32_t min;
    uint32_t max;
};
static_assert(sizeof(ConfigItemHeader) == 44);
static_assert(offsetof(ConfigItemHeader, label) == 4);
static_assert(offsetof(ConfigItemHeader, min) == 36);
static_assert(offsetof(ConfigItemHeader, max) == 40);

consteval ConfigItemHeader UnsignedItem(ConfigLabel label, uint32_t min, uint32_t max) {
    return {kUnsigned, label, min, max};
}
consteval ConfigItemHeader ChoiceItem(ConfigLabel label, uint32_t choices) {
    return {kChoice, label, 0, choices};
}
consteval ConfigItemHeader TextItem(ConfigLabel label, uint32_t max_length) {
    return {kText, label, 0, max_length};
}
consteval ConfigItemHeader PositionItem(ConfigLabel label) {
    return {kPosition, label, 0, 0};
}

// The labels that follow a Choice item's value.
template <uint32_t N>
struct ChoiceLabels {
    ConfigLabel labels[N];
};

// The item sizes every block is built from.
inline constexpr size_t kUnsignedItemSize = 48;
inline constexpr size_t kPositionItemSize = 52;
constexpr size_t ChoiceItemSize(size_t choices) { return 48 + 32 * choices; }
constexpr size_t TextItemSize(size_t max_length) { return 45 + max_length; }

// Places the module's settings block in its own section.
#define CONFIG_BLOCK __attribute__((section("CONFIG_C"), used))

// Loads the block from path. 0 when the block now holds the file's contents or
// the file was (re)written whole from the block; -1 otherwise.
int LoadConfigData(const char *path);

// Loads the block from drive 4, or failing that from drive 0.
int InitConfig();
