#include "run/output_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "command_files.h"
#include "host_file.h"
#include "run/run_tools.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// The files every run writes into its output folder, and the folders it
// replaces.
constexpr const char *kRunFiles[] = {"timeline.txt", "audio.wav", "audio.txt", "contact-sheet.png", "report.html",
                                     "day.png"};
constexpr const char *kRunFolders[] = {"drives", "screenshots"};

// The mark also says how far the run got: "running" until it ends, then
// how it ended, so a folder a run left early says so. It lists what the run
// put in the folder (one "output: NAME" line for each entry of the folder
// itself), which the next run into the folder removes first.
void MarkOutput(const fs::path &out, const std::string &state, const std::set<std::string> &outputs) {
    std::ofstream mark(out / kOutputMark);
    mark << "made by phone run\nstate: " << state << '\n';
    for (const std::string &name : outputs) mark << "output: " << name << '\n';
    if (!mark.flush()) {
        throw InputError(fmt::format("{}: cannot be written: {}", (out / kOutputMark).string(), std::strerror(errno)));
    }
}

// What an earlier run's mark lists as its own, and what any run writes
// (a mark written before the list was kept lists nothing). Only names of
// the folder's own entries count: nothing outside it is ever removed.
std::set<std::string> EarlierOutputs(const fs::path &out) {
    std::set<std::string> outputs(std::begin(kRunFiles), std::end(kRunFiles));
    outputs.insert(std::begin(kRunFolders), std::end(kRunFolders));
    outputs.insert("trace.jsonl");
    outputs.insert(kFoldedStacksName);
    std::ifstream mark(out / kOutputMark);
    constexpr std::string_view kPrefix = "output: ";
    for (std::string line; std::getline(mark, line);) {
        if (line.rfind(kPrefix, 0) != 0) continue;
        const std::string name = line.substr(kPrefix.size());
        if (!name.empty() && name != "." && name != ".." && name != kOutputMark && name.find('/') == std::string::npos) {
            outputs.insert(name);
        }
    }
    return outputs;
}

// The folder's entries by name, but for the mark.
std::set<std::string> Entries(const fs::path &out) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(out, ec)) names.insert(entry.path().filename().string());
    names.erase(kOutputMark);
    return names;
}

// Why a folder could not be made where path names one, or nothing: the
// nearest folder that is there must be a folder the run may write in.
std::optional<std::string> CannotMake(const fs::path &path) {
    std::error_code ec;
    fs::path there = fs::absolute(path, ec);
    while (!fs::exists(fs::symlink_status(there, ec)) && there.has_relative_path()) there = there.parent_path();
    if (!fs::is_directory(there, ec)) return fmt::format("{} is a file", there.string());
    if (there != fs::absolute(path, ec) && access(there.c_str(), W_OK | X_OK) != 0) {
        return fmt::format("{}: {}", there.string(), std::strerror(errno));
    }
    return std::nullopt;
}

// The output folder may be new, empty, or one an earlier run made; the
// previous run's outputs are removed only once every option is found good.
void CheckOutputFolder(const Scenario &scenario, const fs::path &out) {
    std::error_code ec;
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) {
            throw InputError(fmt::format("{}: output folder {} is a file", scenario.file.string(), out.string()));
        }
        if (!fs::is_empty(out, ec) && !fs::exists(out / kOutputMark, ec)) {
            throw InputError(fmt::format("{}: output folder {} holds files of something else; not replacing them",
                                         scenario.file.string(), out.string()));
        }
    } else if (const auto fault = CannotMake(out)) {
        throw InputError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), *fault));
    }
}

// The coverage folder is made when the run ends: one that cannot be is
// found now, not after the day has run.
void CheckCoverage(const fs::path &coverage) {
    std::error_code ec;
    if (fs::exists(coverage, ec) && !fs::is_directory(coverage, ec)) {
        throw InputError(fmt::format("--coverage {}: is a file, not a folder", coverage.string()));
    }
    if (const auto fault = CannotMake(coverage)) {
        throw InputError(fmt::format("--coverage {}: cannot be made: {}", coverage.string(), *fault));
    }
}

