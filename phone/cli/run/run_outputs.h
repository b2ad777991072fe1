// The outputs of a run, each a listener on its trace that owns its sink and
// the failure of its writes: the timeline, the JSON lines, the screenshots'
// contact sheet, the audio track, the report and day chart, the summary. A
// new output is one more of them.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone.h"

namespace phone {

class ProgressBar;
class RunTools;


// Remembers the first failed write to one of an output's files, with the
// reason the system gave at that moment.
struct OutputFailure {
    std::filesystem::path file;
    std::string reason;

    void check(const std::ostream &stream, const std::filesystem::path &name);
    // Throws InputError for the failure, if any.
    void raise() const;
};

// Standard output, for the outputs that print to it: the progress bar is
// taken off each time, and a closed pipe (`phone run | head`) is told
// from a failed write: it stops the run, and nothing more is printed.
class Console {
 public:
    // What the run prints goes to out; what it says beside it (a fault
    // when out carries JSON) to err.
    Console(std::ostream &out, std::ostream &err, ProgressBar &bar) : out_(out), err_(err), bar_(bar) {}

    // Text that ends with a line, around the progress bar.
    void print_line(std::string_view line);
    // Text once the bar is gone.
    void print(std::string_view text);
    void flush();
    bool closed() const { return closed_; }
    std::ostream &stream() { return out_; }
    std::ostream &errors() { return err_; }
    void raise() const { failure_.raise(); }

 private:
    void check();

    std::ostream &out_;
    std::ostream &err_;
    ProgressBar &bar_;
    bool closed_ = false;
    OutputFailure failure_;
};

class RunOutput {
 public:
    virtual ~RunOutput() = default;
    // Each event of the trace, in order.
    virtual void add(const Event &event) = 0;
    // After the run's last event: what was gathered, written. Throws for
    // an output that cannot be made at all.
    virtual void finish() {}
    // Throws InputError for the output's first failed write.
    virtual void raise() const {}
    // Whether finish() writes only files of the output's own from what it
    // gathered, touching nothing another output uses: such outputs finish
    // on threads of their own beside the others.
    virtual bool finishes_apart() const { return false; }
};

// The run's outputs, in the order they finish. A module's fault is held
// back until the screen it left is taken, so it is the timeline's last line.
class RunOutputs {
 public:
    void add(std::unique_ptr<RunOutput> output) { outputs_.push_back(std::move(output)); }
    // Makes the outputs the trace's listener.
    void listen(Trace &trace);
    // The end screenshot is taken: the fault follows it.
    void release_fault();
    // A disk that filled up stops the run soon rather than at its end.
    void raise() const;
    void finish();

 private:
    void send(const Event &event);

    std::vector<std::unique_ptr<RunOutput>> outputs_;
    std::optional<Event> fault_;
    bool fault_released_ = false;
};

// What goes to standard output: the text (timeline and summary), or one
// of the JSON outputs and nothing else.
struct ConsoleUse {
    bool text = true;
    bool timeline = true;  // every timeline line; else only a fault's
    bool jsonl = false;
    bool summary_json = false;
};

// timeline.txt and the timeline printed, with the summary after it;
// scenario: the file as the user named it.
std::unique_ptr<RunOutput> TimelineOutput(const std::filesystem::path &file, const std::string &scenario,
                                          const Clock &clock, Console &console, const ConsoleUse &use);
// The trace as JSON lines: to file, or to standard output when use.jsonl.
std::unique_ptr<RunOutput> JsonlOutput(const std::filesystem::path &file, const Clock &clock, Console &console,
                                       const ConsoleUse &use);
// The screenshots, scaled, and the contact sheet of them all.
std::unique_ptr<RunOutput> ScreenshotsOutput(const std::filesystem::path &folder, int scale,
                                             const std::filesystem::path &sheet, const Clock &clock);
// The spoken track: audio.wav and audio.txt, written by the sound player.
std::unique_ptr<RunOutput> AudioOutput(Phone &phone, const std::filesystem::path &wav, const std::filesystem::path &index);
// report.html and day.png in the folder.
std::unique_ptr<RunOutput> ReportOutput(const Clock &clock, const std::filesystem::path &folder);
// The summary as JSON, naming the scenario file as the user named it: to
// file, or to standard output when use.summary_json.
std::unique_ptr<RunOutput> SummaryJsonOutput(const std::filesystem::path &file, const std::string &scenario,
                                             const Clock &clock, Console &console, const ConsoleUse &use);
// Coverage and the profile, printed and written at the end.
std::unique_ptr<RunOutput> ToolsOutput(RunTools &tools, std::ostream &out);

}  // namespace phone
