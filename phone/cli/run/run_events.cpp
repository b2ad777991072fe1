/*
 * Adds the run's own events to the phone's trace, each through Phone::record: the run itself, each
 * module's settings read back from guest memory, per-module instruction and callback totals, and
 * per-entry call statistics followed by how the run ended. ShownValue and EntryName turn raw
 * values into the text the timeline lines and the "value" and "name" fields carry. RecordRun uses
 * record_next instead when resuming. RecordEnd writes all "entry" events before its single "end"
 * event.
 */
#include "run/run_events.h"

#include <fmt/format.h>

#include "settings.h"

namespace phone {

namespace {

// A setting's value as the report shows it: a text unquoted, a position
// as "x, y".
std::string ShownValue(const SettingsBlock &block, const SettingsItem &item) {
    // Each kind picks its own text. Positions cast both words to int32_t, so a stored 0xFFFFFFFB
    // shows as "-5, 10" rather than a huge unsigned number.
    switch (item.kind) {
        case ItemKind::kUnsigned: return std::to_string(block.value(item));
        case ItemKind::kText: return block.text(item);
        case ItemKind::kPosition:
            return fmt::format("{}, {}", static_cast<int32_t>(block.value(item, 0)), static_cast<int32_t>(block.value(item, 1)));
        // A choice index past the list is shown as its number: index 3 with two choices gives "3".
        case ItemKind::kChoice: {
            const uint32_t index = block.value(item);
            return index < item.choices.size() ? item.choices[index] : std::to_string(index);
        }
    }
    // Reached only when kind holds none of the listed enumerators; the value then shows as empty
    // text.
    return {};
}

// When symbolize finds no name, the address is padded to eight hex digits: entry 0x1234 gives
// "0x00001234".
std::string EntryName(const Module &module, uint32_t entry) {
    const std::string name = module.symbolize(entry);
    return name.empty() ? fmt::format("0x{:08x}", entry) : name;
}

}  // namespace

void RecordRun(Phone &phone, const Scenario &scenario, bool resumed) {
    // The file's name alone: the same scenario gives the same trace wherever it lies.
    const std::string name = scenario.file.filename().string();
    // The whole scenario text travels in the trace, so a report made from the trace alone can show
    // what was run.
    std::vector<Field> fields = {
        {"scenario", name}, {"duration", static_cast<int64_t>(scenario.duration)}, {"source", scenario.text}};
    // A resumed run starts where its first tick is still to run.
    if (resumed) return phone.record_next("phone", "run", fmt::format("run of {}", name), std::move(fields));
    phone.record("phone", "run", fmt::format("run of {}", name), std::move(fields));
}

void RecordSettings(Phone &phone) {
    for (const auto &module : phone.modules()) {
        // Modules without a settings block, or already released, add nothing; their memory is not
        // read.
        if (module->elf.config_size == 0 || module->released) continue;
        std::vector<uint8_t> bytes(module->elf.config_size);
        // The block is copied out of guest memory at the module's load base plus the offset its
        // ELF gives, config_size bytes long.
        phone.memory().read(module->image.base + module->elf.config_offset, bytes.data(), module->elf.config_size);
        try {
            // Parse may throw SettingsError, and then the one "unreadable" event below stands in
            // for all of that module's items.
            const SettingsBlock block = SettingsBlock::Parse(std::move(bytes), module->name);
            for (const SettingsItem &item : block.items()) {
                const std::string value = ShownValue(block, item);
                std::vector<Field> fields = {{"label", item.label}, {"value", value}};
                // Only unsigned and choice items hold a single number; text and positions get no
                // "number" field.
                if (item.kind == ItemKind::kUnsigned || item.kind == ItemKind::kChoice) {
                    fields.push_back({"number", int64_t{block.value(item)}});
                }
                phone.record(module->name, "setting", fmt::format("setting {}: {}", item.label, value), std::move(fields));
            }
        } catch (const SettingsError &error) {
            // A block the module broke itself is shown as the fault it is.
            phone.record(module->name, "setting", fmt::format("settings unreadable: {}", error.what()),
                         {{"label", std::string("(unreadable)")}, {"value", std::string(error.what())}});
        }
    }
}

// The values are totals since the run began, not since the last call, so successive "count" events
// for one module only grow.
void RecordCounts(Phone &phone) {
    for (const auto &module : phone.modules()) {
        const uint64_t instructions = phone.instructions(*module);
        phone.record(module->name, "count",
                     fmt::format("{} instructions, {} callbacks so far", instructions, module->callbacks),
                     {{"instructions", static_cast<int64_t>(instructions)},
                      {"callbacks", static_cast<int64_t>(module->callbacks)}});
    }
}

void RecordEnd(Phone &phone, const RunEnd &end) {
    for (const auto &module : phone.modules()) {
        for (const auto &[entry, stats] : module->entries) {
            const std::string name = EntryName(*module, entry);
            phone.record(module->name, "entry",
                         fmt::format("entry {}: {} calls, {} instructions", name, stats.calls, stats.instructions),
                         {{"name", name},
                          {"address", int64_t{entry}},
                          {"calls", static_cast<int64_t>(stats.calls)},
                          {"instructions", static_cast<int64_t>(stats.instructions)}});
        }
    }
    std::vector<Field> fields = {{"how", std::string(HowName(end.how))}};
    // Only a stopped run carries a reason; other endings record "how" alone.
    if (end.how == RunEnd::How::kStopped) fields.push_back({"why", end.why});
    phone.record("phone", "end", fmt::format("Scenario {} at tick {}", EndState(end), phone.now()), std::move(fields));
}

}  // namespace phone
