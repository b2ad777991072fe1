/*
 * Backs `phone settings`: each subcommand reads a settings block, either from a settings file or
 * from a module's ELF file as its defaults. It then prints the block, changes one value and writes
 * it back, writes the block out, or compares it with the module's. AddSettingsCommands parses
 * arguments into one shared Arguments struct and, when a subcommand is chosen, stores in Action a
 * closure that runs it later through Guarded. Bounds come from each item's own header: min..max
 * for numbers, max as the choice count or the text's byte limit.
 */
#include "commands/settings_tool.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "loader.h"
#include "names.h"
#include "settings.h"
#include "text.h"
#include "trace.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

const char *KindName(ItemKind kind) {
    switch (kind) {
        case ItemKind::kUnsigned: return "unsigned";
        case ItemKind::kText: return "text";
        case ItemKind::kChoice: return "choice";
        case ItemKind::kPosition: return "position";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

fs::path ModuleElf(const std::string &module) {
    // An argument ending in ".elf" or holding a '/' is taken as a path as it stands; any other is
    // a module name looked up with FindModule.
    if (module.ends_with(".elf") || module.find('/') != std::string::npos) return module;
    if (const auto file = FindModule(module)) return *file;
    throw SettingsError(fmt::format("phone settings: {}", UnknownModule(module)));
}

SettingsBlock ModuleDefaults(const std::string &module) {
    try {
        return SettingsBlock::FromElf(ReadElf(ModuleElf(module)));
    } catch (const ElfError &error) {
        // Rethrown as SettingsError, whose message Guarded prints without a prefix.
        throw SettingsError(error.what());
    }
}

std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be decimal digits that fit in 32 bits: "12a", "", "-1", "+1" and
    // "4294967296" all give nullopt.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Why a value stands outside what its item allows, or "".
std::string OutOfBounds(const SettingsBlock &block, const SettingsItem &item) {
    // Numbers are bounded inclusively, so min 1 and max 5 accept 1 and 5. A choice is an index
    // that must be below max: with max 3, a value of 3 gives "no such choice (there are 3)". Text
    // and position items are never flagged here.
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

std::string Show(const SettingsBlock &block, const SettingsItem &item) {
    std::string value = block.value_text(item);
    if (item.kind == ItemKind::kChoice) {
        const uint32_t index = block.value(item);
        // An index within the choices is shown before its text, and every choice follows in
        // brackets, so the second of Off and On reads as 1, the value text in quotes, then "[Off,
        // On]".
        if (index < item.choices.size()) value = fmt::format("{} \"{}\"", index, value);
        std::string all;
        for (size_t k = 0; k < item.choices.size(); ++k) all += fmt::format("{}{}", k ? ", " : "", item.choices[k]);
        value += fmt::format("  [{}]", all);
    }
    std::string bounds;
    if (item.kind == ItemKind::kUnsigned) bounds = fmt::format("{}..{}", item.min, item.max);
    if (item.kind == ItemKind::kText) bounds = fmt::format("max {} bytes", item.max);
    std::string line = fmt::format("#{:<3} {:<8} {:<34} {:<14} {}", item.index, KindName(item.kind),
                                   fmt::format("\"{}\"", item.label), bounds, value);
    // A value already stored out of bounds is still shown, with the reason after an arrow.
    if (const std::string problem = OutOfBounds(block, item); !problem.empty()) line += "   <- " + problem;
    return line;
}

// Each case checks the value in full before touching the block, so a rejected value leaves the
// block as it was. The thrown error names the file and the item's label.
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
            // A choice's label is tried first; only text that matches no label is read as an index
            // below max.
            if (const auto choice = MatchChoice(item, value)) return block.set_value(item, *choice);
            const auto number = Number(value);
            if (!number || *number >= item.max) throw fail(UnknownChoice(item, value));
            block.set_value(item, *number);
            return;
        }
        case ItemKind::kText: {
            // Bytes are counted after conversion to CP1251, so a six-letter Cyrillic word is 12
            // bytes of UTF-8 but 6 here.
            const size_t bytes = Utf8ToCp1251(value).size();
            if (bytes > item.max) throw fail(fmt::format("\"{}\" is {} bytes, more than its {}", value, bytes, item.max));
            block.set_text(item, value);
            return;
        }
        case ItemKind::kPosition: {
            // Split at the first comma: "10,55" sets 10 as value 0 and 55 as value 1, while "10"
            // or "10,-5" is refused.
            const size_t comma = value.find(',');
            const auto x = comma == std::string::npos ? std::nullopt : Number(value.substr(0, comma));
            const auto y = comma == std::string::npos ? std::nullopt : Number(value.substr(comma + 1));
            if (!x || !y) throw fail(fmt::format("\"{}\" is not a position like 10,55", value));
            block.set_value(item, *x, 0);
            block.set_value(item, *y, 1);
            return;
        }
    }
}

