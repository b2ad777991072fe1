// `phone deploy`: the files a real phone needs, laid out as they go onto its
// drives, and usable as they are: the simulated phone runs the stripped
// modules on the deployed folders as its drives.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "commands/deploy.h"
#include "loader.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under a folder, links not followed: a file's size and a hash
// of its bytes, a link's target, or "folder".
std::map<std::string, std::string> Tree(const fs::path &folder) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const std::string bytes = entry.is_regular_file() ? Contents(entry.path()) : "";
        const std::string what = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                 : entry.is_regular_file()
                                     ? fmt::format("{} bytes, {:016x}", bytes.size(), std::hash<std::string>{}(bytes))
                                     : "folder";
        tree[entry.path().lexically_relative(folder).string()] = what;
    }
    return tree;
}

mode_t Mode(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

mode_t NewFolderMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0777 & ~mask;
}

class DeployTest : public PhoneTest {
 protected:
    CommandOutcome deploy(const fs::path &folder) {
        std::ostringstream out, err;
        const int status = Deploy(folder, {}, out, err);
        return {status, out.str(), err.str()};
    }

    // The program started as a user starts it, in folder cwd; returns its
    // process id, its output going to root/io.
    pid_t start_deploy(const fs::path &cwd, const std::string &folder) {
        fs::create_directories(root / "io");
        std::vector<std::string> args = {PHONE_BINARY, "deploy", folder};
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const fs::path out = root / "io" / "stdout", err = root / "io" / "stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            execv(PHONE_BINARY, argv.data());
            _exit(127);
        }
        return pid;
    }
    CommandOutcome run_deploy(const fs::path &cwd, const std::string &folder) {
        int status = 0;
        waitpid(start_deploy(cwd, folder), &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Contents(root / "io" / "stdout"),
                Contents(root / "io" / "stderr")};
    }

    // What a deploy lays out, from a folder of its own.
    std::map<std::string, std::string> reference() {
        const fs::path folder = root / "reference";
        if (!fs::exists(folder)) EXPECT_EQ(deploy(folder).status, kExitOk);
        return Tree(folder);
    }

    // The entries of root a deploy left beside its folder while it built it.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(root)) {
            if (entry.path().filename().string().find(".deploy-") != std::string::npos) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }
};

const char *const kModules[] = {"Lumbrado", "Quillet", "Sornevak", "Tessaly"};

TEST_F(DeployTest, LaysOutModulesSettingsAndPromptsByDrive) {
    const fs::path folder = root / "phone";
    const CommandOutcome result = deploy(folder);
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("4 modules, 4 settings files, 108 prompts"), std::string::npos) << result.out;

    for (const char *module : kModules) {
        const ElfImage stripped = ReadElf(folder / "elf" / (std::string(module) + ".elf"));
        EXPECT_TRUE(stripped.functions.empty()) << module << " keeps its symbols";
        EXPECT_LT(fs::file_size(stripped.path), fs::file_size(BuiltModuleFile(module))) << module;
        EXPECT_EQ(SettingsBlock::FromFile(folder / "4/DAze/etc" / (std::string(module) + ".bcfg")).bytes(),
                  SettingsBlock::Defaults(module).bytes())
            << module;
    }
    const fs::path prompts = folder / "0/DAze/sndElfs/Sornevak";
    for (const char *name : {"found", "out", "full", "up", "down", "percent", "temp", "0", "5", "100"}) {
        const fs::path wav = prompts / (std::string(name) + ".wav");
        EXPECT_EQ(Contents(wav), Contents(PacksFolder() / "Sornevak" / wav.filename())) << name;
    }
    EXPECT_EQ(Contents(prompts / "Sornevak.png"), Contents(PacksFolder() / "Sornevak" / "Sornevak.png"));

    const std::string readme = Contents(folder / "README.txt");
    for (const char *place : {"elf/", "4/DAze/etc/  ->  4:\\DAze\\etc\\", "0:\\DAze\\etc\\",
                              "0/DAze/sndElfs/Sornevak/  ->  0:\\DAze\\sndElfs\\Sornevak\\", "108 spoken prompts"}) {
        EXPECT_NE(readme.find(place), std::string::npos) << place << " in\n" << readme;
    }
    std::vector<std::string> top;
    for (const auto &entry : fs::directory_iterator(folder)) top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"0", "4", "README.txt", "elf"}));
}

