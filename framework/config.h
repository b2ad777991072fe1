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

// A mistake the compiler can see in a settings block stops the build with
// the name of one of these in its error; they are never defined.
namespace config_fault {
void unsigned_item_min_above_max();
void choice_item_without_choices();
void text_item_length_plus_one_not_a_multiple_of_4();
void unknown_item_kind();
void block_ends_inside_an_item_header();
void block_shorter_than_its_headers_say();
void text_item_without_terminator();
}  // namespace config_fault
// The items' helpers and the block's check follow at the end of this file.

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

// The items, each checked as the compiler builds it.
consteval ConfigItemHeader UnsignedItem(ConfigLabel label, uint32_t min, uint32_t max) {
    if (min > max) config_fault::unsigned_item_min_above_max();
    return {kUnsigned, label, min, max};
}
consteval ConfigItemHeader ChoiceItem(ConfigLabel label, uint32_t choices) {
    if (choices == 0) config_fault::choice_item_without_choices();
    return {kChoice, label, 0, choices};
}
// The text and its terminator fill max_length + 1 bytes, which must keep the
// next item on a word boundary: a record would otherwise pad before the next
// header, and the phone, reading the headers alone, would find it 1 to 3
// bytes early.
consteval ConfigItemHeader TextItem(ConfigLabel label, uint32_t max_length) {
    if ((max_length + 1) % 4 != 0) config_fault::text_item_length_plus_one_not_a_multiple_of_4();
    return {kText, label, 0, max_length};
}
consteval ConfigItemHeader PositionItem(ConfigLabel label) {
    return {kPosition, label, 0, 0};
}

// Walks a block's bytes from its headers alone, as the phone does: every
// item a known kind, every payload inside the block, each text terminated,
// and the last item ending where the block does. True when it is so; a
// mistake stops the compiler with the config_fault it is.
template <typename Block>
consteval bool ConfigBlockWellFormed(const Block &block) {
    struct Bytes {
        uint8_t at[sizeof(Block)];
    };
    const Bytes bytes = __builtin_bit_cast(Bytes, block);
    auto word = [&](size_t offset) {
        return uint32_t{bytes.at[offset]} | uint32_t{bytes.at[offset + 1]} << 8 |
               uint32_t{bytes.at[offset + 2]} << 16 | uint32_t{bytes.at[offset + 3]} << 24;
    };
    size_t offset = 0;
    while (offset < sizeof(Block)) {
        if (sizeof(Block) - offset < sizeof(ConfigItemHeader)) config_fault::block_ends_inside_an_item_header();
        const uint32_t max = word(offset + offsetof(ConfigItemHeader, max));
        size_t payload = 0;
        switch (word(offset)) {
            case kUnsigned: payload = 4; break;
            case kPosition: payload = 8; break;
            case kText: payload = size_t{max} + 1; break;
            case kChoice: payload = 4 + sizeof(ConfigLabel) * size_t{max}; break;
            default: config_fault::unknown_item_kind();
        }
        const size_t value = offset + sizeof(ConfigItemHeader);
        if (payload > sizeof(Block) - value) config_fault::block_shorter_than_its_headers_say();
        if (word(offset) == kText && (max + 1) % 4 != 0) config_fault::text_item_length_plus_one_not_a_multiple_of_4();
        if (word(offset) == kText && bytes.at[value + max] != 0) config_fault::text_item_without_terminator();
        offset = value + payload;
    }
    return true;
}

// Declares the module's settings block, checked when it is compiled:
//
//     CHECKED_CONFIG_BLOCK(MySettings, settings,
//         UnsignedItem("Interval, s", 1, 3600), 60,
//         ChoiceItem("Show", 2), 1, {{"Off", "On"}});
#define CHECKED_CONFIG_BLOCK(Type, name, ...)                  \
    static_assert(ConfigBlockWellFormed(Type{__VA_ARGS__})); \
    CONFIG_BLOCK Type name = {__VA_ARGS__}
