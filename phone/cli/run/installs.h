// What a scenario installs onto the drives before the first module starts.
#pragma once

#include <filesystem>

#include "phone.h"
#include "scenario/scenario.h"

namespace phone {

// An install puts files and folders where the drive, or an earlier install,
// may have the other kind: that is found here, from the scenario's own
// folders, so a run that cannot set its drives up is refused
// (InputError) before its output folder is made.
void CheckInstalls(const Scenario &scenario);

// Copies what the scenario installs into the drives' working copies under
// out/drives; the timeline says what came. A file already on the drive by
// the same name is overwritten; what cannot be put in place is a
// InputError with the install's line.
void InstallFiles(const Scenario &scenario, const std::filesystem::path &out, Phone &phone);

}  // namespace phone
