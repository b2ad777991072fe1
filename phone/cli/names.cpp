/*
 * Resolves names a person types: module names to .elf files on the module folders, settings labels
 * or "#index" forms to items, and choice labels to indices. Every lookup goes through MatchName,
 * exact match first and then ASCII case ignored, and every failure message through Suggestion,
 * which offers the nearest candidate within a small edit distance or else leaves the caller to
 * list what there is. The module folders and their contents are read afresh on each lookup.
 */
#include "names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "loader.h"
#include "settings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// tolower needs an unsigned char value; the cast keeps bytes above 127 from becoming negative
// ints.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from
// a to b, case ignored.
size_t Distance(std::string_view a, std::string_view b) {
    // d[i][j] counts the edits from a's first i characters to b's first j: "Lumbrdo" to "Lumbrado"
    // is 1, an insertion, and "ab" to "ba" is 1 through the swap below.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost one edit instead of two substitutions.
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> MatchName(std::string_view name, const std::vector<std::string> &candidates) {
    // All candidates are tried exactly before any is compared ignoring case, so with "abc" and
    // "ABC" both present "ABC" finds itself.
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return std::string(name);
    for (const auto &candidate : candidates) {
        if (SameIgnoringCase(name, candidate)) return candidate;
    }
    return std::nullopt;
}

std::string Suggestion(std::string_view name, const std::vector<std::string> &candidates) {
    // A third of the name's letters may be wrong, at least one and at most
    // three: "Lumbrdo" finds "Lumbrado", "x" finds nothing.
    const size_t allowed = std::clamp<size_t>(name.size() / 3, 1, 3);
    const std::string *best = nullptr;
    // Starting one past the allowance keeps only candidates within it; on a tie the earliest
    // candidate stays.
    size_t best_distance = allowed + 1;
    for (const auto &candidate : candidates) {
        const size_t distance = Distance(name, candidate);
        if (distance < best_distance) best = &candidate, best_distance = distance;
    }
    return best ? fmt::format("; did you mean \"{}\"?", *best) : "";
}

std::string ListNames(const std::vector<std::string> &names) { return fmt::format("{}", fmt::join(names, ", ")); }

namespace {

std::vector<fs::path> &AddedModuleFolders() {
    // A function-local static, made on first use: SetModuleFolders replaces it and ModuleFolders
    // copies it.
    static std::vector<fs::path> folders;
    return folders;
}

// The modules of one folder: name to file.
std::vector<std::pair<std::string, fs::path>> ModulesIn(const fs::path &folder) {
    std::vector<std::pair<std::string, fs::path>> modules;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        // Only regular *.elf files count, named by stem, "Quillet.elf" as "Quillet"; an unreadable
        // folder gives none.
        if (entry.path().extension() == ".elf" && entry.is_regular_file(ec)) {
            modules.emplace_back(entry.path().stem().string(), entry.path());
        }
    }
    std::sort(modules.begin(), modules.end());
    return modules;
}

}  // namespace

std::vector<fs::path> ModuleFolders() {
    std::vector<fs::path> folders = AddedModuleFolders();
    if (const char *variable = std::getenv("PHONE_MODULES")) {
        std::string_view rest = variable;
        while (!rest.empty()) {
            // Empty parts are skipped: "a::b:" gives a and b; with no ':' left the rest of the
            // text is the last part.
            const size_t colon = std::min(rest.find(':'), rest.size());
            if (colon > 0) folders.emplace_back(rest.substr(0, colon));
            rest.remove_prefix(std::min(colon + 1, rest.size()));
        }
    }
    // The built modules' folder comes last, so --modules and PHONE_MODULES folders are searched
    // ahead of it.
    folders.push_back(BuiltModuleFile("x").parent_path());
    return folders;
}

void SetModuleFolders(std::vector<fs::path> folders) { AddedModuleFolders() = std::move(folders); }

namespace {

// Every module on the folders, the first folder's where a name is on
// several: name to file, sorted by name.
std::vector<std::pair<std::string, fs::path>> KnownModules() {
    std::vector<std::pair<std::string, fs::path>> known;
    for (const auto &folder : ModuleFolders()) {
        for (auto &module : ModulesIn(folder)) {
            // A name already found is kept, so an earlier folder shadows a later one; names
            // differing only in case are both kept.
            const bool seen = std::any_of(known.begin(), known.end(), [&](const auto &k) { return k.first == module.first; });
            if (!seen) known.push_back(std::move(module));
        }
    }
    std::sort(known.begin(), known.end());
    return known;
}

}  // namespace

std::vector<std::string> KnownModuleNames() {
    std::vector<std::string> names;
    for (auto &[name, file] : KnownModules()) names.push_back(name);
    return names;
}

std::optional<fs::path> FindModule(std::string_view name) {
    const auto known = KnownModules();
    std::vector<std::string> names;
    for (const auto &[module, file] : known) names.push_back(module);
    const auto match = MatchName(name, names);
    if (!match) return std::nullopt;
    // names runs parallel to known, so the matched name's position is its module's.
    return known[std::find(names.begin(), names.end(), *match) - names.begin()].second;
}

std::string UnknownModule(std::string_view name) {
    const std::vector<std::string> names = KnownModuleNames();
    const std::string suggestion = Suggestion(name, names);
    // A near name is offered alone; only without one are all modules and the searched folders
    // listed.
    if (!suggestion.empty()) return fmt::format("no module \"{}\"{}", name, suggestion);
    std::string folders;
    for (const fs::path &folder : ModuleFolders()) folders += (folders.empty() ? "" : ", ") + folder.string();
    return fmt::format("no module \"{}\" (there are {}; looked in {}: add a folder of modules with --modules DIR or "
                       "PHONE_MODULES)",
                       name, ListNames(names), folders);
}

namespace {

std::vector<std::string> Labels(const SettingsBlock &block) {
    std::vector<std::string> labels;
    for (const auto &item : block.items()) labels.push_back(item.label);
    return labels;
}

}  // namespace

const SettingsItem *MatchItem(const SettingsBlock &block, std::string_view label) {
    if (const auto name = MatchName(label, Labels(block))) return block.find(*name);
    // A label matching no item is handed to block.find as written when it starts with '#'.
    return label.starts_with('#') ? block.find(label) : nullptr;
}

std::string UnknownItem(const SettingsBlock &block, std::string_view label) {
    const std::string suggestion = Suggestion(label, Labels(block));
    if (!suggestion.empty()) return fmt::format("no setting \"{}\"{}", label, suggestion);
    std::vector<std::string> quoted;
    for (const auto &item : block.items()) quoted.push_back(fmt::format("\"{}\"", item.label));
    return fmt::format("no setting \"{}\" (there are {})", label, ListNames(quoted));
}

std::optional<uint32_t> MatchChoice(const SettingsItem &item, std::string_view label) {
    const auto name = MatchName(label, item.choices);
    if (!name) return std::nullopt;
    // The choice's position is its value: with choices "off" and "on", the label "ON" gives 1.
    return static_cast<uint32_t>(std::find(item.choices.begin(), item.choices.end(), *name) - item.choices.begin());
}

std::string UnknownChoice(const SettingsItem &item, std::string_view label) {
    std::vector<std::string> numbered;
    // Choices are listed with their numbers, as "0 off, 1 on", and any suggestion follows the
    // list.
    for (size_t k = 0; k < item.choices.size(); ++k) numbered.push_back(fmt::format("{} {}", k, item.choices[k]));
    return fmt::format("\"{}\" is none of its choices ({}){}", label, ListNames(numbered), Suggestion(label, item.choices));
}

}  // namespace phone