// Every problem is gathered before anything is printed: byte length, item count, each item's
// header against the module's item at the same position, and the file's values. Returns 1 when
// there is any problem, 0 when there is none.
int Check(const SettingsBlock &file_block, const SettingsBlock &defaults, const std::string &file, std::ostream &out) {
    std::vector<std::string> problems;
    if (file_block.bytes().size() != defaults.bytes().size()) {
        problems.push_back(fmt::format("{} bytes where the module's block has {}", file_block.bytes().size(),
                                       defaults.bytes().size()));
    }
    const auto &a = file_block.items();
    const auto &b = defaults.items();
    if (a.size() != b.size()) problems.push_back(fmt::format("{} items where the module has {}", a.size(), b.size()));
    // Only positions both blocks have are compared, so a differing count is reported once rather
    // than for every extra item.
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        if (a[k].kind != b[k].kind || a[k].label != b[k].label || a[k].min != b[k].min || a[k].max != b[k].max ||
            a[k].choices != b[k].choices) {
            problems.push_back(fmt::format("item #{} \"{}\" differs from the module's \"{}\"", k, a[k].label, b[k].label));
        }
    }
    // Values are bounded by the file's own headers, not the module's.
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

// A settings block as JSON: each item with its kind, bounds, choices and
// value, for scripts.
std::string Json(const SettingsBlock &block) {
    std::string json = "[";
    for (const auto &item : block.items()) {
        // A comma goes before every item whose index is not 0.
        json += fmt::format(R"({}{{"index":{},"label":"{}","kind":"{}")", item.index ? "," : "", item.index,
                            JsonEscape(item.label), KindName(item.kind));
        switch (item.kind) {
            case ItemKind::kUnsigned:
                json += fmt::format(R"(,"min":{},"max":{},"value":{})", item.min, item.max, block.value(item));
                break;
            case ItemKind::kText:
                json += fmt::format(R"(,"max_bytes":{},"value":"{}")", item.max, JsonEscape(block.text(item)));
                break;
            case ItemKind::kPosition:
                // Position values are printed as signed, so a stored 4294967295 appears as -1.
                json += fmt::format(R"(,"value":[{},{}])", static_cast<int32_t>(block.value(item, 0)),
                                    static_cast<int32_t>(block.value(item, 1)));
                break;
            case ItemKind::kChoice: {
                std::string choices;
                for (const auto &choice : item.choices) choices += fmt::format(R"({}"{}")", choices.empty() ? "" : ",", JsonEscape(choice));
                json += fmt::format(R"(,"choices":[{}],"value":{})", choices, block.value(item));
                break;
            }
        }
        json += "}";
    }
    return json + "]";
}

// One line per setting of a module: what a scenario's settings event and
// `settings set` take, and the default.
void Labels(const SettingsBlock &block, std::ostream &out) {
    for (const auto &item : block.items()) {
        std::string takes;
        switch (item.kind) {
            // Each kind states what `settings set` accepts; choices are joined with " | ".
            case ItemKind::kUnsigned: takes = fmt::format("{}..{}", item.min, item.max); break;
            case ItemKind::kText: takes = fmt::format("at most {} bytes", item.max); break;
            case ItemKind::kPosition: takes = "x,y"; break;
            case ItemKind::kChoice: {
                for (const auto &choice : item.choices) takes += fmt::format("{}{}", takes.empty() ? "" : " | ", choice);
                break;
            }
        }
        // The default shown is the block's own value, which here comes from the module's ELF file.
        out << fmt::format("{:<34} {:<8} {:<30} default {}\n", fmt::format("\"{}\"", item.label), KindName(item.kind),
                           takes, block.value_text(item));
    }
}

// Writes a block to a file, or its bytes to out for "-".
void WriteBlock(const SettingsBlock &block, const fs::path &target, std::ostream &out) {
    // For "-" the raw bytes alone go to out, with no summary line, so standard output carries the
    // file itself.
    if (target == "-") {
        out.write(reinterpret_cast<const char *>(block.bytes().data()), static_cast<std::streamsize>(block.bytes().size()));
        return;
    }
    block.write(target);
    out << fmt::format("{}: {} bytes of defaults\n", target.string(), block.bytes().size());
}

// Runs one settings command; its faults are one line on err.
int Guarded(const std::function<int()> &command, std::ostream &out, std::ostream &err) {
    int status;
    try {
        status = command();
    } catch (const SettingsError &error) {
        err << error.what() << '\n';
        return 1;
    } catch (const std::exception &error) {
        // Whatever else the host throws is still one line, not an abort.
        err << "phone settings: " << error.what() << '\n';
        return 1;
    }
    // What the tool printed counts as written only once it is flushed: a
    // full disk behind standard output is an error like any other.
    if (!out.flush()) {
        err << "phone settings: standard output cannot be written\n";
        return 1;
    }
    return status;
}

}  // namespace

