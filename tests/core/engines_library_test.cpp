// The CPU engines as a library of their own: a command that runs no module
// never loads it, nor the recompiler's code generator it brings; a run
// loads it from beside the program; and a program without a good one
// refuses its runs with one line, its other commands working as before.
#include <fstream>

#include "data_folder.h"
#include "loader.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

class EnginesLibrary : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        // By its file, so a copy of the program finds it too.
        std::ofstream(root / "ok.toml") << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\""
                                        << BuiltModuleFile("Lumbrado").string() << "\"]\n";
    }
};

// One row per command: whether it runs module code, and so loads the
// engines.
struct Command {
    const char *name;
    std::vector<std::string> args;
    bool runs_modules;
};

class EnginesLoadedBy : public EnginesLibrary, public ::testing::WithParamInterface<Command> {};

TEST_P(EnginesLoadedBy, OnlyCommandsThatRunModules) {
    const Command &c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string &arg : args) {
        if (arg == "SETTINGS") arg = (DataFolder() / "settings" / "Quillet.bcfg").string();
    }
    // The dynamic linker names every library it loads.
    const CommandOutcome got = RunProgram(PHONE_BINARY, args, root, root / "io", {"LD_DEBUG=libs"});
    EXPECT_EQ(got.status, kExitOk) << got.err;
    EXPECT_EQ(got.err.find(CpuEnginesFile().string()) != std::string::npos, c.runs_modules) << got.err;
    EXPECT_EQ(got.err.find("libLLVM") != std::string::npos, c.runs_modules);
    EXPECT_EQ(got.err.find("libunicorn") != std::string::npos, c.runs_modules);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EnginesLoadedBy,
    ::testing::Values(Command{"Version", {"--version"}, false},
                      Command{"SettingsShow", {"settings", "show", "SETTINGS"}, false},
                      Command{"New", {"new", "Gadget"}, false},
                      Command{"Deploy", {"deploy", "onto-phone"}, false},
                      Command{"Run", {"run", "ok.toml", "--quiet"}, true}),
    [](const auto &info) { return info.param.name; });

// What lies where a copy of the program looks for the engines, and the
// line its run is refused with (LIB standing for the library's path).
struct BadEngines {
    const char *name;
    const char *contents;  // nullptr: nothing there; "LIBRARY": another shared library
    const char *line;
};

class WithoutGoodEngines : public EnginesLibrary, public ::testing::WithParamInterface<BadEngines> {};

TEST_P(WithoutGoodEngines, ARunIsRefusedWithOneLine) {
    const BadEngines &c = GetParam();
    const fs::path program = root / "prefix" / "bin" / "phone";
    const fs::path library = root / "prefix" / "lib" / "phone" / "phone-engines.so";
    fs::create_directories(program.parent_path());
    fs::copy_file(PHONE_BINARY, program);
    if (c.contents) {
        fs::create_directories(library.parent_path());
        if (std::string_view(c.contents) == "LIBRARY") {
            fs::copy_file("/lib/x86_64-linux-gnu/libutil.so.1", library);
        } else {
            std::ofstream(library) << c.contents;
        }
    }
    std::string line = c.line;
    line.replace(line.find("LIB"), 3, library.string());
    const CommandOutcome got = RunProgram(program, {"run", "ok.toml", "--out", "out"}, root, root / "io");
    EXPECT_EQ(got.status, kExitBadInput);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, line + "\n");
    // Refused before its output folder was made.
    EXPECT_FALSE(fs::exists(root / "out"));
    // What needs no engine works without one.
    EXPECT_EQ(RunProgram(program, {"--version"}, root, root / "io").status, kExitOk);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, WithoutGoodEngines,
    ::testing::Values(
        BadEngines{"Missing", nullptr,
                   "the CPU engines cannot be loaded: LIB: cannot open shared object file: No such file or directory"},
        BadEngines{"NotALibrary", "not a library\n", "the CPU engines cannot be loaded: LIB: file too short"},
        BadEngines{"AnotherLibrary", "LIBRARY", "LIB: not the phone's CPU engines (no phone_make_cpu)"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace phone::testing
