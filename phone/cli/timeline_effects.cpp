/*
 * Carries out two larger timeline effects on a running phone: a screenshot of the display, and an
 * edit of a module's settings file on a guest drive. Each effect records an event through
 * phone.record, including an edit that is refused, so the run's log shows what happened.
 */
#include "timeline_effects.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "firmware/display.h"
#include "firmware/files.h"

namespace phone {

namespace fs = std::filesystem;

void TakeScreenshot(Phone &phone, std::string name) {
    // With no name given, the phone clock's ISO time becomes the file name, with ':' and '.'
    // turned into '-' and ".png" appended.
    if (name.empty()) {
        name = phone.clock().iso(phone.now());
        std::replace_if(name.begin(), name.end(), [](char c) { return c == ':' || c == '.'; }, '-');
        name += ".png";
    }
    // Without a screenshot_dir no file is written, but the screenshot is still recorded.
    if (!phone.config().screenshot_dir.empty()) phone.display().screenshot(phone.config().screenshot_dir / name);
    phone.record("phone", "screenshot", "screenshot " + name, {{"file", name}});
}

namespace {

// A value as the timeline shows it: a choice's label in quotes.
std::string ShownValue(const SettingsBlock &block, const SettingsItem &item) {
    // The value is quoted as a label only when it indexes an existing choice; otherwise value_text
    // is shown bare.
    const bool label = item.kind == ItemKind::kChoice && block.value(item) < item.choices.size();
    return label ? fmt::format("\"{}\"", block.value_text(item)) : block.value_text(item);
}

}  // namespace

// The file as it stands is edited; where there is none, or it is no
// settings block, or it lacks an item to change, the module's defaults.
void EditSettings(Phone &phone, const SettingsEdit &edit) {
    // The drive and module build the guest path: drive "C" and module "Quillet" give
    // C:\DAze\etc\Quillet.bcfg.
    const std::string guest = fmt::format("{}:\\DAze\\etc\\{}.bcfg", edit.drive, edit.module);
    const auto resolved = phone.files().resolve(guest);
    // A path that does not resolve, or a drive that is read-only, leaves everything untouched and
    // is recorded as not edited.
    if (!resolved || !resolved->writable) {
        phone.record("phone", "settings", fmt::format("settings file {} not edited: the drive cannot be written", guest),
                     {{"file", guest}, {"edited", false}});
        return;
    }
    SettingsBlock block = edit.defaults;
    std::error_code ec;
    // The error_code overload makes a failed status check count as no file instead of throwing.
    if (fs::is_regular_file(resolved->host, ec)) {
        try {
            SettingsBlock file = SettingsBlock::FromFile(resolved->host);
            // The file replaces the defaults only if it parses and has every label being set; a
            // file that fails to parse is overwritten with the defaults.
            if (std::all_of(edit.values.begin(), edit.values.end(), [&](const auto &v) { return file.find(v.first); })) {
                block = std::move(file);
            }
        } catch (const SettingsError &) {
        }
    }
    std::string changes;
    // Each setter runs in the order of edit.values, and changes collects "label value" pairs
    // separated by commas.
    for (const auto &[label, set] : edit.values) {
        const SettingsItem &item = block.item(label);
        set(block, item);
        changes += fmt::format("{}{} {}", changes.empty() ? "" : ", ", label, ShownValue(block, item));
    }
    // A directory error is ignored here through ec, which leaves block.write to report the
    // failure.
    fs::create_directories(resolved->host.parent_path(), ec);
    block.write(resolved->host);
    phone.record("phone", "settings", fmt::format("settings file {} edited: {}", guest, changes),
                 {{"file", guest}, {"edited", true}});
}

}  // namespace phone
