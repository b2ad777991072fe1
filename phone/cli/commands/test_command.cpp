#include "commands/test_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command_files.h"
#include "loader.h"
#include "report/trace_file.h"
#include "run/expectation_check.h"
#include "run/output_folder.h"
#include "run/run.h"
#include "run/stop_signals.h"
#include "text.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Whether a .toml file found in a folder is a test: a TOML table with an
// "expect" list, or a file that means to be one and is broken (its run then
// says why).
bool HasExpectations(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    try {
        return toml::parse(text, file.string()).contains("expect");
    } catch (const toml::parse_error &) {
        return text.find("[[expect]]") != std::string::npos;
    }
}

void FindIn(const fs::path &folder, const fs::path &out, std::vector<fs::path> &found) {
    std::error_code ec;
    const fs::path skipped = fs::weakly_canonical(out, ec);
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) {
            if (fs::exists(it->path() / kOutputMark, ec) || fs::weakly_canonical(it->path(), ec) == skipped) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->path().extension() == ".toml" && it->is_regular_file(ec) && HasExpectations(it->path())) {
            found.push_back(it->path());
        }
    }
}

// How one scenario's run came out.
struct Result {
    enum class State { kPassed, kFailed, kFaulted, kError };
    State state = State::kError;
    int expectations = 0;
    std::vector<std::string> lines;  // failures, a fault, an error; golden pictures written
    double seconds = 0;
};

struct Job {
    fs::path file;
    Scenario scenario;
    fs::path out;  // the run's output folder
    fs::path log;  // what the run printed
    std::chrono::steady_clock::time_point started;
    Result result;
};

// The folder the scenarios lie in, the deepest that holds them all.
fs::path CommonRoot(const std::vector<fs::path> &files) {
    std::optional<fs::path> root;
    for (const fs::path &file : files) {
        const fs::path folder = fs::absolute(file).lexically_normal().parent_path();
        if (!root) {
            root = folder;
            continue;
        }
        fs::path common;
        for (auto a = root->begin(), b = folder.begin(); a != root->end() && b != folder.end() && *a == *b; ++a, ++b) {
            common /= *a;
        }
        root = common;
    }
    return root.value_or(fs::path("."));
}

// The scenario's folder under --out: its path from the folder all the
// scenarios lie in, without ".toml", so scenarios that share a name in
// different folders each have their own.
fs::path RunFolder(const fs::path &out, const fs::path &root, const fs::path &file) {
    return out / ScenarioPath(root, file).replace_extension();
}

// The line the run said last, which says what went wrong.
std::string LastLine(const std::string &said) {
    std::istringstream in(said);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last.empty() ? "the run said nothing" : last;
}

// The result from the run's exit code, what it said and its trace.
Result Judge(const Job &job, int code, const std::string &said) {
    Result result;
    if (code != kExitOk && code != kExitExpectationFailed && code != kExitModuleFault) {
        result.lines.push_back(code > kExitStoppedBySignal
                                   ? fmt::format("the run was ended by signal {}", code - kExitStoppedBySignal)
                                   : LastLine(said));
        return result;
    }
    std::vector<std::string> failures, notes;
    std::string fault;
    try {
        ReadTrace(job.out / "trace.jsonl", [&](const Clock &, const Event &event) {
            if (event.kind == "fault") fault = event.text;
            if (event.kind != "expect") return;
            const ExpectOutcome outcome = OutcomeOf(event);
            ++result.expectations;
            if (!outcome.passed) failures.push_back(FailureLine(job.file.string(), outcome));
            if (outcome.passed && outcome.outcome.find("golden picture") != std::string::npos) {
                notes.push_back(fmt::format("{}:{}: {}", job.file.string(), outcome.line, outcome.outcome));
            }
        });
    } catch (const TraceFileError &error) {
        result.lines.push_back(error.what());
        return result;
    }
    const bool faulted = code == kExitModuleFault && !job.scenario.faults_allowed;
    result.state = faulted ? Result::State::kFaulted
                   : failures.empty() ? Result::State::kPassed
                                      : Result::State::kFailed;
    if (faulted) result.lines.push_back(fault);
    result.lines.insert(result.lines.end(), failures.begin(), failures.end());
    result.lines.insert(result.lines.end(), notes.begin(), notes.end());
    return result;
}