// The entries of the output folder this run writes, as far as the options
// tell: a trace, summary or coverage folder named inside it among them.
std::set<std::string> PlannedOutputs(const RunOptions &options) {
    std::set<std::string> names(std::begin(kRunFiles), std::end(kRunFiles));
    names.insert(std::begin(kRunFolders), std::end(kRunFolders));
    if (options.profile) names.insert(kFoldedStacksName);
    const fs::path folder = ResolvedPath(options.out);
    const fs::path trace = options.jsonl.empty() ? options.out / "trace.jsonl" : options.jsonl;
    for (const fs::path &path : {trace, options.summary_json, options.coverage}) {
        if (path.empty() || path == "-") continue;
        const fs::path relative = ResolvedPath(path).lexically_relative(folder);
        if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
        names.insert(relative.begin()->string());
    }
    return names;
}

// Empties the output folder of what the previous run put there, leaving
// anything else, and marks it as this run's; returns what was left.
std::set<std::string> PrepareOutput(const Scenario &scenario, const RunOptions &options) {
    const fs::path &out = options.out;
    std::error_code ec;
    if (fs::exists(out / kOutputMark, ec)) {
        for (const std::string &name : EarlierOutputs(out)) fs::remove_all(out / name, ec);
    }
    fs::create_directories(out, ec);
    if (ec) throw InputError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), ec.message()));
    MarkOutput(out, "unfinished: the run is going on, was killed, or could not write its outputs",
               PlannedOutputs(options));
    return Entries(out);
}

// Everything the run reads and writes, checked against each other before
// the output folder is touched: no output may replace what the run reads,
// land in a folder it reads, or take another output's place.
void CheckFiles(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    CommandFiles files;
    // A resumed run checks no expectations, and writes no golden picture.
    ReadScenarioFiles(files, scenario, options.update_golden && !resumed);
    if (resumed) files.read(resumed->file, "the snapshot the run goes on from");
    const fs::path &out = options.out;
    files.write_in(out, "the output folder");
    std::error_code ec;
    if (fs::exists(out / kOutputMark, ec)) {
        for (const std::string &name : EarlierOutputs(out)) files.remove(out / name, "an earlier run's output");
    }
    for (const char *name : kRunFiles) files.write(out / name, fmt::format("the run's {}", name));
    files.write(out / kOutputMark, fmt::format("the run's {}", kOutputMark));
    for (const char *name : kRunFolders) files.replace(out / name, fmt::format("the run's {} folder", name));
    if (options.profile) files.write(out / kFoldedStacksName, fmt::format("the run's {}", kFoldedStacksName));
    for (const Expectation &e : scenario.expectations) {
        if (e.what != Expectation::What::kScreen) continue;
        for (const char *picture : {"actual", "diff"}) {
            const std::string name = fmt::format("screen-{}-{}.png", e.line, picture);
            files.write(out / name, fmt::format("the run's {}", name));
        }
    }
    if (options.jsonl.empty()) {
        files.write(out / "trace.jsonl", "the run's trace.jsonl");
    } else if (options.jsonl != "-") {
        files.write(options.jsonl, "the trace", "--jsonl");
    }
    if (!options.summary_json.empty() && options.summary_json != "-") {
        files.write(options.summary_json, "the summary", "--summary-json");
    }
    if (!options.coverage.empty()) {
        files.write_in(options.coverage, "the coverage folder", "--coverage");
        for (const auto &module : scenario.modules) {
            const std::string name = module.stem().string();
            files.write(options.coverage / (name + ".info"), fmt::format("the coverage of {}", name));
        }
    }
    for (const auto &[time, file] : options.snapshots) {
        files.write(file, fmt::format("the snapshot at {}", time), "--snapshot-at");
    }
    files.check();
}

// Marks what the run made in the folder, whatever the options foresaw: the
// coverage tracefiles when the folder is their folder too.
void MarkMadeOutputs(const RunOptions &options, const std::set<std::string> &kept, const RunEnd &end) {
    std::set<std::string> made = PlannedOutputs(options);
    for (const std::string &name : Entries(options.out)) {
        if (!kept.count(name)) made.insert(name);
    }
    MarkOutput(options.out, EndState(end), made);
}

}  // namespace

void CheckOutputs(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    if (!options.coverage.empty()) CheckCoverage(options.coverage);
    CheckFiles(scenario, options, resumed);
    CheckOutputFolder(scenario, options.out);
}

OutputFolder::OutputFolder(const Scenario &scenario, const RunOptions &options)
    : options_(options), kept_(PrepareOutput(scenario, options)) {}

void OutputFolder::finish(const RunEnd &end) const { MarkMadeOutputs(options_, kept_, end); }

}  // namespace phone
