/*
 * Reads settings blocks from a module's ELF file or a host file and edits them in place. Parse
 * walks the raw bytes as a chain of items, each a 44-byte header (kind word, 32-byte label, min,
 * max) followed by a payload whose size the kind and max decide, and records each item's offsets.
 * The block keeps the raw bytes, so value, text and their setters read and write those offsets
 * directly, and write saves the whole image back. Labels and texts are CP1251 in the bytes and
 * UTF-8 outside.
 */
#include "settings.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "host_file.h"
#include "loader.h"
#include "text.h"

namespace phone {

SettingsError::SettingsError(std::string_view message) : std::runtime_error(OneLine(message)) {}

namespace {

// Header layout: kind at 0, label at 4 to 35, min at 36, max at 40.
constexpr uint32_t kHeaderSize = 44;
constexpr uint32_t kLabelSize = 32;
// The largest settings file read: the modules' blocks are about a kilobyte,
// so this leaves ample room while a device or a huge file is refused.
constexpr uint64_t kMaxSettingsFileSize = 64 * 1024;

// Copies in host byte order with no alignment needed; the caller must keep offset + 4 within
// bytes.
uint32_t Word(const std::vector<uint8_t> &bytes, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A label field holds up to 32 bytes; one that fills it has no terminator.
std::string Label(const std::vector<uint8_t> &bytes, uint32_t offset) {
    const char *start = reinterpret_cast<const char *>(bytes.data() + offset);
    return Cp1251ToUtf8(std::string_view(start, strnlen(start, kLabelSize)));
}

}  // namespace

SettingsBlock SettingsBlock::Parse(std::vector<uint8_t> bytes, const std::string &source) {
    SettingsBlock block;
    block.bytes_ = std::move(bytes);
    const auto &b = block.bytes_;
    auto fail = [&](uint32_t offset, const std::string &fault) {
        return SettingsError(fmt::format("{}: at byte {}: {}", source, offset, fault));
    };
    if (b.empty()) throw SettingsError(fmt::format("{}: empty settings file", source));
    uint32_t offset = 0;
    // Each item starts where the previous one ended, so a block must end exactly on an item
    // boundary or the last header is reported truncated.
    while (offset < b.size()) {
        if (b.size() - offset < kHeaderSize) throw fail(offset, "truncated item header");
        SettingsItem item{};
        item.index = static_cast<unsigned>(block.items_.size());
        item.offset = offset;
        item.kind = static_cast<ItemKind>(Word(b, offset));
        item.label = Label(b, offset + 4);
        item.min = Word(b, offset + 36);
        item.max = Word(b, offset + 40);
        item.value_offset = offset + kHeaderSize;
        uint64_t payload;
        switch (item.kind) {
            case ItemKind::kUnsigned: payload = 4; break;
            case ItemKind::kPosition: payload = 8; break;
            // A text holds up to max bytes plus a terminator; uint64_t keeps max + 1 from
            // wrapping. Example: max 31 gives a 32-byte payload and a 76-byte item.
            case ItemKind::kText: payload = uint64_t{item.max} + 1; break;
            // A choice is a 4-byte index followed by max labels. Example: max 3 gives 4 + 96 = 100
            // bytes.
            case ItemKind::kChoice: payload = 4 + uint64_t{kLabelSize} * item.max; break;
            default: throw fail(offset, fmt::format("unknown item kind {}", Word(b, offset)));
        }
        // Compared against the bytes left rather than by adding to the offset, so a huge max
        // cannot wrap past the check; the header check above keeps value_offset within the block.
        if (payload > b.size() - item.value_offset) throw fail(offset, fmt::format("item \"{}\" runs past the end", item.label));
        item.size = static_cast<uint32_t>(kHeaderSize + payload);
        if (item.kind == ItemKind::kChoice) {
            for (uint32_t k = 0; k < item.max; ++k) item.choices.push_back(Label(b, item.value_offset + 4 + k * kLabelSize));
        }
        offset += item.size;
        block.items_.push_back(std::move(item));
    }
    return block;
}

SettingsBlock SettingsBlock::FromElf(const ElfImage &elf, const std::string &source) {
    const std::string name = source.empty() ? elf.path.string() : source;
    if (elf.config_size == 0) throw SettingsError(fmt::format("{}: no settings section CONFIG_C", name));
    // The section's bytes come from the segment that holds them.
    for (const auto &s : elf.segments) {
        // The section must lie wholly within one segment's file bytes. Its file position is that
        // segment's file_offset plus its distance from the segment start. Example: segment at
        // 0x1000 stored at file offset 0x200, section at 0x1040, read from 0x240.
        if (elf.config_offset >= s.offset && elf.config_offset + elf.config_size <= s.offset + s.file_size) {
            const auto first = elf.bytes.begin() + s.file_offset + (elf.config_offset - s.offset);
            return Parse(std::vector<uint8_t>(first, first + elf.config_size), name);
        }
    }
    throw SettingsError(fmt::format("{}: settings section lies outside the loaded data", name));
}

SettingsBlock SettingsBlock::Defaults(std::string_view module) { return FromElf(ReadElf(BuiltModuleFile(module))); }

SettingsBlock SettingsBlock::FromFile(const std::filesystem::path &file) {
    try {
        return Parse(ReadHostFile(file, kMaxSettingsFileSize), file.string());
    } catch (const HostFileError &error) {
        throw SettingsError(error.what());
    }
}

const SettingsItem *SettingsBlock::find(std::string_view key) const {
    for (const auto &item : items_) {
        if (item.label == key) return &item;
    }
    // Labels are tried first, so an item whose label is all digits wins over the index reading.
    // "3" and "#3" both name item 3; "#", "3x" and out-of-range numbers give nullptr.
    std::string_view digits = key.starts_with('#') ? key.substr(1) : key;
    unsigned index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && index < items_.size()) {
        return &items_[index];
    }
    return nullptr;
}

const SettingsItem &SettingsBlock::item(std::string_view key) const {
    if (const SettingsItem *item = find(key)) return *item;
    throw SettingsError(fmt::format("no settings item \"{}\"", key));
}

// word picks a 4-byte word of the payload: 0 for most kinds, 0 and 1 for a position's x and y.
uint32_t SettingsBlock::value(const SettingsItem &item, unsigned word) const {
    return Word(bytes_, item.value_offset + 4 * word);
}

void SettingsBlock::set_value(const SettingsItem &item, uint32_t value, unsigned word) {
    std::memcpy(bytes_.data() + item.value_offset + 4 * word, &value, 4);
}

std::string SettingsBlock::text(const SettingsItem &item) const {
    const char *start = reinterpret_cast<const char *>(bytes_.data() + item.value_offset);
    // Bounded by the payload size, so a text with no terminator stops at the field's end.
    return Cp1251ToUtf8(std::string_view(start, strnlen(start, item.max + 1)));
}

void SettingsBlock::set_text(const SettingsItem &item, std::string_view utf8) {
    const std::string bytes = Utf8ToCp1251(utf8);
    // The text it holds already leaves the buffer as it is, whatever a file
    // holds after the terminator, or where it has none.
    const char *start = reinterpret_cast<const char *>(bytes_.data() + item.value_offset);
    // Setting the same text leaves every byte as it is, including anything after the terminator.
    if (bytes == std::string_view(start, strnlen(start, item.max + 1))) return;
    if (bytes.size() > item.max) {
        throw SettingsError(fmt::format("\"{}\" holds at most {} bytes, not {}", item.label, item.max, bytes.size()));
    }
    // The whole field is zeroed first, so since bytes.size() is at most max, the text always ends
    // in at least one zero byte.
    std::memset(bytes_.data() + item.value_offset, 0, item.max + 1);
    std::memcpy(bytes_.data() + item.value_offset, bytes.data(), bytes.size());
}

void SettingsBlock::write(const std::filesystem::path &file) const {
    try {
        WriteHostFile(file, bytes_);
    } catch (const HostFileError &error) {
        throw SettingsError(error.what());
    }
}

std::string SettingsBlock::value_text(const SettingsItem &item) const {
    switch (item.kind) {
        case ItemKind::kText: return fmt::format("\"{}\"", text(item));
        case ItemKind::kPosition:
            return fmt::format("{},{}", static_cast<int32_t>(value(item, 0)), static_cast<int32_t>(value(item, 1)));
        case ItemKind::kChoice: {
            const uint32_t index = value(item);
            // A stored index with no matching choice is shown as its number.
            return index < item.choices.size() ? item.choices[index] : std::to_string(index);
        }
        default: return std::to_string(value(item));
    }
}

}  // namespace phone
