/*
 * Implements the `phone settings` subcommands, which read, edit, create and compare a module's
 * binary settings block. RunSettingsTool hands the arguments to RunCommand, which dispatches on
 * the first word. `show` prints one line per item through Show. `set` finds the item, checks and
 * stores the value through Set, then writes the file back. `defaults` takes the block out of a
 * module's ELF, and `check` compares a file's block with that one. Every SettingsError or other
 * std::exception becomes one line on err and status 1, and so does a failed flush of out.
 */
#include "settings_tool.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "loader.h"
#include "settings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Printed whole only when no command is given; a known command with the wrong argument count gets
// a one-line message instead.
constexpr const char *kUsage =
    "usage: phone settings show FILE\n"
    "       phone settings set FILE ITEM VALUE    (ITEM: a label or #index; VALUE: a number, a choice's\n"
    "                                             label or index, a text, or x,y for a position)\n"
    "       phone settings defaults MODULE [OUT]  (MODULE: a module name or its ELF file)\n"
    "       phone settings check FILE MODULE\n";

// The final "?" covers a kind value outside the four enumerators.
const char *KindName(ItemKind kind) {
    switch (kind) {
        case ItemKind::kUnsigned: return "unsigned";
        case ItemKind::kText: return "text";
        case ItemKind::kChoice: return "choice";
        case ItemKind::kPosition: return "position";
    }
    return "?";
}

// A name ending in ".elf" or holding a slash is used as a path as it stands ("out/x",
// "Quillet.elf"); any other name, such as "Quillet", goes through BuiltModuleFile.
fs::path ModuleElf(const std::string &module) {
    if (module.ends_with(".elf") || module.find('/') != std::string::npos) return module;
    return BuiltModuleFile(module);
}

// ElfError is rethrown as SettingsError so that RunCommand's first handler prints its message
// alone, without the "phone settings: " prefix.
SettingsBlock ModuleDefaults(const std::string &module) {
    try {
        return SettingsBlock::FromElf(ReadElf(ModuleElf(module)));
    } catch (const ElfError &error) {
        throw SettingsError(error.what());
    }
}

// Accepts only text that is entirely a decimal uint32: "12x", "", "-1" and "4294967296" all give
// nullopt.
std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Why a value stands outside what its item allows, or "".
std::string OutOfBounds(const SettingsBlock &block, const SettingsItem &item) {
    // For a choice, max is taken as the number of choices, so with max 3 only 0..2 pass; text and
    // position items never report a problem here.
    switch (item.kind) {
        case ItemKind::kUnsigned: {
            const uint32_t v = block.value(item);
            return v < item.min || v > item.max ? fmt::format("out of bounds {}..{}", item.min, item.max) : "";
        }
        case ItemKind::kChoice:
            return block.value(item) >= item.max ? fmt::format("no such choice (there are {})", item.max) : "";
        default: return "";
    }
}

// For a choice, the index is shown with its label when one exists, then every label in brackets;
// stored 1 with choices Off, On shows `1 "On"  [Off, On]`. Position words are cast to int32, so
// 0xFFFFFFFF shows as -1.
std::string Show(const SettingsBlock &block, const SettingsItem &item) {
    std::string value;
    switch (item.kind) {
        case ItemKind::kUnsigned: value = std::to_string(block.value(item)); break;
        case ItemKind::kText: value = fmt::format("\"{}\"", block.text(item)); break;
        case ItemKind::kPosition:
            value = fmt::format("{},{}", static_cast<int32_t>(block.value(item, 0)), static_cast<int32_t>(block.value(item, 1)));
            break;
        case ItemKind::kChoice: {
            const uint32_t index = block.value(item);
            value = index < item.choices.size() ? fmt::format("{} \"{}\"", index, item.choices[index]) : std::to_string(index);
            std::string all;
            for (size_t k = 0; k < item.choices.size(); ++k) all += fmt::format("{}{}", k ? ", " : "", item.choices[k]);
            value += fmt::format("  [{}]", all);
            break;
        }
    }
    // The bounds column is filled only for unsigned items (min..max) and text items, where max is
    // a byte count.
    std::string bounds;
    if (item.kind == ItemKind::kUnsigned) bounds = fmt::format("{}..{}", item.min, item.max);
    if (item.kind == ItemKind::kText) bounds = fmt::format("max {} bytes", item.max);
    // fmt widths are minimums, so a longer label or value pushes the later columns right instead
    // of being cut.
    std::string line = fmt::format("#{:<3} {:<8} {:<34} {:<14} {}", item.index, KindName(item.kind),
                                   fmt::format("\"{}\"", item.label), bounds, value);
    if (const std::string problem = OutOfBounds(block, item); !problem.empty()) line += "   <- " + problem;
    return line;
}