void AddSettingsCommands(CLI::App &app, Action &action) {
    CLI::App *settings = app.add_subcommand("settings", "Show, change, make and check modules' settings files");
    // A bare `phone settings` is a usage error raised by CLI11 rather than a silent no-op.
    settings->require_subcommand(1);
    struct Arguments {
        std::string file, item, value, module;
        fs::path target;
        bool json = false;
    };
    // All subcommands share one Arguments struct, since only one of them runs. It is held by
    // shared_ptr because the closures that read it outlive this function.
    auto a = std::make_shared<Arguments>();
    auto command = [&action, a](CLI::App *sub, std::function<int(std::ostream &)> run) {
        // Parsing only records the chosen command in action; it runs later, when action is called
        // with the streams.
        sub->callback([&action, run] {
            action = [run](std::ostream &out, std::ostream &err) { return Guarded([&] { return run(out); }, out, err); };
        });
    };

    CLI::App *show = settings->add_subcommand("show", "Labels, kinds, bounds and values of a settings file; values out of bounds flagged");
    show->add_option("FILE", a->file, "a settings file")->required()->type_name("");
    show->add_flag("--json", a->json, "as one JSON object, for scripts");
    command(show, [a](std::ostream &out) {
        const SettingsBlock block = SettingsBlock::FromFile(a->file);
        if (a->json) {
            out << fmt::format(R"({{"file":"{}","bytes":{},"items":{}}})", JsonEscape(a->file), block.bytes().size(), Json(block))
                << '\n';
            return 0;
        }
        out << fmt::format("{}: {} bytes, {} items\n", a->file, block.bytes().size(), block.items().size());
        for (const auto &item : block.items()) out << Show(block, item) << '\n';
        return 0;
    });

    CLI::App *set = settings->add_subcommand("set", "Change one value; the file is replaced in one step");
    set->add_option("FILE", a->file, "a settings file")->required()->type_name("");
    set->add_option("ITEM", a->item, "a label (in any case) or #index")->required()->type_name("");
    set->add_option("VALUE", a->value, "a number, a choice's label or index, a text, or x,y for a position")->required()->type_name("");
    command(set, [a](std::ostream &out) {
        // The file is rewritten only after Set has accepted the value. The line printed is read
        // back from the changed block.
        SettingsBlock block = SettingsBlock::FromFile(a->file);
        const SettingsItem *item = MatchItem(block, a->item);
        if (!item) throw SettingsError(fmt::format("{}: {}", a->file, UnknownItem(block, a->item)));
        Set(block, *item, a->value, a->file);
        block.write(a->file);
        out << Show(block, *item) << '\n';
        return 0;
    });

    CLI::App *defaults = settings->add_subcommand("defaults", "Write a module's default settings file, from its ELF file");
    defaults->add_option("MODULE", a->module, "a module name (in any case) or its ELF file")->required()->type_name("");
    defaults->add_option("OUT", a->target, "the file to write, - for standard output (MODULE.bcfg)")->type_name("");
    command(defaults, [a](std::ostream &out) {
        const SettingsBlock block = ModuleDefaults(a->module);
        // Named as the module is, whatever case it was typed in: the module
        // opens its file by its own name.
        const std::string name = ModuleElf(a->module).stem().string();
        // Without OUT the file is written to the current folder as the module's name plus ".bcfg".
        WriteBlock(block, a->target.empty() ? fs::path(name + ".bcfg") : a->target, out);
        return 0;
    });

    CLI::App *check = settings->add_subcommand("check", "Check a settings file's length and headers against a module's block");
    check->add_option("FILE", a->file, "a settings file")->required()->type_name("");
    check->add_option("MODULE", a->module, "a module name (in any case) or its ELF file")->required()->type_name("");
    command(check, [a](std::ostream &out) {
        // Check's 1 for a mismatch becomes the exit status once the output has flushed.
        return Check(SettingsBlock::FromFile(a->file), ModuleDefaults(a->module), a->file, out);
    });

    CLI::App *labels = settings->add_subcommand("labels", "A module's settings: label, kind, bounds or choices, default");
    labels->add_option("MODULE", a->module, "a module name (in any case) or its ELF file")->required()->type_name("");
    labels->add_flag("--json", a->json, "as JSON, for scripts");
    command(labels, [a](std::ostream &out) {
        // Labels come from the module's defaults, so no settings file is needed.
        const SettingsBlock block = ModuleDefaults(a->module);
        if (a->json) {
            out << Json(block) << '\n';
        } else {
            Labels(block, out);
        }
        return 0;
    });
}

}  // namespace phone
