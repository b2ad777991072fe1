// A module of the user's own, kept outside the phone's tree, found by path or
// on the module folders (--modules, PHONE_MODULES) and served as the phone's
// four are: settings events by its name, the settings tool, deploy. The
// phone never offers its test modules unless a folder of them is named.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "loader.h"
#include "modules/prober_cases.h"
#include "run/run.h"
#include "settings.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// PHONE_MODULES as a test sets it, put back as the tests' own afterwards.
class ModulesVariable {
 public:
    explicit ModulesVariable(const char *value) : saved_(std::getenv("PHONE_MODULES")) {
        value ? setenv("PHONE_MODULES", value, 1) : unsetenv("PHONE_MODULES");
    }
    ~ModulesVariable() { setenv("PHONE_MODULES", saved_.c_str(), 1); }

 private:
    std::string saved_;
};

class ExternalModules : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        // Horalet: Prober under a name of its own, in a folder of the user's.
        fs::create_directories(root / "mine");
        fs::copy_file(TestModuleFile("Prober"), root / "mine" / "Horalet.elf");
    }

    CommandOutcome phone(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = PhoneMain(args, out, err);
        return {status, out.str(), err.str()};
    }

    // A scenario of 3 s in the test's folder loading modules, with body after.
    fs::path scenario(const std::string &modules, const std::string &body) {
        const fs::path file = root / "s.toml";
        std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"3s\"\nmodules = [" << modules << "]\n" << body;
        return file;
    }

    // The vibration powers a run's trace holds: what Prober reported.
    std::vector<int64_t> marks() {
        std::vector<int64_t> powers;
        std::ifstream trace(root / "out" / "trace.jsonl");
        for (std::string line; std::getline(trace, line);) {
            const auto event = nlohmann::json::parse(line);
            if (event["kind"] == "vibration") powers.push_back(event["power"].get<int64_t>());
        }
        return powers;
    }
};

// Without a folder of test modules the phone offers the four alone; with
// one, its modules are found and suggested like the four.
TEST_F(ExternalModules, NamesAreLookedUpOnTheModuleFoldersOnly) {
    {
        ModulesVariable none(nullptr);
        const CommandOutcome plain = phone({"settings", "labels", "Probr"});
        EXPECT_EQ(plain.status, kExitBadInput);
        EXPECT_EQ(plain.err.substr(0, plain.err.find(';')),
                  "phone settings: no module \"Probr\" (there are Lumbrado, Quillet, Sornevak, Tessaly");
        // Where it looked, and how to add a folder.
        const CommandOutcome nobody = phone({"settings", "labels", "Nobody", "--modules", (root / "mine").string()});
        EXPECT_NE(nobody.err.find("; looked in " + (root / "mine").string() + ", "), std::string::npos) << nobody.err;
        EXPECT_TRUE(nobody.err.ends_with("add a folder of modules with --modules DIR or PHONE_MODULES)\n")) << nobody.err;
        EXPECT_EQ(phone({"settings", "labels", "Horalt", "--modules", (root / "mine").string()}).err,
                  "phone settings: no module \"Horalt\"; did you mean \"Horalet\"?\n");
        const CommandOutcome found = phone({"settings", "labels", "horalet", "--modules", (root / "mine").string()});
        EXPECT_EQ(found.status, kExitOk) << found.err;
        EXPECT_NE(found.out.find("case"), std::string::npos) << found.out;
    }
    {
        ModulesVariable mine((root / "mine").c_str());
        EXPECT_EQ(phone({"settings", "labels", "HORALET"}).status, kExitOk);
        const CommandOutcome missing = phone({"settings", "labels", "Horalet", "--modules", (root / "none").string()});
        EXPECT_EQ(missing.status, kExitBadUsage);
        EXPECT_NE(missing.err.find("none"), std::string::npos) << missing.err;
    }
}

// A module given by path takes settings events by its own name, in any case,
// and one found by name through --modules runs as well.
TEST_F(ExternalModules, SettingsEventsReachAModuleGivenByPathOrFolder) {
    const std::string settings = "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"{}\"\nvalues = {{ case = " +
                                 std::to_string(prober::kAllocateSizes) + " }}\n";
    // Horalet's settings file is Prober.bcfg: the name it was built with.
    // The event edits the file of the module's own name, so it is named
    // Prober here; a module of one name reads that name's file.
    fs::rename(root / "mine" / "Horalet.elf", root / "mine" / "Prober.elf");
    ModulesVariable none(nullptr);
    const fs::path by_path = scenario("\"mine/Prober.elf\"", fmt::format(fmt::runtime(settings), "prober"));
    CommandOutcome run = phone({"run", by_path.string(), "--out", (root / "out").string(), "--quiet"});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(marks(), (std::vector<int64_t>{1, 1, 1, 1}));

    const fs::path by_name = scenario("\"Prober\"", fmt::format(fmt::runtime(settings), "PROBER") +
                                                        "[inject]\nfailing_allocation_sizes = [300]\n");
    run = phone({"run", by_name.string(), "--out", (root / "out").string(), "--quiet"});
    EXPECT_EQ(run.status, kExitBadInput);
    EXPECT_NE(run.err.find("no module \"Prober\""), std::string::npos) << run.err;
    run = phone({"run", by_name.string(), "--out", (root / "out").string(), "--quiet", "--modules", (root / "mine").string()});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(marks(), (std::vector<int64_t>{1, 1, 0, 1}));
}