// Changes only the in-memory block; every rejection is a SettingsError that names the file and the
// item's label.
void Set(SettingsBlock &block, const SettingsItem &item, const std::string &value, const std::string &file) {
    auto fail = [&](const std::string &fault) {
        return SettingsError(fmt::format("{}: \"{}\": {}", file, item.label, fault));
    };
    switch (item.kind) {
        case ItemKind::kUnsigned: {
            const auto number = Number(value);
            if (!number) throw fail(fmt::format("\"{}\" is not a whole number", value));
            if (*number < item.min || *number > item.max) {
                throw fail(fmt::format("{} is out of bounds {}..{}", *number, item.min, item.max));
            }
            block.set_value(item, *number);
            return;
        }
        case ItemKind::kChoice: {
            // A label match is tried before the text is read as an index, so a label made of
            // digits wins over the index it spells.
            for (size_t k = 0; k < item.choices.size(); ++k) {
                if (item.choices[k] == value) return block.set_value(item, static_cast<uint32_t>(k));
            }
            const auto number = Number(value);
            if (!number || *number >= item.max) {
                throw fail(fmt::format("\"{}\" is none of its {} choices", value, item.max));
            }
            block.set_value(item, *number);
            return;
        }
        case ItemKind::kText:
            // set_text's own SettingsError is rethrown so it carries the file and label prefix.
            try {
                block.set_text(item, value);
            } catch (const SettingsError &error) {
                throw fail(error.what());
            }
            return;
        case ItemKind::kPosition: {
            // Splits at the first comma, and both halves must be whole unsigned numbers: "10,55"
            // gives x 10 and y 55, while "-5,10" and "10,55,3" are rejected.
            const size_t comma = value.find(',');
            const auto x = comma == std::string::npos ? std::nullopt : Number(value.substr(0, comma));
            const auto y = comma == std::string::npos ? std::nullopt : Number(value.substr(comma + 1));
            if (!x || !y) throw fail(fmt::format("\"{}\" is not a position like 10,55", value));
            // x goes into the item's word 0 and y into word 1.
            block.set_value(item, *x, 0);
            block.set_value(item, *y, 1);
            return;
        }
    }
}

// Gathers every problem instead of stopping at the first. It checks the byte size, the item count,
// the first min(count) items pairwise on kind, label, bounds and choices, then the file's own
// values against its own bounds. It returns 0 with one "matches" line, or 1 with one line per
// problem.
int Check(const SettingsBlock &file_block, const SettingsBlock &defaults, const std::string &file, std::ostream &out) {
    std::vector<std::string> problems;
    if (file_block.bytes().size() != defaults.bytes().size()) {
        problems.push_back(fmt::format("{} bytes where the module's block has {}", file_block.bytes().size(),
                                       defaults.bytes().size()));
    }
    const auto &a = file_block.items();
    const auto &b = defaults.items();
    if (a.size() != b.size()) problems.push_back(fmt::format("{} items where the module has {}", a.size(), b.size()));
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        if (a[k].kind != b[k].kind || a[k].label != b[k].label || a[k].min != b[k].min || a[k].max != b[k].max ||
            a[k].choices != b[k].choices) {
            // k is the position in the item list, while the bounds messages below print
            // item.index.
            problems.push_back(fmt::format("item #{} \"{}\" differs from the module's \"{}\"", k, a[k].label, b[k].label));
        }
    }
    for (const auto &item : a) {
        if (const std::string problem = OutOfBounds(file_block, item); !problem.empty()) {
            problems.push_back(fmt::format("item #{} \"{}\": {}", item.index, item.label, problem));
        }
    }
    if (problems.empty()) {
        out << file << ": matches the module's settings block\n";
        return 0;
    }
    for (const auto &p : problems) out << file << ": " << p << '\n';
    return 1;
}

}  // namespace

