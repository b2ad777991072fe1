/*
 * Rebuilds a run's report page and day chart from its trace file alone. Every file the command
 * reads or writes is declared to CommandFiles and checked before the trace is opened. The trace is
 * then replayed event by event into one RunRecord, which is finished and handed to the two
 * writers. Any exception becomes one line on err and the bad-input exit code.
 */
#include "commands/report_command.h"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "command_files.h"
#include "exit_codes.h"
#include "host_file.h"
#include "report/day_chart.h"
#include "report/report.h"
#include "report/trace_file.h"

namespace phone {

namespace fs = std::filesystem;

int Report(const fs::path &trace, fs::path out, std::ostream &err) {
    // With no OUT the outputs go beside the trace, and to "." when the trace is a bare name such
    // as "trace.jsonl", whose parent path is empty.
    if (out.empty()) out = trace.parent_path().empty() ? fs::path(".") : trace.parent_path();
    try {
        // The page may not take the place of the trace it is made from:
        // that trace may be the only copy of the run.
        CommandFiles files;
        files.read(trace, "the trace the report is made from");
        files.write_in(out, "the report's folder");
        files.write(out / "report.html", "the report");
        files.write(out / "day.png", "the day chart");
        files.check();
        std::optional<RunRecord> record;
        ReadTrace(trace, [&](const Clock &clock, const Event &event) {
            // The record is built from the clock given with the first event; later clocks only
            // come with their events.
            if (!record) record.emplace(clock);
            record->add(event);
        });
        record->finish();
        std::error_code ec;
        // The folder is made only after the trace has been read whole, so a trace that cannot be
        // read leaves no folder behind.
        fs::create_directories(out, ec);
        if (ec) throw std::runtime_error(fmt::format("{}: cannot be made: {}", out.string(), ec.message()));
        WriteReport(*record, out);
        WriteDayChart(*record, DayChartTitle(*record), out / "day.png");
    } catch (const std::runtime_error &error) {
        err << error.what() << '\n';
        return kExitBadInput;
    } catch (const std::exception &error) {
        // Messages of runtime errors, such as the one above, are printed as they are; any other
        // exception is prefixed with the trace's path.
        err << trace.string() << ": " << InputFault(error) << '\n';
        return kExitBadInput;
    }
    return kExitOk;
}

}  // namespace phone
