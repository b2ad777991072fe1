// Copying a scenario's drives into the output folder: a link that would
// bring a host file or tree onto a drive, an output folder that overlaps a
// drive or an install, and an install that collides with what is on the
// drive are each one error line naming the file and the fault, before the
// run, with the user's own folders as they were.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "run/run.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under folder, links not followed: a file's contents, a link's
// target, or a mark for a folder.
std::map<std::string, std::string> Snapshot(const fs::path &folder) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (it->is_symlink()) entries[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) entries[name] = "folder";
        else entries[name] = Contents(it->path());
    }
    return entries;
}

struct BadDrive {
    const char *name;
    const char *drives;   // the scenario's [drives] and [[install]] tables
    const char *out;      // --out, relative to the scenario's folder
    const char *fault;    // pieces of the one error line, "|"-separated; "@" stands for the scenario's folder
};
void PrintTo(const BadDrive &c, std::ostream *out) { *out << c.name; }

// The scenario's folder holds d0 (a drive with keep.txt and DAze/), pack/
// (a folder to install) and, outside it, the test root holds host.txt and
// tree/.
class DriveCopyRefusals : public PhoneTest, public ::testing::WithParamInterface<BadDrive> {
 protected:
    void make_folders() {
        folder = root / "scenario";
        fs::create_directories(folder / "d0" / "DAze");
        std::ofstream(folder / "d0" / "keep.txt") << "the user's own file";
        fs::create_directories(folder / "pack" / "sub");
        std::ofstream(folder / "pack" / "sub" / "prompt.wav") << "not really a wav";
        std::ofstream(root / "host.txt") << "a host file no module may read";
        fs::create_directories(root / "tree" / "deep");
        std::ofstream(root / "tree" / "deep" / "secret.txt") << "a host tree";
    }
    fs::path folder;
};

TEST_P(DriveCopyRefusals, OneLineNoOutputFolderAndNothingChanged) {
    const BadDrive &c = GetParam();
    make_folders();
    const std::string name = c.name;
    if (name == "LinkToAHostFile") fs::create_symlink(root / "host.txt", folder / "d0" / "DAze" / "hostname");
    if (name == "LinkToAHostFolder") fs::create_symlink(root / "tree", folder / "d0" / "tree");
    if (name == "LinkInsideTheDrive") fs::create_symlink("../keep.txt", folder / "d0" / "DAze" / "alias");
    if (name == "DanglingLink") fs::create_symlink(root / "gone.txt", folder / "d0" / "gone");
    if (name == "LinkInAnInstalledFolder") fs::create_symlink(root / "host.txt", folder / "pack" / "sub" / "hostname");
    const fs::path scenario = folder / "bad.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1s\"\nmodules = []\n" << c.drives;
    const auto before = Snapshot(root);
    const fs::path output = folder / c.out;
    const bool output_existed = fs::exists(output);

    std::ostringstream out, err;
    EXPECT_EQ(RunCommand({scenario.string(), "--out", output.string(), "--quiet"}, out, err), kExitBadInput);
    const std::string line = err.str();
    // The line starts with the scenario, or with the output folder that
    // would change the scenario's own files.
    EXPECT_TRUE(line.rfind(scenario.string() + ":", 0) == 0 || line.rfind(output.string() + ":", 0) == 0) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    std::string faults = c.fault;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t bar = faults.find('|', at);
        std::string piece = faults.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        for (size_t mark; (mark = piece.find('@')) != std::string::npos;) piece.replace(mark, 1, folder.string());
        EXPECT_NE(line.find(piece), std::string::npos) << "no \"" << piece << "\" in: " << line;
        at = bar == std::string::npos ? bar : bar + 1;
    }
    EXPECT_EQ(fs::exists(output), output_existed) << "the output folder was made";
    EXPECT_EQ(Snapshot(root), before);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, DriveCopyRefusals,
    ::testing::Values(
        BadDrive{"LinkToAHostFile", "[drives]\n\"0\" = \"d0\"\n", "out",
                 "bad.toml:5: drive \"0\": |@/d0/DAze/hostname is a symbolic link"},
        BadDrive{"LinkToAHostFolder", "[drives]\n\"0\" = \"d0\"\n", "out", "@/d0/tree is a symbolic link"},
        // Links are refused wherever they lead: the copy never follows one.
        BadDrive{"LinkInsideTheDrive", "[drives]\n\"0\" = \"d0\"\n", "out", "@/d0/DAze/alias is a symbolic link"},
        BadDrive{"DanglingLink", "[drives]\n\"0\" = { folder = \"d0\" }\n", "out",
                 "bad.toml:5: drive \"0\": |@/d0/gone is a symbolic link to nothing"},
        BadDrive{"LinkInAnInstalledFolder", "[[install]]\nfrom = \"pack\"\nto = '0:\\DAze\\'\n", "out",
                 "bad.toml:5: install: |@/pack/sub/hostname is a symbolic link"},
        BadDrive{"OutputInsideADrive", "[drives]\n\"0\" = \"d0\"\n", "d0/out",
                 "@/d0/out: lies in drive \"0\" folder (@/d0);"},
        BadDrive{"OutputInsideADriveGivenAsDot", "[drives]\n\"0\" = \".\"\n", "./out/bad/",
                 "lies in drive \"0\" folder (@/.);"},
        BadDrive{"DriveInsideTheOutput", "[drives]\n\"4\" = \"d0/DAze\"\n", "d0",
                 "output folder @/d0 holds files of something else"},
        BadDrive{"OutputInsideAnInstall", "[[install]]\nfrom = \"pack\"\nto = '0:\\DAze\\'\n", "pack/sub/out",
                 "@/pack/sub/out: lies in what the scenario installs (@/pack);"}),
    [](const auto &info) { return std::string(info.param.name); });

