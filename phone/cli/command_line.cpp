/*
 * Builds the phone command's parser with CLI11 and runs the one subcommand the user chose. Each
 * subcommand's parse callback stores a closure in a shared Action. PhoneMain calls that closure
 * only after parsing succeeds and the module folders are set, so option values reach the work
 * through the variables the options were bound to. Before parsing, a word where a command belongs
 * is checked against the known names, so a typo gets one line with a suggestion. RunCommand and
 * RunSettingsTool reach the same parser by putting a subcommand's name in front of their
 * arguments.
 */
#include "command_line.h"

#include <algorithm>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands/bench.h"
#include "commands/deploy.h"
#include "commands/new_module.h"
#include "commands/report_command.h"
#include "commands/settings_tool.h"
#include "commands/test_command.h"
#include "names.h"
#include "report/trace_file.h"
#include "run/run.h"

namespace phone {

namespace {

// "phone settings set": the subcommands the parser went into.
std::string CommandPath(const CLI::App &app) {
    std::string path = app.get_name();
    for (const CLI::App *at = &app;;) {
        const auto chosen = at->get_subcommands();
        if (chosen.empty()) return path;
        // Only the first chosen subcommand is followed at each level, and the walk ends at the
        // first level where none was chosen.
        at = chosen.front();
        path += " " + at->get_name();
    }
}

void AddBenchCommand(CLI::App &app, Action &action) {
    CLI::App *bench = app.add_subcommand("bench", "Print figures from the phone's instruction counter and its speed");
    // The value lives in a shared_ptr because the option writes into it during parsing, and the
    // action closure reads it after this function has returned.
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> choices = BenchmarkNames();
    choices.push_back("all");
    bench->add_option("NAME", *names, fmt::format("benchmarks to run: {} (all when none)", ListNames(choices)))
        ->transform(OneOf(choices));
    bench->callback([names, &action] {
        action = [names](std::ostream &out, std::ostream &err) {
            std::vector<std::string> chosen = *names;
            // No name means every benchmark, through the "all" entry that RunBenchmark matches
            // against each one.
            if (chosen.empty()) chosen.push_back("all");
            try {
                for (const auto &name : chosen) RunBenchmark(name, out);
            } catch (const std::exception &error) {
                err << "phone bench: " << error.what() << '\n';
                return kExitBadInput;
            }
            return kExitOk;
        };
    });
}

void AddDeployCommand(CLI::App &app, Action &action) {
    CLI::App *deploy = app.add_subcommand("deploy", "Lay out the files that go onto a real phone's drives in a new or empty folder");
    auto folder = std::make_shared<std::string>();
    auto modules = std::make_shared<std::vector<std::string>>();
    deploy->add_option("DIR", *folder, "the folder (made when missing; it must be empty)")->required()->type_name("");
    deploy->add_option("--module", *modules,
                       "a module of your own, by its ELF file or its name on the module folders, laid out with its "
                       "default settings file and its pack folder (repeatable)")
        ->type_name("FILE");
    deploy->callback([folder, modules, &action] {
        action = [folder, modules](std::ostream &out, std::ostream &err) {
            std::vector<std::filesystem::path> files;
            for (const auto &module : *modules) {
                // A value ending in ".elf" or holding a slash is taken as a file path as it
                // stands. Any other value is a module name looked up through FindModule, so
                // "Tessaly" is searched for while "./Tessaly" is not.
                if (module.ends_with(".elf") || module.find('/') != std::string::npos) {
                    files.emplace_back(module);
                } else if (const auto found = FindModule(module)) {
                    files.push_back(*found);
                } else {
                    // One unknown name returns before Deploy is called, so nothing is laid out.
                    err << fmt::format("phone deploy: {}\n", UnknownModule(module));
                    return kExitBadInput;
                }
            }
            return Deploy(*folder, files, out, err);
        };
    });
}

void AddReportCommand(CLI::App &app, Action &action) {
    CLI::App *report = app.add_subcommand("report", "Make a run's report.html and day.png again from its trace file alone");
    auto trace = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    report->add_option("TRACE", *trace, "the trace a run wrote (its trace.jsonl)")->required()->type_name("");
    report->add_option("OUT", *out, "the folder for report.html and day.png (the trace's folder when none)")->type_name("");
    report->callback([trace, out, &action] {
        action = [trace, out](std::ostream &, std::ostream &err) { return Report(*trace, *out, err); };
    });
}

}  // namespace


int PhoneMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    CLI::App app("The simulated phone: runs scenarios with the modules, benchmarks them, and reads and writes their "
                 "settings files.\n\nExit codes: 0 done, 1 bad input, 2 bad usage, 3 a module faulted, 4 an expectation failed.",
                 "phone");
    app.set_version_flag("--version", "phone " PHONE_VERSION);
    app.require_subcommand(1);

