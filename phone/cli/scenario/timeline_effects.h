// What a scenario's timeline events do to the phone while it runs: the
// reading of a scenario only checks its events and keeps their values; the
// effects that reach past the phone's devices (files written, screenshots
// taken) live here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "phone.h"
#include "settings.h"

namespace phone {

// Writes what the screen shows; without a name, the file is named after
// the phone's clock, so each screenshot of a run has a name of its own.
void TakeScreenshot(Phone &phone, std::string name);

// A change to one settings item, with the value the scenario gave it.
using SettingChange = std::function<void(SettingsBlock &, const SettingsItem &)>;

// A module's settings file edited, as the settings editor does before it
// sends the reconfigure message: the values to change by item label, on
// drive 0 or 4.
struct SettingsEdit {
    std::string module;
    int drive = 4;
    SettingsBlock defaults;  // the module's own, for a file that is missing or no settings block
    std::vector<std::pair<std::string, SettingChange>> values;
};

void EditSettings(Phone &phone, const SettingsEdit &edit);

// A file on a drive changed from outside the modules, as another program
// on the phone or a person with a card reader would: removed, or written
// with a host file's bytes (a file there replaced, missing folders made).
struct FileChange {
    std::string path;                 // the guest path, as the scenario writes it
    std::filesystem::path from;       // for a write: the host file; empty: remove
};

void ChangeFile(Phone &phone, const FileChange &change);

}  // namespace phone