// An install overwrites a file of the same name on the drive's working copy;
// the scenario's own drive folder keeps its file.
TEST_F(PhoneTest, InstallOverwritesAFileOnTheDrive) {
    const fs::path folder = root / "scenario";
    fs::create_directories(folder / "d0" / "DAze");
    std::ofstream(folder / "d0" / "DAze" / "note.txt") << "on the drive";
    std::ofstream(folder / "note.txt") << "installed";
    const fs::path scenario = folder / "install.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1s\"\nmodules = []\n"
                               "[drives]\n\"0\" = \"d0\"\n[[install]]\nfrom = \"note.txt\"\nto = '0:\\DAze\\note.txt'\n";
    std::ostringstream out, err;
    EXPECT_EQ(RunCommand({scenario.string(), "--out", (root / "out").string(), "--quiet"}, out, err), kExitOk) << err.str();
    EXPECT_EQ(Contents(root / "out" / "drives" / "0" / "DAze" / "note.txt"), "installed");
    EXPECT_EQ(Contents(folder / "d0" / "DAze" / "note.txt"), "on the drive");
}

// What a scenario installs is on the drive from the start: the free space
// the scenario names is what is left beside it, so Quillet shows the same
// screen with a megabyte installed as without it.
TEST_F(PhoneTest, InstalledFilesLeaveTheFreeSpaceTheScenarioNames) {
    const fs::path folder = root / "scenario";
    fs::create_directories(folder);
    std::ofstream(folder / "big.bin") << std::string(1 << 20, 'x');
    const std::string head = "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\"Quillet\"]\n"
                             "[drives]\n\"0\" = { free = 4_999_168 }\n";
    std::ofstream(folder / "plain.toml") << head;
    std::ofstream(folder / "installed.toml") << head << "[[install]]\nfrom = \"big.bin\"\nto = '0:\\big.bin'\n";
    for (const char *name : {"plain", "installed"}) {
        std::ostringstream out, err;
        ASSERT_EQ(RunCommand({(folder / (std::string(name) + ".toml")).string(), "--out", (root / name).string(), "-q"},
                             out, err),
                  kExitOk)
            << err.str();
    }
    EXPECT_EQ(Contents(root / "installed" / "drives" / "0" / "big.bin").size(), size_t{1} << 20);
    const std::string plain = Contents(root / "plain" / "screenshots" / "end.png");
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(Contents(root / "installed" / "screenshots" / "end.png"), plain);
}

// A file installed where the drive has a folder, or into a folder where the
// drive has a file, cannot be put in place: one line with the install's line,
// before the output folder is made.
TEST_F(PhoneTest, InstallCollidingWithTheDriveNamesItsLine) {
    const fs::path folder = root / "scenario";
    fs::create_directories(folder / "d0" / "DAze" / "note.txt");
    std::ofstream(folder / "d0" / "Misc") << "a file where the install wants a folder";
    std::ofstream(folder / "note.txt") << "installed";
    const std::pair<const char *, const char *> cases[] = {
        {"'0:\\DAze\\note.txt'",
         "install of note.txt to 0:\\DAze\\note.txt: 0:\\DAze\\note.txt: a folder is there, not a file"},
        {"'0:\\Misc\\Sub\\'", "install of note.txt to 0:\\Misc\\Sub\\: 0:\\Misc: a file is there, not a folder"},
    };
    for (const auto &[to, fault] : cases) {
        const fs::path scenario = folder / "install.toml";
        std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1s\"\nmodules = []\n"
                                   "[drives]\n\"0\" = \"d0\"\n\n[[install]]\nfrom = \"note.txt\"\nto = "
                                << to << "\n";
        const auto before = Snapshot(folder);
        std::ostringstream out, err;
        EXPECT_EQ(RunCommand({scenario.string(), "--out", (root / "out").string(), "--quiet"}, out, err), kExitBadInput);
        const std::string line = err.str();
        EXPECT_EQ(line.rfind(scenario.string() + ":7: " + fault, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_FALSE(fs::exists(root / "out"));
        EXPECT_EQ(Snapshot(folder), before);
    }
}

}  // namespace
}  // namespace phone::testing