    Action action;
    RunOptions run_options;
    CLI::App *run = app.add_subcommand("run", "Run a scenario (the built-in day when none is named)");
    AddRunOptions(*run, run_options);
    // The closure holds run_options by reference, which stays valid because the action runs before
    // PhoneMain returns.
    run->callback([&] { action = [&](std::ostream &o, std::ostream &e) { return Run(run_options, o, e); }; });
    AddBenchCommand(app, action);
    AddSettingsCommands(app, action);
    AddDeployCommand(app, action);
    AddReportCommand(app, action);
    AddNewCommand(app, action);
    AddTestCommand(app, action);

    // The commands that look modules up by name take the folders to look in.
    std::vector<std::string> module_folders;
    // Every listed command gets its own --modules option bound to the one module_folders vector.
    // get_subcommand finds these commands only because the Add calls above have already made them.
    for (CLI::App *sub : {run, app.get_subcommand("deploy"), app.get_subcommand("settings")->get_subcommand("defaults"),
                          app.get_subcommand("settings")->get_subcommand("check"),
                          app.get_subcommand("settings")->get_subcommand("labels")}) {
        sub->add_option("--modules", module_folders,
                        "a folder of modules to find by name, before those of PHONE_MODULES and the built ones "
                        "(repeatable)")
            ->check(CLI::ExistingDirectory)
            ->type_name("DIR");
    }

    // A word where a command goes that names none is one line, not the
    // whole usage.
    auto unknown = [&](const std::string &path, size_t at, const std::vector<std::string> &commands) {
        // An option or a missing word is left to the parser; only a bare word at that position
        // that is not a command name is reported here. For example, "phone rnu" prints one "phone:
        // no command" line with the list and Suggestion's hint.
        if (args.size() <= at || args[at].starts_with('-')) return false;
        if (std::find(commands.begin(), commands.end(), args[at]) != commands.end()) return false;
        err << fmt::format("{}: no command \"{}\" ({}){}\n", path, args[at], ListNames(commands),
                           Suggestion(args[at], commands));
        return true;
    };
    if (unknown("phone", 0, {"run", "bench", "settings", "deploy", "report", "new", "test"})) return kExitBadUsage;
    // The second word is checked only under settings, because that is the only command whose
    // subcommands are listed here.
    if (!args.empty() && args[0] == "settings" && unknown("phone settings", 1, {"show", "set", "defaults", "check", "labels"})) {
        return kExitBadUsage;
    }
    // CLI11's vector form of parse takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &error) {
        // Help and version arrive as parse errors with exit code 0, and app.exit prints them.
        if (error.get_exit_code() == 0) return app.exit(error, out, err);  // --help, --version
        // A command without its subcommand: what it takes.
        if (dynamic_cast<const CLI::RequiredError *>(&error) && args.size() <= 1) {
            const CLI::App *at = &app;
            if (!app.get_subcommands().empty()) at = app.get_subcommands().front();
            if (at->get_require_subcommand_min() > 0) {
                err << at->help();
                return kExitBadUsage;
            }
        }
        // CommandPath names the deepest subcommand reached, so the error line reads like "phone
        // settings set: ...".
        err << fmt::format("{}: {}\n", CommandPath(app), error.what());
        return kExitBadUsage;
    }
    // Set after parsing and before the action, so lookups by name inside the action search the
    // folders given with --modules.
    SetModuleFolders({module_folders.begin(), module_folders.end()});
    return action(out, err);
}

int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Prepending "run" sends the arguments through the full parser, so RunCommand({"day.toml"})
    // behaves as "phone run day.toml", including its errors and help.
    std::vector<std::string> command = {"run"};
    command.insert(command.end(), args.begin(), args.end());
    return PhoneMain(command, out, err);
}

int RunSettingsTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // With "settings" in front, PhoneMain's check of the second word applies, so an unknown
    // settings command gets the one-line message.
    std::vector<std::string> command = {"settings"};
    command.insert(command.end(), args.begin(), args.end());
    return PhoneMain(command, out, err);
}

}  // namespace phone
