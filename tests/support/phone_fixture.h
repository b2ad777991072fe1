// A phone of its own for every test: fresh drive folders in a temporary
// directory, the modules as built, and checks that every test leaves the
// firmware as it should (no scheduler lock held, no file left open).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/devices.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "firmware/timers.h"
#include "phone.h"
#include "settings.h"

namespace phone::testing {

// A file's bytes, or "" when it cannot be read.
std::string Contents(const std::filesystem::path &file);

// The number of the first line of a source file that holds text.
int LineOf(const std::filesystem::path &source, const std::string &text);

// A scenario of Prober alone from 08:00 for duration ("10m"), its "case"
// setting made test_case before its main runs.
std::string ProberScenario(unsigned test_case, std::string_view duration);

// A test module's ELF file (Prober, Painter, ...): built beside the tests,
// never among the modules the phone offers.
std::filesystem::path TestModuleFile(const std::string &module);

// What a command gave, run in the test's own process or as a program of
// its own: its exit code and what it printed on standard output and error.
struct CommandOutcome {
    int status;  // the exit code, or 128 and the signal that ended a program
    std::string out, err;
};

// Starts program with args in folder cwd, as a user would, with the given
// "NAME=VALUE" entries added to its environment and standard input closed,
// and waits for it: its exit code (128 and the signal that ended it) and
// what it printed, kept in files in io.
CommandOutcome RunProgram(const std::filesystem::path &program, const std::vector<std::string> &args,
                          const std::filesystem::path &cwd, const std::filesystem::path &io,
                          const std::vector<std::string> &environment = {});

// Runs a scenario file with its outputs in out, printing nothing; its exit
// code, and what it said in printed when given.
int RunQuietly(const std::filesystem::path &file, const std::filesystem::path &out, std::string *printed = nullptr);
// The same, a test failure with what the run said unless it runs to its end.
void RunScenarioFile(const std::filesystem::path &file, const std::filesystem::path &out);

class PhoneTest : public ::testing::Test {
 protected:
    void SetUp() override;
    void TearDown() override;

    // The phone, made on first use from config (change config before).
    Phone &phone();
    Module &load(const std::string &module);
    Module &load_file(const std::filesystem::path &elf) { return phone().load(elf); }

    // The host file behind a path on a drive, like drive(4, "DAze/etc/x").
    std::filesystem::path drive(int number, const std::string &relative = "") const;
    std::filesystem::path settings_file(int drive_number, const std::string &module) const;
    // Writes a module's settings file with some items changed from defaults.
    void write_settings(int drive_number, const std::string &module,
                        const std::vector<std::pair<std::string, uint32_t>> &values);

    std::vector<Event> events(std::string_view kind) const;
    // "kind: text" of every event of the given kinds after tick from.
    std::vector<std::string> texts(std::initializer_list<std::string_view> kinds, uint64_t from = 0) const;

    PhoneConfig config;
    std::filesystem::path root;
    bool expect_fault = false;  // set by tests that stop the phone on purpose
    // The phone keeps its log of drawing calls (Display::log()): set by the
    // fixtures whose tests read it, before the phone is made.
    bool keep_draw_log = false;

 private:
    std::unique_ptr<Phone> phone_;
};

}  // namespace phone::testing
