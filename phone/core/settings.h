// Settings blocks as the host reads them: a module's defaults from its ELF
// file's CONFIG_C section, or a settings file, walked item by item from the
// headers alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

struct ElfImage;

class SettingsError : public std::runtime_error {
 public:
    // One line, whatever the labels and texts quoted in it hold.
    explicit SettingsError(std::string_view message);
};

enum class ItemKind : uint32_t { kUnsigned = 1, kText = 2, kChoice = 5, kPosition = 7 };

struct SettingsItem {
    unsigned index;        // 0 for the first item
    uint32_t offset;       // of the header, from the block's start
    ItemKind kind;
    std::string label;     // UTF-8
    uint32_t min;
    uint32_t max;
    uint32_t value_offset;
    uint32_t size;         // header and payload
    std::vector<std::string> choices;  // UTF-8, for a Choice item
};

class SettingsBlock {
 public:
    // Walks the items of a block image; source names it in errors.
    static SettingsBlock Parse(std::vector<uint8_t> bytes, const std::string &source);
    // The block in an ELF file's CONFIG_C section; source names it in errors
    // (the file's path when empty).
    static SettingsBlock FromElf(const ElfImage &elf, const std::string &source = {});
    // The block the named module was built with. Throws ElfError.
    static SettingsBlock Defaults(std::string_view module);
    // A regular file of at most 64 KiB; anything else is a SettingsError.
    static SettingsBlock FromFile(const std::filesystem::path &file);

    const std::vector<SettingsItem> &items() const { return items_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    // By label (UTF-8, exact) or by index ("#3" or "3").
    const SettingsItem *find(std::string_view label_or_index) const;
    const SettingsItem &item(std::string_view label_or_index) const;  // throws SettingsError

    uint32_t value(const SettingsItem &item, unsigned word = 0) const;
    void set_value(const SettingsItem &item, uint32_t value, unsigned word = 0);
    std::string text(const SettingsItem &item) const;  // UTF-8
    // The value as people read it: a number, a quoted text, "x,y", or a
    // choice by its label (its index when it names none).
    std::string value_text(const SettingsItem &item) const;
    void set_text(const SettingsItem &item, std::string_view utf8);

    // Replaces the file in one step (a link's target, when it is a link);
    // every failed write is a SettingsError.
    void write(const std::filesystem::path &file) const;

 private:
    std::vector<uint8_t> bytes_;
    std::vector<SettingsItem> items_;
};

}  // namespace phone