// A settings event for a module the scenario does not load, or one there is
// not, is refused naming what the scenario loads.
TEST_F(ExternalModules, SettingsEventsForModulesNotLoadedAreRefused) {
    const std::string event = "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"{}\"\nvalues = {{ case = 1 }}\n";
    for (const auto &[name, fault] : std::vector<std::pair<std::string, std::string>>{
             {"Lumbrado", "settings: the scenario loads no module \"Lumbrado\" (it loads Horalet)"},
             {"Horalt", "settings: no module \"Horalt\"; did you mean \"Horalet\"?"},
             {"Nobody", "settings: no module \"Nobody\" (the scenario loads Horalet)"},
         }) {
        const fs::path file = scenario("\"mine/Horalet.elf\"", fmt::format(fmt::runtime(event), name));
        const CommandOutcome run = phone({"run", file.string(), "--out", (root / "out").string(), "--quiet"});
        EXPECT_EQ(run.status, kExitBadInput);
        EXPECT_EQ(run.err, fmt::format("{}:7: {}\n", file.string(), fault)) << name;
    }
}

// deploy --module lays out the user's module stripped, its default settings
// file and the folder its settings name; a module that would take another's
// place is refused with the folder left as it was.
TEST_F(ExternalModules, DeployLaysOutAModuleOfOnesOwn) {
    // Sornevak under another name: its settings name 0:\DAze\sndElfs\Sornevak\.
    fs::create_directories(root / "mine" / "Sornevak");
    fs::copy_file(BuiltModuleFile("Sornevak"), root / "mine" / "Chimer.elf");
    std::ofstream(root / "mine" / "Sornevak" / "chime.wav") << "RIFF";
    const fs::path out = root / "deployed";
    const CommandOutcome deployed = phone({"deploy", out.string(), "--module", (root / "mine" / "Chimer.elf").string(),
                                    "--module", "horalet", "--modules", (root / "mine").string()});
    ASSERT_EQ(deployed.status, kExitOk) << deployed.err;
    EXPECT_EQ(deployed.out, out.string() + ": 6 modules, 6 settings files, 108 prompts and Sornevak.png; README.txt "
                                           "says where each goes\n");
    EXPECT_LT(fs::file_size(out / "elf" / "Chimer.elf"), fs::file_size(root / "mine" / "Chimer.elf"));
    EXPECT_NO_THROW(ReadElf(out / "elf" / "Horalet.elf"));
    const std::vector<uint8_t> defaults = SettingsBlock::FromElf(ReadElf(TestModuleFile("Prober"))).bytes();
    EXPECT_EQ(Contents(out / "4" / "DAze" / "etc" / "Horalet.bcfg"), std::string(defaults.begin(), defaults.end()));
    EXPECT_EQ(Contents(out / "0" / "DAze" / "sndElfs" / "Sornevak" / "chime.wav"), "RIFF");
    const std::string readme = Contents(out / "README.txt");
    EXPECT_NE(readme.find("elf/Chimer.elf\n    Chimer, a module of your own"), std::string::npos) << readme;
    EXPECT_NE(readme.find("0/DAze/sndElfs/Sornevak/  ->  0:\\DAze\\sndElfs\\Sornevak\\"), std::string::npos);

    // A pack file of the same name as one of Sornevak's prompts.
    std::ofstream(root / "mine" / "Sornevak" / "up.wav") << "RIFF";
    const fs::path again = root / "again";
    const CommandOutcome clash = phone({"deploy", again.string(), "--module", (root / "mine" / "Chimer.elf").string()});
    EXPECT_EQ(clash.status, kExitBadInput);
    EXPECT_NE(clash.err.find("up.wav: goes where"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(again));
    const CommandOutcome own = phone({"deploy", again.string(), "--module", BuiltModuleFile("Tessaly").string()});
    EXPECT_EQ(own.err, fmt::format("phone deploy: {}: Tessaly is one of the phone's own modules, deployed already\n",
                                   BuiltModuleFile("Tessaly").string()));
}

}  // namespace
}  // namespace phone::testing