// The deployed folders as drives 0 and 4, the stripped modules loaded from
// them: the settings files are found (none is made), the prompts play, and
// the picture is read from where Sornevak looks.
TEST_F(DeployTest, TheDeployedFilesRunOnThePhone) {
    const fs::path folder = root / "phone";
    ASSERT_EQ(deploy(folder).status, kExitOk);
    std::string modules;
    for (const char *module : kModules) {
        modules += fmt::format("{}\"{}\"", modules.empty() ? "" : ", ", (folder / "elf" / module).string() + ".elf");
    }
    const fs::path file = root / "deployed.toml";
    std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [" << modules << "]\n"
                        << "[drives]\n\"0\" = '" << (folder / "0").string() << "'\n\"4\" = '" << (folder / "4").string()
                        << "'\n[[timeline]]\nat = \"30s\"\nevent = \"charger\"\nstate = \"charging\"\n";
    RunOptions options;
    options.out = root / "out";
    options.print_timeline = false;
    options.report_wall_time = false;
    std::ostringstream printed;
    ASSERT_EQ(RunScenario(ReadScenario(file), options, printed), kExitOk) << printed.str();

    const std::string timeline = Contents(options.out / "timeline.txt");
    EXPECT_EQ(timeline.find("created"), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\found.wav, volume 6"), std::string::npos)
        << timeline;
    EXPECT_EQ(timeline.find("failed"), std::string::npos) << timeline;
}

struct Refusal {
    const char *name;
    void (*prepare)(const fs::path &folder);
    const char *fault;
};
void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

class DeployRefusals : public DeployTest, public ::testing::WithParamInterface<Refusal> {};

// A folder that is there and holds anything, a file, or a link that leads
// nowhere is refused before anything is written: everything beside the
// deploy's folder and in it stays as it was, the user's link among it.
TEST_P(DeployRefusals, OneLineAndNothingTouched) {
    const fs::path folder = root / "phone";
    GetParam().prepare(folder);
    const auto before = Tree(root);
    const CommandOutcome result = deploy(folder);
    EXPECT_EQ(result.status, kExitBadInput);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "phone deploy: " + folder.string() + ": " + GetParam().fault + "\n");
    EXPECT_EQ(Tree(root), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DeployRefusals,
    ::testing::Values(
        Refusal{"NotEmpty",
                [](const fs::path &f) {
                    fs::create_directory(f);
                    std::ofstream(f / "keep.txt") << "mine";
                },
                "exists and is not empty: name a new or an empty folder"},
        Refusal{"AFile", [](const fs::path &f) { std::ofstream(f) << "mine"; }, "exists and is not a folder"},
        Refusal{"ALinkToNothing", [](const fs::path &f) { fs::create_symlink("card", f); },
                "is a link to card, which is not there: name a new or an empty folder"}),
    [](const auto &info) { return std::string(info.param.name); });

// Where the layout lands for each way of naming a new or an empty folder:
// in it, which keeps its own permissions (a new one has those the umask
// gives), and nothing is left beside it.
struct Place {
    const char *name;
    void (*prepare)(const fs::path &root);
    const char *cwd;       // where the user stands, in root
    const char *argument;  // what they name
    const char *lands;     // the folder filled, in root
    mode_t mode;           // its permissions; 0: a new folder's
};
void PrintTo(const Place &c, std::ostream *out) { *out << c.name; }

class DeployPlaces : public DeployTest, public ::testing::WithParamInterface<Place> {};

TEST_P(DeployPlaces, TheLayoutLandsInTheFolderNamed) {
    const Place &c = GetParam();
    const auto expected = reference();
    c.prepare(root);
    // A shell standing in the folder sees the files there: the folder it
    // stands in is the one filled.
    const int held = open((root / c.cwd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const CommandOutcome result = run_deploy(root / c.cwd, c.argument);
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Tree(root / c.lands), expected);
    EXPECT_EQ(Mode(root / c.lands), c.mode ? c.mode : NewFolderMode());
    if (std::string(c.cwd) != "") EXPECT_EQ(faccessat(held, "elf/Quillet.elf", R_OK, 0), 0);
    close(held);
    if (std::string(c.argument) == "link") EXPECT_TRUE(fs::is_symlink(root / "link")) << "the link is gone";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DeployPlaces,
    ::testing::Values(
        Place{"ANewFolder", [](const fs::path &) {}, "", "phone", "phone", 0},
        Place{"ANewFolderWithASlash", [](const fs::path &) {}, "", "phone/", "phone", 0},
        Place{"AnEmptyFolder", [](const fs::path &r) { fs::create_directory(r / "phone"); fs::permissions(r / "phone", fs::perms(0750)); },
              "", "phone", "phone", 0750},
        Place{"ALinkToAnEmptyFolder",
              [](const fs::path &r) {
                  fs::create_directory(r / "card");
                  fs::create_symlink("card", r / "link");
              },
              "", "link", "card", NewFolderMode()},
        Place{"TheFolderTheUserIsIn",
              [](const fs::path &r) {
                  fs::create_directory(r / "phone");
                  fs::permissions(r / "phone", fs::perms(0700));
              },
              "phone", ".", "phone", 0700}),
    [](const auto &info) { return std::string(info.param.name); });

// Killed while it copies, the deploy leaves its folder as it was, absent
// or empty, never half filled, so a second deploy into it works.
TEST_F(DeployTest, AKilledDeployLeavesNoHalfFolder) {
    const auto expected = reference();
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "an empty folder" : "a new folder");
        const fs::path folder = root / (made_before ? "empty" : "new");
        if (made_before) fs::create_directory(folder);
        const std::vector<std::string> known = {"0", "4", "io", "reference", "new", "empty"};
        const pid_t pid = start_deploy(root, folder.string());
        // Killed as soon as it has written anything.
        int status = 0;
        bool killed = false;
        while (!killed && waitpid(pid, &status, WNOHANG) == 0) {
            std::error_code ec;
            for (const auto &entry : fs::directory_iterator(root, ec)) {
                const std::string name = entry.path().filename().string();
                const bool theirs = std::find(known.begin(), known.end(), name) != known.end() && name != folder.filename();
                if (!theirs && !fs::is_empty(entry.path(), ec)) {
                    killed = kill(pid, SIGKILL) == 0;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (killed) waitpid(pid, &status, 0);
        if (!fs::exists(folder) || fs::is_empty(folder)) {
            const CommandOutcome again = deploy(folder);
            EXPECT_EQ(again.status, kExitOk) << again.err;
        }
        EXPECT_EQ(Tree(folder), expected) << "a half filled folder";
    }
}

// A small memory file system mounted for a test, and unmounted after it.
class SmallDisk {
 public:
    SmallDisk(const fs::path &where, const std::string &size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

 private:
    fs::path where_;
    bool mounted_ = false;
    std::string error_;
};

struct FullDisk {
    const char *name;
    const char *folder;  // in root; the disk is mounted on root/card
};
void PrintTo(const FullDisk &c, std::ostream *out) { *out << c.name; }

class DeployOntoAFullDisk : public DeployTest, public ::testing::WithParamInterface<FullDisk> {};

// The disk fills part way through the prompts: the error names the place in
// the deploy folder that could not be written, and the disk is left as it
// was, empty.
TEST_P(DeployOntoAFullDisk, NamesThePlaceAndLeavesTheDiskEmpty) {
    const SmallDisk disk(root / "card", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "a full disk needs a small file system mounted, and mounting fails: " << disk.error();
    const fs::path folder = root / GetParam().folder;
    const CommandOutcome result = deploy(folder);
    EXPECT_EQ(result.status, kExitBadInput);
    EXPECT_EQ(result.out, "");
    const std::regex line("phone deploy: " + folder.string() +
                          "/0/DAze/sndElfs/Sornevak/[a-z0-9]+\\.wav: cannot be written: No space left on device\n");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
    EXPECT_EQ(Tree(root / "card"), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Folders, DeployOntoAFullDisk,
                         ::testing::Values(FullDisk{"ANewFolderOnIt", "card/phone"}, FullDisk{"TheDiskItself", "card"}),
                         [](const auto &info) { return std::string(info.param.name); });

// An empty memory card mounted on the host takes the deploy straight onto
// it, and stays the card.
TEST_F(DeployTest, AnEmptyDiskItselfIsFilled) {
    const auto expected = reference();
    const SmallDisk disk(root / "card", "16m");
    if (!disk.mounted()) GTEST_SKIP() << "a disk of its own needs a file system mounted, and mounting fails: " << disk.error();
    struct stat card {};
    ASSERT_EQ(::stat((root / "card").c_str(), &card), 0);
    const CommandOutcome result = deploy(root / "card");
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(Tree(root / "card"), expected);
    struct stat after {};
    ASSERT_EQ(::stat((root / "card").c_str(), &after), 0);
    EXPECT_EQ(after.st_dev, card.st_dev);
}

TEST_F(DeployTest, AFolderWithoutItsParentIsOneLine) {
    const fs::path folder = root / "none" / "phone";
    const CommandOutcome result = deploy(folder);
    EXPECT_EQ(result.status, kExitBadInput);
    EXPECT_EQ(result.err, "phone deploy: " + folder.string() + ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(root / "none"));
}

}  // namespace
}  // namespace phone::testing
