// The phone's state reader on damaged states, as a snapshot file that
// passed its checksum by chance, or was forged to, would hand it over: a
// real state of two modules and a drive, cut where the input says and with
// the input's bytes written over it, is put back or refused with one line;
// a state put back runs on for a while without harming the host.
#include <fstream>

#include "fuzz_input.h"
#include "loader.h"
#include "phone.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;

const std::vector<fs::path> &Modules() {
    static const std::vector<fs::path> modules = {phone::BuiltModuleFile("Lumbrado"), phone::BuiltModuleFile("Quillet")};
    return modules;
}

phone::PhoneConfig Config() {
    phone::PhoneConfig config;
    phone::DriveConfig drive;
    drive.mode = phone::DriveConfig::Mode::kWritable;
    drive.folder = fuzz::Folder() / "drive";
    fs::create_directories(drive.folder / "DAze");
    config.drives[0] = drive;
    return config;
}

// The phone a minute into its run, two modules loaded, a file on its drive.
const std::string &BaseState() {
    static const std::string state = [] {
        phone::Phone phone(Config());
        std::ofstream(fuzz::Folder() / "drive" / "DAze" / "note.txt") << "a file the state keeps";
        for (const fs::path &module : Modules()) phone.load(module);
        phone.run_for(60 * kTicksPerSecond);
        return phone.save_state();
    }();
    return state;
}

}  // namespace

// The input: four bytes of how much of the state to keep, then five bytes
// at a time, a place in the state and the byte written there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string state = BaseState();
    if (size >= 4) {
        uint32_t keep;
        std::memcpy(&keep, data, sizeof keep);
        if (keep % 2 == 0) state.resize(keep / 2 % (state.size() + 1));
        for (size_t at = 4; at + 5 <= size && !state.empty(); at += 5) {
            uint32_t place;
            std::memcpy(&place, data + at, sizeof place);
            state[place % state.size()] = static_cast<char>(data[at + 4]);
        }
    }
    phone::Phone phone(Config());
    try {
        phone.restore_state(state, Modules(), [](const phone::Scheduler::Saved &) {});
    } catch (const phone::SnapshotError &error) {
        fuzz::RequireOneLine(error.what());
        return 0;
    }
    try {
        phone.run_for(10 * kTicksPerSecond);
    } catch (const phone::ModuleFaultError &error) {
        fuzz::RequireOneLine(error.what());
    }
    return 0;
}