namespace {

// A command matches only with its exact argument count; any other count falls through to the usage
// messages below.
int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    try {
        const std::string command = args.empty() ? "" : args[0];
        if (command == "show" && args.size() == 2) {
            const SettingsBlock block = SettingsBlock::FromFile(args[1]);
            out << fmt::format("{}: {} bytes, {} items\n", args[1], block.bytes().size(), block.items().size());
            for (const auto &item : block.items()) out << Show(block, item) << '\n';
            return 0;
        }
        if (command == "set" && args.size() == 4) {
            SettingsBlock block = SettingsBlock::FromFile(args[1]);
            // find takes a label or "#index", as the usage says.
            const SettingsItem *item = block.find(args[2]);
            if (!item) throw SettingsError(fmt::format("{}: no item \"{}\"", args[1], args[2]));
            // Set throws before block.write, so a rejected value leaves the file untouched.
            Set(block, *item, args[3], args[1]);
            block.write(args[1]);
            out << Show(block, *item) << '\n';
            return 0;
        }
        if (command == "defaults" && (args.size() == 2 || args.size() == 3)) {
            const SettingsBlock block = ModuleDefaults(args[1]);
            // Without OUT, the file is named after the module argument's stem in the current
            // directory: "build/Quillet.elf" and "Quillet" both give "Quillet.bcfg".
            const fs::path target = args.size() == 3 ? fs::path(args[2]) : fs::path(fs::path(args[1]).stem().string() + ".bcfg");
            block.write(target);
            out << fmt::format("{}: {} bytes of defaults\n", target.string(), block.bytes().size());
            return 0;
        }
        if (command == "check" && args.size() == 3) {
            // Check's own 0 or 1 is the exit status.
            return Check(SettingsBlock::FromFile(args[1]), ModuleDefaults(args[2]), args[1], out);
        }
        // Bad usage is bad input, exit status 1 as for every other fault the
        // tool and `phone run` report, and one line saying what is wrong;
        // no command at all is answered with the whole usage.
        if (command.empty()) {
            err << kUsage;
        } else if (command == "show" || command == "set" || command == "defaults" || command == "check") {
            // Looked up only for the four known commands, so at() finds its key. For example, "set
            // a b" prints "takes FILE ITEM VALUE, not 2 arguments".
            static const std::map<std::string, std::string> kArguments = {
                {"show", "FILE"}, {"set", "FILE ITEM VALUE"}, {"defaults", "MODULE [OUT]"}, {"check", "FILE MODULE"}};
            err << fmt::format("phone settings {}: takes {}, not {} argument{}\n", command, kArguments.at(command),
                               args.size() - 1, args.size() == 2 ? "" : "s");
        } else {
            err << fmt::format("phone settings: no command \"{}\" (show, set, defaults, check)\n", command);
        }
        return 1;
    } catch (const SettingsError &error) {
        err << error.what() << '\n';
        return 1;
    } catch (const std::exception &error) {
        // Whatever else the host throws is still one line, not an abort.
        err << "phone settings: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace

// Runs the command, then turns a failed flush into status 1 even when the command itself
// succeeded.
int RunSettingsTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    const int status = RunCommand(args, out, err);
    // What the tool printed counts as written only once it is flushed: a
    // full disk behind standard output is an error like any other.
    if (!out.flush()) {
        err << "phone settings: standard output cannot be written\n";
        return 1;
    }
    return status;
}

}  // namespace phone
