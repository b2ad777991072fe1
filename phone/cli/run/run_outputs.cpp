/*
 * Feeds the trace's events to the run's outputs and finishes them when the run ends. RunOutputs
 * installs one trace listener that passes each event to every output in order, holding the first
 * fault back until release_fault. At finish, outputs that finish apart run on their own threads
 * while the rest run here, and write failures kept in each output's OutputFailure are then raised
 * as InputError. Console wraps standard output, sharing the terminal with the progress bar and
 * falling silent once its reader has gone. The factory functions at the end build the concrete
 * outputs.
 */
#include "run/run_outputs.h"

#include <future>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "controls.h"
#include "report/contact_sheet.h"
#include "report/day_chart.h"
#include "report/report.h"
#include "report/summary.h"
#include "run/progress.h"
#include "run/run_tools.h"
#include "scenario/scenario.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

void OutputFailure::check(const std::ostream &stream, const fs::path &name) {
    // Only the first failure is kept: a good stream, or one already recorded, changes nothing.
    if (stream.good() || !file.empty()) return;
    file = name;
    // errno is 0 when the failure came from no system call, and the reason then reads "write
    // failed".
    reason = errno ? std::strerror(errno) : "write failed";
}

void OutputFailure::raise() const {
    if (!file.empty()) throw InputError(fmt::format("{}: cannot be written: {}", file.string(), reason));
}

// Standard output closed under the run (`phone run | head`, or the terminal
// it prints to closed, which refuses writes): the run stops at its next
// step, and prints nothing more.
void Console::check() {
    // errno is saved because fstat may overwrite it, then restored so failure_.check reports the
    // error from the write itself.
    if (out_ || closed_) return;
    const int error = errno;
    struct stat st {};
    // EIO on a character device is taken as the terminal having gone away, handled like a broken
    // pipe.
    const bool hung_up = error == EIO && fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    errno = error;
    // Any other error is recorded as a write failure, but printing goes on being attempted.
    if (error != EPIPE && !hung_up) return failure_.check(out_, "phone run: standard output");
    closed_ = true;
}

void Console::print_line(std::string_view line) {
    if (closed_) return;
    // The bar is cleared before the line and redrawn after it, so the two never share a row.
    bar_.clear();
    out_ << line << '\n';
    if (bar_.shown()) out_.flush();
    check();
    bar_.redraw();
}

void Console::print(std::string_view text) {
    if (closed_) return;
    out_ << text;
    check();
}

void Console::flush() {
    if (closed_) return;
    out_.flush();
    check();
}

void RunOutputs::listen(Trace &trace) {
    trace.set_listener([this](const Event &event) {
        // Later faults, and every fault once released, pass straight through; only the first waits
        // in fault_.
        if (event.kind == "fault" && !fault_ && !fault_released_) {
            fault_ = event;
            return;
        }
        send(event);
    });
}

void RunOutputs::send(const Event &event) {
    for (const auto &output : outputs_) output->add(event);
}

void RunOutputs::release_fault() {
    // The held fault reaches the outputs after every event that came behind it, or never if
    // release_fault is not called.
    fault_released_ = true;
    if (fault_) send(*fault_);
}

void RunOutputs::raise() const {
    for (const auto &output : outputs_) output->raise();
}

