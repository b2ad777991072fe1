// `phone deploy`: the files a real phone needs, laid out as they go onto its
// drives, and usable as they are: the simulated phone runs the stripped
// modules on the deployed folders as its drives.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "deploy.h"
#include "loader.h"
#include "run.h"
#include "scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Deploy's exit status with everything it wrote to each of its two streams, kept as text so a test
// can compare the exact output.
struct DeployResult {
    int status;
    std::string out, err;
};

class DeployTest : public PhoneTest {
 protected:
    // Runs Deploy with string streams in place of the console, so a test sees both streams whole
    // and can check that one of them stayed empty.
    DeployResult deploy(const fs::path &folder) {
        std::ostringstream out, err;
        const int status = Deploy(folder, out, err);
        return {status, out.str(), err.str()};
    }
};

// The four modules a deployment carries: the first test's "4 modules" and its per-module checks,
// and the second test's scenario module list, all come from this list.
const char *const kModules[] = {"Lumbrado", "Quillet", "Sornevak", "Tessaly"};

TEST_F(DeployTest, LaysOutModulesSettingsAndPromptsByDrive) {
    const fs::path folder = root / "phone";
    const DeployResult result = deploy(folder);
    ASSERT_EQ(result.status, kRunOk) << result.err;
    EXPECT_EQ(result.err, "");
    // The summary line's counts must match exactly: one settings file per module, and the prompt
    // total that the README also states.
    EXPECT_NE(result.out.find("4 modules, 4 settings files, 108 prompts"), std::string::npos) << result.out;

    for (const char *module : kModules) {
        const ElfImage stripped = ReadElf(folder / "elf" / (std::string(module) + ".elf"));
        // A stripped image lists no functions, and it must be smaller than the built module it
        // came from.
        EXPECT_TRUE(stripped.functions.empty()) << module << " keeps its symbols";
        EXPECT_LT(fs::file_size(stripped.path), fs::file_size(BuiltModuleFile(module))) << module;
        // Each module's settings file on drive 4 must equal that module's defaults byte for byte,
        // so the phone finds a file and has no need to make one.
        EXPECT_EQ(SettingsBlock::FromFile(folder / "4/DAze/etc" / (std::string(module) + ".bcfg")).bytes(),
                  SettingsBlock::Defaults(module).bytes())
            << module;
    }
    const fs::path prompts = folder / "0/DAze/sndElfs/Sornevak";
    // Only ten of the 108 prompts are checked, each against its source in the packs folder.
    for (const char *name : {"found", "out", "full", "up", "down", "percent", "temp", "0", "5", "100"}) {
        const fs::path wav = prompts / (std::string(name) + ".wav");
        EXPECT_EQ(Contents(wav), Contents(PacksFolder() / "Sornevak" / wav.filename())) << name;
    }
    EXPECT_EQ(Contents(prompts / "Sornevak.png"), Contents(PacksFolder() / "Sornevak" / "Sornevak.png"));

    const std::string readme = Contents(folder / "README.txt");
    // Each entry is a substring the README must hold: a folder, or a folder and the phone path it
    // maps to.
    for (const char *place : {"elf/", "4/DAze/etc/  ->  4:\\DAze\\etc\\", "0:\\DAze\\etc\\",
                              "0/DAze/sndElfs/Sornevak/  ->  0:\\DAze\\sndElfs\\Sornevak\\", "108 spoken prompts"}) {
        EXPECT_NE(readme.find(place), std::string::npos) << place << " in\n" << readme;
    }
    std::vector<std::string> top;
    for (const auto &entry : fs::directory_iterator(folder)) top.push_back(entry.path().filename().string());
    // Sorted because directory_iterator gives no fixed order; the top level must hold these four
    // entries and nothing else.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"0", "4", "README.txt", "elf"}));
}

