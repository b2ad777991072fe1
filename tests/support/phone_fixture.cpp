/*
 * Gives every test a phone of its own plus helpers around it: reading a file, building a
 * Prober-only scenario, finding a source line, starting a program in a child process and running
 * scenario files quietly. SetUp makes a temporary root holding drives 0 and 4 and sets the start
 * time in config. phone() builds the Phone from config only on first use, so a test changes
 * config, or keep_draw_log, before it, load or write_settings reach the phone. TearDown checks the
 * phone it leaves, then deletes the root. The module search path is set during static
 * initialisation, before any test runs.
 */
#include "support/phone_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "firmware/display.h"
#include "firmware/timers.h"
#include "run/run.h"
#include "scenario/scenario.h"

namespace phone::testing {

std::string Contents(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    // The empty braces are the end iterator; a file that cannot be opened reads as an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace fs = std::filesystem;

std::string ProberScenario(unsigned test_case, std::string_view duration) {
    std::ostringstream text;
    // Example: test_case 3 and "10m" give duration = "10m" and one timeline event at 0 with values
    // = { case = 3 }.
    text << "start = 2026-12-12T08:00:00\nduration = \"" << duration << "\"\nmodules = [\"Prober\"]\n"
         << "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Prober\"\nvalues = { case = " << test_case << " }\n";
    return text.str();
}

int LineOf(const fs::path &source, const std::string &text) {
    std::ifstream in(source);
    std::string line;
    // Lines count from 1 and the first match wins; with no match the test fails and 0 comes back.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.find(text) != std::string::npos) return number;
    }
    ADD_FAILURE() << source << " has no line with " << text;
    return 0;
}

namespace {

// The test modules are found by name, by the phone run in this process and
// by the phone programs the tests start, as a module author's would be.
const bool kTestModulesOnThePath = setenv("PHONE_MODULES", PHONE_TEST_MODULES_DIR, 1) == 0;

}  // namespace

fs::path TestModuleFile(const std::string &module) { return fs::path(PHONE_TEST_MODULES_DIR) / (module + ".elf"); }

CommandOutcome RunProgram(const fs::path &program, const std::vector<std::string> &args, const fs::path &cwd,
                          const fs::path &io, const std::vector<std::string> &environment) {
    fs::create_directories(io);
    const fs::path out = io / "stdout", err = io / "stderr";
    // argv points into strings, so strings must outlive the exec; both are built before the fork
    // so the child needs no allocation to use them.
    std::vector<std::string> strings = {program.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A writable copy, because putenv takes char * and keeps the pointer rather than the text.
    std::vector<std::string> added = environment;
    const pid_t pid = fork();
    if (pid == 0) {
        for (std::string &entry : added) putenv(entry.data());
        // 126 when cwd cannot be entered, 127 below when execv returns, so either shows up in the
        // outcome's status.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by signal 9 gives 137; the output files are read only after the child has
    // ended.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Contents(out), Contents(err)};
}

int RunQuietly(const fs::path &file, const fs::path &out, std::string *printed) {
    RunOptions options;
    options.out = out;
    options.progress = false;
    options.report_wall_time = false;
    std::ostringstream said;
    // What the run says goes to said, not to this process's output.
    const int status = RunScenario(ReadScenario(file), options, said);
    if (printed) *printed = said.str();
    return status;
}

void RunScenarioFile(const fs::path &file, const fs::path &out) {
    std::string printed;
    // On failure the message carries what the run printed.
    EXPECT_EQ(RunQuietly(file, out, &printed), kExitOk) << printed;
}

namespace {

// A test module's file when there is one by that name, else the built one's.
fs::path ModuleFile(const std::string &module) {
    const fs::path test_module = TestModuleFile(module);
    // A test module of that name wins over the built one.
    return fs::exists(test_module) ? test_module : BuiltModuleFile(module);
}

}  // namespace

void PhoneTest::SetUp() {
    ASSERT_TRUE(kTestModulesOnThePath);
    std::string pattern = (fs::temp_directory_path() / "phone-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place and returns nullptr on failure.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + std::chrono::hours(8);
    for (int number : {0, 4}) {
        // Each drive is writable, 8 MiB, and backed by the folder named by its number under root.
        config.drives[number] = {DriveConfig::Mode::kWritable, root / std::to_string(number), 8 * 1024 * 1024};
        // DAze/etc is where settings_file puts the .bcfg files.
        fs::create_directories(root / std::to_string(number) / "DAze" / "etc");
    }
    config.callback_budget = 5'000'000;
}

void PhoneTest::TearDown() {
    // Checks run only when a phone was made and the test did not mean to fault it.
    if (phone_ && !expect_fault) {
        EXPECT_EQ(phone_->timers().scheduler_lock(), 0) << "a test left the scheduler locked";
        EXPECT_EQ(phone_->files().open_count(), 0u) << "a file was left open";
        // gtest builds the message only on failure, so front() is never taken on an empty list.
        EXPECT_TRUE(events("fault").empty()) << "unexpected fault: " << events("fault").front().text;
    }
    // The phone goes before its drive folders; an error from remove_all is ignored.
    phone_.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

Phone &PhoneTest::phone() {
    if (!phone_) {
        phone_ = std::make_unique<Phone>(config);
        // keep_draw_log is read only here, when the phone is made.
        phone_->display().keep_log(keep_draw_log);
    }
    return *phone_;
}

Module &PhoneTest::load(const std::string &module) { return phone().load(ModuleFile(module)); }

fs::path PhoneTest::drive(int number, const std::string &relative) const {
    return root / std::to_string(number) / relative;
}

fs::path PhoneTest::settings_file(int drive_number, const std::string &module) const {
    return drive(drive_number, "DAze/etc/" + module + ".bcfg");
}

void PhoneTest::write_settings(int drive_number, const std::string &module,
                               const std::vector<std::pair<std::string, uint32_t>> &values) {
    // Starts from the defaults held in the module's ELF, so only the listed items change.
    SettingsBlock block = SettingsBlock::FromElf(ReadElf(ModuleFile(module)));
    for (const auto &[label, value] : values) block.set_value(block.item(label), value);
    fs::create_directories(settings_file(drive_number, module).parent_path());
    block.write(settings_file(drive_number, module));
}

std::vector<Event> PhoneTest::events(std::string_view kind) const {
    // Before any phone exists there are no events.
    return phone_ ? phone_->trace().of_kind(kind) : std::vector<Event>{};
}

std::vector<std::string> PhoneTest::texts(std::initializer_list<std::string_view> kinds, uint64_t from) const {
    std::vector<std::string> out;
    if (!phone_) return out;
    for (const auto &e : phone_->trace().events()) {
        if (e.tick < from) continue;
        for (auto kind : kinds) {
            // Example: tick 120 and text "x" give "120 x"; a kind listed twice adds the event
            // twice.
            if (e.kind == kind) out.push_back(std::to_string(e.tick) + " " + e.text);
        }
    }
    return out;
}

}  // namespace phone::testing
