/*
 * Builds the report that ends a run from the phone's modules and each module's per-entry call
 * statistics. SummaryText lays it out as aligned text and SummaryJson as one JSON line. Both walk
 * phone.modules() and each module's entries map in the same order. Both name entries through
 * EntryName.
 */
#include "summary.h"

#include <fmt/format.h>

namespace phone {

namespace {

// Falls back to the hexadecimal address when symbolize finds no name: entry 0x1a4 becomes
// "0x000001a4".
std::string EntryName(const Module &module, uint32_t entry) {
    const std::string name = module.symbolize(entry);
    return name.empty() ? fmt::format("0x{:08x}", entry) : name;
}

}  // namespace

std::string EndState(const RunEnd &end) {
    switch (end.how) {
        case RunEnd::How::kEnd: return "ran to its end";
        case RunEnd::How::kFault: return "stopped on a module fault";
        case RunEnd::How::kStopped: return "stopped early: " + end.why;
    }
    // Reached only for a How value outside the three enumerators.
    return "";
}

std::string SummaryText(const Phone &phone, const RunEnd &end) {
    std::string summary = fmt::format("\nScenario {} at tick {}\n", EndState(end), phone.now());
    summary += fmt::format("{:<10} {:>14} {:>10}\n", "module", "instructions", "callbacks");
    for (const auto &module : phone.modules()) {
        summary += fmt::format("{:<10} {:>14} {:>10}\n", module->name, phone.instructions(*module), module->callbacks);
        for (const auto &[entry, stats] : module->entries) {
            summary += fmt::format("  {:<24} {:>8} calls, {:>8.1f} instructions per call\n", EntryName(*module, entry),
                                   stats.calls, double(stats.instructions) / double(stats.calls));
        }
    }
    return summary;
}

std::string SummaryJson(const Phone &phone, const RunEnd &end, const std::string &scenario) {
    // Indexed by the enum's integer value, so its order must stay that of kEnd, kFault, kStopped.
    static constexpr const char *kHow[] = {"end", "fault", "stopped"};
    std::string json = fmt::format(R"({{"scenario":"{}","ended":"{}",)", JsonEscape(scenario), kHow[static_cast<int>(end.how)]);
    if (end.how == RunEnd::How::kStopped) json += fmt::format(R"("why":"{}",)", JsonEscape(end.why));
    // The tick is given both as a count and as the phone clock's ISO time.
    json += fmt::format(R"("tick":{},"time":"{}","modules":[)", phone.now(), phone.clock().iso(phone.now()));
    // The first_module and first_entry flags put commas only between elements.
    bool first_module = true;
    for (const auto &module : phone.modules()) {
        json += fmt::format(R"({}{{"name":"{}","instructions":{},"callbacks":{},"entries":[)", first_module ? "" : ",",
                            JsonEscape(module->name), phone.instructions(*module), module->callbacks);
        first_module = false;
        bool first_entry = true;
        for (const auto &[entry, stats] : module->entries) {
            json += fmt::format(R"({}{{"name":"{}","address":{},"calls":{},"instructions":{}}})", first_entry ? "" : ",",
                                JsonEscape(EntryName(*module, entry)), entry, stats.calls, stats.instructions);
            first_entry = false;
        }
        json += "]}";
    }
    // Closes the modules array and the top-level object; the newline ends the JSON line.
    return json + "]}\n";
}

}  // namespace phone