std::string ResultLine(const Job &job) {
    const Result &r = job.result;
    const std::string file = job.file.string();
    switch (r.state) {
        case Result::State::kPassed:
            return fmt::format("passed   {}: {} expectation{}", file, r.expectations, r.expectations == 1 ? "" : "s");
        case Result::State::kFailed: {
            const auto failed = static_cast<int>(std::count_if(r.lines.begin(), r.lines.end(), [&](const std::string &line) {
                return line.find(": expected ") != std::string::npos;
            }));
            return fmt::format("FAILED   {}: {} of {} expectations failed", file, failed, r.expectations);
        }
        case Result::State::kFaulted: return fmt::format("FAULTED  {}: a module faulted", file);
        case Result::State::kError: return fmt::format("ERROR    {}: the run did not finish", file);
    }
    return {};
}

void WriteJunit(const fs::path &file, const std::vector<Job> &jobs, double seconds) {
    size_t failures = 0, errors = 0;
    for (const Job &job : jobs) {
        failures += job.result.state == Result::State::kFailed || job.result.state == Result::State::kFaulted;
        errors += job.result.state == Result::State::kError;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string counts = fmt::format(R"(tests="{}" failures="{}" errors="{}" time="{:.3f}")", jobs.size(),
                                           failures, errors, seconds);
    xml += fmt::format("<testsuites name=\"phone test\" {}>\n", counts);
    xml += fmt::format("  <testsuite name=\"phone test\" {}>\n", counts);
    for (const Job &job : jobs) {
        const Result &r = job.result;
        xml += fmt::format("    <testcase name=\"{}\" classname=\"phone test\" time=\"{:.3f}\"", MarkupText(job.file.string()),
                           r.seconds);
        if (r.state == Result::State::kPassed) {
            xml += "/>\n";
            continue;
        }
        std::string body;
        for (const std::string &line : r.lines) body += MarkupText(line) + "\n";
        const char *element = r.state == Result::State::kError ? "error" : "failure";
        const char *type = r.state == Result::State::kFaulted ? "fault" : r.state == Result::State::kError ? "error" : "expectation";
        xml += fmt::format(">\n      <{} message=\"{}\" type=\"{}\">{}</{}>\n    </testcase>\n", element,
                           MarkupText(r.lines.empty() ? ResultLine(job) : r.lines.front()), type, body, element);
    }
    xml += "  </testsuite>\n</testsuites>\n";
    std::ofstream out(file, std::ios::binary);
    out << xml;
    if (!out.flush()) throw InputError(fmt::format("{}: cannot be written", file.string()));
}

// Every run's outputs, the logs and the JUnit file are checked against
// every scenario's inputs and each other before any run starts: a file
// named twice, or one the runs read, is one line and no run.
void CheckFiles(const TestOptions &options, const std::vector<Job> &jobs) {
    CommandFiles files;
    files.write_in(options.out, "the tests' output folder");
    for (const Job &job : jobs) {
        ReadScenarioFiles(files, job.scenario, options.update_golden);
        files.replace(job.out, fmt::format("the outputs of {}", job.file.string()));
        files.write(job.log, fmt::format("the log of {}", job.file.string()));
    }
    if (!options.junit.empty()) files.write(options.junit, "the JUnit XML", "--junit");
    files.check();
}

std::vector<Job> ReadJobs(const TestOptions &options, const std::vector<fs::path> &files, const fs::path &root) {
    std::vector<Job> jobs;
    for (const fs::path &file : files) {
        Job job;
        job.file = file;
        job.scenario = ReadScenario(file);
        CheckGoldens(job.scenario, options.update_golden);
        job.out = RunFolder(options.out, root, file);
        job.log = job.out.string() + ".log";
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The order the runs start in: the longest stretch of the phone's time
// first, so a long scenario does not start last and run alone.
std::vector<size_t> LongestFirst(const std::vector<Job> &jobs) {
    std::vector<size_t> order(jobs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return jobs[a].scenario.duration > jobs[b].scenario.duration; });
    return order;
}

// Runs one job as `phone run FILE --out OUT --quiet` would, on the calling
// thread, and judges it; what the run said goes to its log.
void RunJob(const TestOptions &options, Job &job) {
    RunOptions run;
    run.scenario = job.file;
    run.out = job.out;
    run.print_timeline = run.progress = false;
    run.update_golden = options.update_golden;
    std::error_code ec;
    fs::create_directories(job.out.parent_path(), ec);
    std::ostringstream said;
    int code;
    try {
        code = Run(run, said, said);
    } catch (...) {
        said << job.file.string() << ": the run failed in an unknown way\n";
        code = kExitBadInput;
    }
    std::ofstream(job.log, std::ios::binary) << said.str();
    job.result = Judge(job, code, said.str());
}

// The lines of the jobs run so far, in the order of the list: each job's
// as soon as it and those before it are done.
class InOrder {
 public:
    InOrder(const std::vector<Job> &jobs, std::ostream &out) : jobs_(jobs), out_(out), done_(jobs.size()) {}

    void done(size_t job) {
        std::lock_guard lock(mutex_);
        done_[job] = true;
        for (; printed_ < jobs_.size() && done_[printed_]; ++printed_) {
            out_ << ResultLine(jobs_[printed_]) << '\n';
            for (const std::string &line : jobs_[printed_].result.lines) out_ << "  " << line << '\n';
            out_.flush();
        }
    }

 private:
    const std::vector<Job> &jobs_;
    std::ostream &out_;
    std::mutex mutex_;
    std::vector<bool> done_;
    size_t printed_ = 0;
};

// Runs the jobs on a pool of threads, one phone each, jobs at a time: the
// engines are loaded and their JITs made once for the process, not once
// a run. A signal that stops the runs starts no more.
void RunJobs(const TestOptions &options, std::vector<Job> &jobs, std::ostream &out) {
    const std::vector<size_t> order = LongestFirst(jobs);
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t at_once = std::min(jobs.size(), options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores);
    InOrder lines(jobs, out);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; !StopSignal() && (k = next++) < order.size();) {
            Job &job = jobs[order[k]];
            job.started = std::chrono::steady_clock::now();
            RunJob(options, job);
            job.result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count();
            lines.done(order[k]);
        }
    };
    std::vector<std::jthread> workers;
    for (size_t t = 1; t < at_once; ++t) workers.emplace_back(work);
    work();
}

}  // namespace