// The deployed folders as drives 0 and 4, the stripped modules loaded from
// them: the settings files are found (none is made), the prompts play, and
// the picture is read from where Sornevak looks.
TEST_F(DeployTest, TheDeployedFilesRunOnThePhone) {
    const fs::path folder = root / "phone";
    ASSERT_EQ(deploy(folder).status, kRunOk);
    std::string modules;
    for (const char *module : kModules) {
        // Builds a TOML list of quoted paths to the stripped images; the separator is empty only
        // before the first entry.
        modules += fmt::format("{}\"{}\"", modules.empty() ? "" : ", ", (folder / "elf" / module).string() + ".elf");
    }
    const fs::path file = root / "deployed.toml";
    // The scenario runs two minutes, loads the stripped modules, maps drives 0 and 4 to the
    // deployed folders and plugs the charger in at 30 s. The single-quoted TOML strings are
    // literal, so backslashes in the paths are not read as escapes.
    std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [" << modules << "]\n"
                        << "[drives]\n\"0\" = '" << (folder / "0").string() << "'\n\"4\" = '" << (folder / "4").string()
                        << "'\n[[timeline]]\nat = \"30s\"\nevent = \"charger\"\nstate = \"charging\"\n";
    RunOptions options;
    options.out = root / "out";
    // The timeline is written only to the out folder, and wall time is left out of the report.
    options.print_timeline = false;
    options.report_wall_time = false;
    std::ostringstream printed;
    ASSERT_EQ(RunScenario(ReadScenario(file), options, printed), kRunOk) << printed.str();

    const std::string timeline = Contents(options.out / "timeline.txt");
    // No "created" line: every settings file the modules look for was already on the drive.
    EXPECT_EQ(timeline.find("created"), std::string::npos) << timeline;
    // The prompt is played from its deployed place on drive 0, so the folder layout matches the
    // paths the module uses.
    EXPECT_NE(timeline.find("Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\found.wav, volume 6"), std::string::npos)
        << timeline;
    EXPECT_EQ(timeline.find("failed"), std::string::npos) << timeline;
}

// One refused folder: its name for the test's name, a function that prepares what is at the path,
// and the text that must end the error line.
struct Refusal {
    const char *name;
    void (*prepare)(const fs::path &folder);
    const char *fault;
};
// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

class DeployRefusals : public DeployTest, public ::testing::WithParamInterface<Refusal> {};

// A folder that is there and holds anything, or a file, is refused before
// anything is written: what it holds stays as it was.
TEST_P(DeployRefusals, OneLineAndNothingTouched) {
    const fs::path folder = root / "phone";
    GetParam().prepare(folder);
    // Records keep.txt when the path is a folder, or the file itself otherwise, so the test can
    // check afterwards that Deploy left it as it was.
    const auto before = Contents(fs::is_directory(folder) ? folder / "keep.txt" : folder);
    const DeployResult result = deploy(folder);
    EXPECT_EQ(result.status, kRunBadInput);
    EXPECT_EQ(result.out, "");
    // The whole error is one line: the command, the path, and then the reason.
    EXPECT_EQ(result.err, "phone deploy: " + folder.string() + ": " + GetParam().fault + "\n");
    EXPECT_EQ(Contents(fs::is_directory(folder) ? folder / "keep.txt" : folder), before);
    // No README means no deployment step reached the folder.
    if (fs::is_directory(folder)) EXPECT_FALSE(fs::exists(folder / "README.txt"));
}

// A folder that holds a file, and a plain file standing where the folder should be.
INSTANTIATE_TEST_SUITE_P(
    Folders, DeployRefusals,
    ::testing::Values(
        Refusal{"NotEmpty",
                [](const fs::path &f) {
                    fs::create_directory(f);
                    std::ofstream(f / "keep.txt") << "mine";
                },
                "exists and is not empty: name a new or an empty folder"},
        Refusal{"AFile", [](const fs::path &f) { std::ofstream(f) << "mine"; }, "exists and is not a folder"}),
    [](const auto &info) { return std::string(info.param.name); });

// An existing folder with nothing in it is accepted and filled.
TEST_F(DeployTest, AnEmptyFolderIsUsed) {
    const fs::path folder = root / "phone";
    fs::create_directory(folder);
    EXPECT_EQ(deploy(folder).status, kRunOk);
    EXPECT_TRUE(fs::is_regular_file(folder / "elf" / "Quillet.elf"));
}

// A missing parent is reported with the system's own message, and Deploy does not create the
// parent.
TEST_F(DeployTest, AFolderWithoutItsParentIsOneLine) {
    const fs::path folder = root / "none" / "phone";
    const DeployResult result = deploy(folder);
    EXPECT_EQ(result.status, kRunBadInput);
    EXPECT_EQ(result.err, "phone deploy: " + folder.string() + ": No such file or directory\n");
    // Checks the parent rather than the folder, which proves that no directories were created on
    // the way.
    EXPECT_FALSE(fs::exists(root / "none"));
}

}  // namespace
}  // namespace phone::testing