void RunOutputs::finish() {
    std::vector<std::future<void>> apart(outputs_.size());
    for (size_t k = 0; k < outputs_.size(); ++k) {
        // Outputs that finish apart are started first, so they run while the rest finish on this
        // thread.
        if (outputs_[k]->finishes_apart()) apart[k] = std::async(std::launch::async, [&output = *outputs_[k]] { output.finish(); });
    }
    // Every output finishes; the first failure in output order is the one
    // reported.
    std::exception_ptr failure;
    for (size_t k = 0; k < outputs_.size(); ++k) {
        try {
            if (apart[k].valid()) {
                apart[k].get();
            } else if (!failure) {
                outputs_[k]->finish();
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    // Only when every finish succeeded are the kept write failures raised, the first output's
    // first.
    raise();
}

namespace {

bool OnTimeline(const Event &event) {
    const KindInfo *kind = FindKind(event.kind);
    // Kinds FindKind does not know are always shown; known ones only when marked for the timeline.
    return !kind || kind->shown == Shown::kTimeline;
}

// A file an output writes as the run goes: opened at once, and its first
// failed write kept for raise().
class OutputFile {
 public:
    explicit OutputFile(const fs::path &file) : file_(file), stream_(file) {
        // The file opens at construction, so a folder that cannot be written fails before the run
        // starts.
        if (!stream_) throw InputError(fmt::format("{}: cannot be opened for writing: {}", file.string(), std::strerror(errno)));
    }
    void write(std::string_view text) {
        stream_ << text;
        failure_.check(stream_, file_);
    }
    void flush() {
        stream_.flush();
        failure_.check(stream_, file_);
    }
    void raise() const { failure_.raise(); }

 private:
    fs::path file_;
    std::ofstream stream_;
    OutputFailure failure_;
};

class Timeline : public RunOutput {
 public:
    Timeline(const fs::path &file, const std::string &scenario, const Clock &clock, Console &console,
             const ConsoleUse &use)
        : file_(file), clock_(clock), console_(console), use_(use), summary_(clock, scenario) {}

    void add(const Event &event) override {
        // The summary sees every event, including those kept off the timeline.
        summary_.add(event);
        if (!OnTimeline(event)) return;
        const std::string line = TimelineLine(event, clock_);
        // The file gets every timeline line, whatever the console is showing.
        file_.write(line + '\n');
        if (console_.closed()) return;
        // A fault is printed even when the timeline is not: it is why the
        // run ended. Standard output that carries JSON carries nothing else.
        const bool fault = event.kind == "fault";
        if (use_.text && (use_.timeline || fault)) console_.print_line(line);
        // When standard output carries JSON, a fault goes to the error stream instead.
        if (!use_.text && fault) console_.errors() << line << '\n';
    }
    void finish() override {
        const std::string summary = summary_.text();
        // The summary always ends the file, but reaches the console only when it shows text.
        if (use_.text) console_.print(summary);
        file_.write(summary);
        file_.flush();
    }
    void raise() const override { file_.raise(); }

 private:
    OutputFile file_;
    Clock clock_;
    Console &console_;
    ConsoleUse use_;
    RunSummary summary_;
};

// To its file, or to standard output and nowhere else.
class Jsonl : public RunOutput {
 public:
    Jsonl(const fs::path &file, const Clock &clock, Console &console, const ConsoleUse &use)
        : clock_(clock), console_(console) {
        // With the trace going to standard output no file is opened, and each add below prints its
        // line instead.
        if (!use.jsonl) file_.emplace(file);
    }

    void add(const Event &event) override {
        if (!file_) return console_.print_line(JsonLine(event, clock_));
        file_->write(JsonLine(event, clock_) + '\n');
    }
    void finish() override {
        if (file_) file_->flush();
    }
    void raise() const override {
        if (file_) file_->raise();
    }

 private:
    Clock clock_;
    Console &console_;
    std::optional<OutputFile> file_;
};

// The screenshots are gathered as they are taken: the trace keeps no
// events in memory.
class Screenshots : public RunOutput {
 public:
    Screenshots(const fs::path &folder, int scale, const fs::path &sheet, const Clock &clock)
        : folder_(folder), scale_(scale), sheet_(sheet), clock_(clock) {}

    void add(const Event &event) override {
        if (event.kind != "screenshot") return;
        const std::string file = event.string("file");
        // The caption is the first five characters of the time of day and the file name without
        // its last four characters, so "lock.png" at 07:30:15 gives "07:30 lock".
        shots_.push_back({folder_ / file, fmt::format("{} {}", clock_.time_of_day(event.tick).substr(0, 5),
                                                      file.substr(0, file.size() - 4))});
    }
    // One picture of the day: every screenshot, captioned with its time.
    void finish() override {
        // Each picture is scaled in place before the sheet is built, all on the thread
        // finishes_apart gives it.
        for (const SheetEntry &shot : shots_) ScalePng(shot.png, scale_);
        WriteContactSheet(shots_, sheet_);
    }
    bool finishes_apart() const override { return true; }

 private:
    fs::path folder_;
    int scale_;
    fs::path sheet_;
    Clock clock_;
    std::vector<SheetEntry> shots_;
};

// The player mixes each prompt into the track as it plays it.
class Audio : public RunOutput {
 public:
    // The track starts being written as the output is made; events play no part in it.
    Audio(Phone &phone, const fs::path &wav, const fs::path &index) : phone_(phone) { phone_.write_track(wav, index); }
    void add(const Event &) override {}
    void finish() override { phone_.finish_track(); }

 private:
    Controls phone_;
};

class Report : public RunOutput {
 public:
    Report(const Clock &clock, const fs::path &folder) : record_(clock), folder_(folder) {}

    void add(const Event &event) override { record_.add(event); }
    void finish() override {
        record_.finish();
        try {
            WriteReport(record_, folder_);
            WriteDayChart(record_, DayChartTitle(record_), folder_ / "day.png");
        } catch (const std::runtime_error &error) {
            throw InputError(error.what());
        }
    }
    bool finishes_apart() const override { return true; }

 private:
    RunRecord record_;
    fs::path folder_;
};

class SummaryJson : public RunOutput {
 public:
    SummaryJson(const fs::path &file, const std::string &scenario, const Clock &clock, Console &console,
                const ConsoleUse &use)
        : file_(file), scenario_(scenario), console_(console), to_console_(use.summary_json), summary_(clock, scenario) {}

    void add(const Event &event) override { summary_.add(event); }
    // The JSON goes to the console when chosen, otherwise to a file opened only now.
    void finish() override {
        const std::string json = summary_.json(scenario_);
        if (to_console_) return console_.print(json);
        std::ofstream file(file_);
        file << json;
        file.flush();
        // A file that cannot be opened leaves the stream bad, so it is recorded here as a write
        // failure and raised later.
        failure_.check(file, file_);
    }
    void raise() const override { failure_.raise(); }

 private:
    fs::path file_;
    std::string scenario_;
    Console &console_;
    bool to_console_;
    RunSummary summary_;
    OutputFailure failure_;
};

class Tools : public RunOutput {
 public:
    Tools(RunTools &tools, std::ostream &out) : tools_(tools), out_(out) {}
    void add(const Event &) override {}
    // The tools' results are written once, at the end, to the stream given at construction.
    void finish() override { tools_.write(out_); }

 private:
    RunTools &tools_;
    std::ostream &out_;
};

}  // namespace

// Each factory hands the caller sole ownership of a new output.
std::unique_ptr<RunOutput> TimelineOutput(const fs::path &file, const std::string &scenario, const Clock &clock,
                                          Console &console, const ConsoleUse &use) {
    return std::make_unique<Timeline>(file, scenario, clock, console, use);
}

std::unique_ptr<RunOutput> JsonlOutput(const fs::path &file, const Clock &clock, Console &console, const ConsoleUse &use) {
    return std::make_unique<Jsonl>(file, clock, console, use);
}

std::unique_ptr<RunOutput> ScreenshotsOutput(const fs::path &folder, int scale, const fs::path &sheet, const Clock &clock) {
    return std::make_unique<Screenshots>(folder, scale, sheet, clock);
}

std::unique_ptr<RunOutput> AudioOutput(Phone &phone, const fs::path &wav, const fs::path &index) {
    return std::make_unique<Audio>(phone, wav, index);
}

std::unique_ptr<RunOutput> ReportOutput(const Clock &clock, const fs::path &folder) {
    return std::make_unique<Report>(clock, folder);
}

std::unique_ptr<RunOutput> SummaryJsonOutput(const fs::path &file, const std::string &scenario, const Clock &clock,
                                             Console &console, const ConsoleUse &use) {
    return std::make_unique<SummaryJson>(file, scenario, clock, console, use);
}

std::unique_ptr<RunOutput> ToolsOutput(RunTools &tools, std::ostream &out) { return std::make_unique<Tools>(tools, out); }

}  // namespace phone