std::vector<fs::path> TestScenarios(const TestOptions &options) {
    std::vector<fs::path> paths = options.paths;
    std::error_code ec;
    if (paths.empty()) paths.push_back(fs::is_directory("tests", ec) ? "tests" : ".");
    std::vector<fs::path> found;
    for (const fs::path &path : paths) {
        if (fs::is_directory(path, ec)) {
            std::vector<fs::path> in_folder;
            FindIn(path, options.out, in_folder);
            std::sort(in_folder.begin(), in_folder.end());
            found.insert(found.end(), in_folder.begin(), in_folder.end());
        } else if (fs::exists(path, ec)) {
            found.push_back(path);
        } else {
            throw InputError(fmt::format("{}: no such file or folder", path.string()));
        }
    }
    // A scenario named twice (or found in a folder and named too, or by
    // two links) runs once, where it is first named: two runs of it would
    // write one output folder at once.
    std::vector<fs::path> once;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const fs::path &file : found) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || seen.insert({st.st_dev, st.st_ino}).second) once.push_back(file);
    }
    return once;
}

int Test(const TestOptions &options, std::ostream &out, std::ostream &err) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<Job> jobs;
    try {
        const std::vector<fs::path> all = TestScenarios(options);
        if (all.empty()) {
            err << "phone test: no scenario with [[expect]] tables under the paths given\n";
            return kExitBadInput;
        }
        // Output folders are named from the folder all the scenarios lie in,
        // whichever shard runs them.
        const fs::path root = CommonRoot(all);
        const std::optional<Shard> shard = options.shard ? options.shard : EnvironmentShard();
        const std::vector<fs::path> files = shard ? InShard(all, root, *shard) : all;
        if (shard) {
            out << fmt::format("shard {}/{}: {} of {} scenarios\n", shard->index + 1, shard->total, files.size(),
                               all.size());
        }
        if (!options.junit.empty()) {
            // The JUnit file's place first, as a fault of the command line.
            CommandFiles junit;
            junit.write_in(options.out, "the tests' output folder");
            junit.write(options.junit, "the JUnit XML", "--junit");
            junit.check();
        }
        jobs = ReadJobs(options, files, root);
        CheckFiles(options, jobs);
        const StopOnSignals stop_on_signals;
        RunJobs(options, jobs, out);
        // Stopped: the runs under way left their folders whole; like each
        // run, the command ends as the signal asks.
        if (const int signal = StopSignal()) return kExitStoppedBySignal + signal;
        const size_t passed = static_cast<size_t>(std::count_if(
            jobs.begin(), jobs.end(), [](const Job &job) { return job.result.state == Result::State::kPassed; }));
        out << fmt::format("{} passed, {} failed\n", passed, jobs.size() - passed);
        if (!options.junit.empty()) {
            WriteJunit(options.junit, jobs,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        return passed == jobs.size() ? kExitOk : kExitBadInput;
    } catch (const InputError &error) {
        err << error.what() << '\n';
        return kExitBadInput;
    } catch (const ElfError &error) {
        err << error.what() << '\n';
        return kExitBadInput;
    } catch (const std::invalid_argument &error) {
        // A test runner's shard that is none.
        err << "phone test: " << error.what() << '\n';
        return kExitBadUsage;
    }
}

void AddTestCommand(CLI::App &app, Action &action) {
    CLI::App *test = app.add_subcommand("test", "Run every scenario with [[expect]] tables under the paths, in parallel");
    auto options = std::make_shared<TestOptions>();
    test->add_option("PATHS", options->paths, "scenario files and folders (tests/ when there is one, else .)")
        ->type_name("");
    test->add_option("-j,--jobs", options->jobs, "runs at once (one per core)")
        ->check(CLI::Range(1, 256).description(""))->type_name("N");
    test->add_option("-o,--out", options->out, "a folder per scenario's outputs in DIR (test-out)")->type_name("DIR");
    test->add_option("--junit", options->junit, "JUnit XML of the results into FILE")->type_name("FILE");
    test->add_option_function<std::string>(
            "--shard", [options](const std::string &text) { options->shard = ParseShard(text); },
            "run shard K of N (K from 1 to N): every scenario runs in exactly one of the N, by its path; without it, "
            "the shard GTEST_SHARD_INDEX/GTEST_TOTAL_SHARDS or TEST_SHARD_INDEX/TEST_TOTAL_SHARDS ask for")
        ->check(CLI::Validator(
            [](const std::string &text) {
                return ParseShard(text) ? "" : fmt::format("\"{}\" is no shard K/N with 1 <= K <= N <= {}", text, kMostShards);
            },
            ""))
        ->type_name("K/N");
    test->add_flag("--update-golden", options->update_golden,
                   "rewrite the golden pictures that differ from the screen, or are missing");
    test->callback([options, &action] {
        action = [options](std::ostream &out, std::ostream &err) { return Test(*options, out, err); };
    });
}

}  // namespace phone
