/*
 * Carries out the timeline events whose effects reach past the phone's devices: screenshots, edits
 * to a module's settings file, and files removed or written on a drive. Each looks up the host
 * file behind a guest path through Controls, acts on it with std::filesystem, and then records one
 * trace entry through phone.record. An absent or read-only drive, or a failed removal or copy, is
 * reported in that entry, and the run goes on.
 */
#include "scenario/timeline_effects.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "controls.h"
#include "text.h"

namespace phone {

namespace fs = std::filesystem;

void TakeScreenshot(Phone &phone, std::string name) {
    // With no name given, the clock's ISO time gives one; ':' and '.' become '-' so that the only
    // '.' left is the one before "png".
    if (name.empty()) {
        name = phone.clock().iso(phone.now());
        std::replace_if(name.begin(), name.end(), [](char c) { return c == ':' || c == '.'; }, '-');
        name += ".png";
    }
    // With no screenshot folder configured, no picture is written, but the trace still records the
    // name.
    if (!phone.config().screenshot_dir.empty()) Controls(phone).screenshot(phone.config().screenshot_dir / name);
    phone.record("phone", "screenshot", "screenshot " + name, {{"file", name}});
}

namespace {

// A value as the timeline shows it: a choice's label in quotes.
std::string ShownValue(const SettingsBlock &block, const SettingsItem &item) {
    // A choice index past the end of its list has no label, so it is shown bare; for example, 5 on
    // an item with three choices shows without quotes.
    const bool label = item.kind == ItemKind::kChoice && block.value(item) < item.choices.size();
    return label ? fmt::format("\"{}\"", block.value_text(item)) : block.value_text(item);
}

}  // namespace

// The file as it stands is edited; where there is none, or it is no
// settings block, or it lacks an item to change, the module's defaults.
void EditSettings(Phone &phone, const SettingsEdit &edit) {
    const std::string guest = fmt::format("{}:\\DAze\\etc\\{}.bcfg", edit.drive, edit.module);
    const auto resolved = Controls(phone).host_file(guest);
    // An absent drive and a read-only one both leave the file untouched, recorded with edited
    // false.
    if (!resolved || !resolved->writable) {
        phone.record("phone", "settings", fmt::format("settings file {} not edited: the drive cannot be written", guest),
                     {{"file", guest}, {"edited", false}});
        return;
    }
    SettingsBlock block = edit.defaults;
    std::error_code ec;
    if (fs::is_regular_file(resolved->path, ec)) {
        try {
            SettingsBlock file = SettingsBlock::FromFile(resolved->path);
            // The file on the drive is kept only if it has every item the edit changes; a file
            // that lacks one label or throws SettingsError is replaced wholesale by the module's
            // defaults.
            if (std::all_of(edit.values.begin(), edit.values.end(), [&](const auto &v) { return file.find(v.first); })) {
                block = std::move(file);
            }
        } catch (const SettingsError &) {
        }
    }
    std::string changes;
    for (const auto &[label, set] : edit.values) {
        const SettingsItem &item = block.item(label);
        set(block, item);
        changes += fmt::format("{}{} {}", changes.empty() ? "" : ", ", label, ShownValue(block, item));
    }
    fs::create_directories(resolved->path.parent_path(), ec);
    block.write(resolved->path);
    phone.record("phone", "settings", fmt::format("settings file {} edited: {}", guest, changes),
                 {{"file", guest}, {"edited", true}});
}

namespace {

// What a change did, for the trace: the action and the file's bytes after
// it, or why nothing was done.
struct Changed {
    std::string action;
    int64_t bytes = 0;
    std::string why;
};

Changed Remove(const fs::path &host) {
    std::error_code ec;
    // Only a regular file is removed, so a folder at the path counts as no such file; the size is
    // read before removal because afterwards the file is gone.
    if (!fs::is_regular_file(host, ec)) return {"failed", 0, "there is no such file"};
    const auto bytes = static_cast<int64_t>(fs::file_size(host, ec));
    if (!fs::remove(host, ec)) return {"failed", 0, ec ? ec.message() : "there is no such file"};
    return {"removed", bytes, ""};
}

Changed Write(const fs::path &from, const fs::path &host) {
    std::error_code ec;
    // Writing over a folder is refused; existed is read before the copy so the trace can tell
    // "created" from "rewritten".
    if (fs::is_directory(host, ec)) return {"failed", 0, "a folder has that name"};
    const bool existed = fs::exists(host, ec);
    fs::create_directories(host.parent_path(), ec);
    if (ec) return {"failed", 0, ec.message()};
    fs::copy_file(from, host, fs::copy_options::overwrite_existing, ec);
    if (ec) return {"failed", 0, fmt::format("{}: {}", from.string(), ec.message())};
    return {existed ? "rewritten" : "created", static_cast<int64_t>(fs::file_size(host, ec)), ""};
}

}  // namespace

void ChangeFile(Phone &phone, const FileChange &change) {
    // An empty "from" means remove; the scenario's UTF-8 path is converted to CP1251 before the
    // drive lookup.
    const bool remove = change.from.empty();
    const auto resolved = Controls(phone).host_file(Utf8ToCp1251(change.path));
    Changed changed;
    if (!resolved) {
        changed = {"failed", 0, "the drive is absent"};
    } else if (!resolved->writable) {
        changed = {"failed", 0, "the drive cannot be written"};
    } else {
        changed = remove ? Remove(resolved->path) : Write(change.from, resolved->path);
    }
    // For example: "file 0:\a.txt removed by the scenario, 120 bytes", or "file 0:\a.txt not
    // written: the drive cannot be written".
    const std::string text = changed.why.empty()
                                 ? fmt::format("file {} {} by the scenario, {} bytes", change.path, changed.action, changed.bytes)
                                 : fmt::format("file {} not {}: {}", change.path, remove ? "removed" : "written", changed.why);
    phone.record("phone", "file", text, {{"path", change.path}, {"action", changed.action}, {"bytes", changed.bytes}});
}

}  // namespace phone
