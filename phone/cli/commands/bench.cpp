#include "commands/bench.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>
#include <sstream>
#include <fstream>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "commands/test_command.h"
#include "controls.h"
#include "phone.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "settings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// A phone on fresh drives in a temporary folder, removed afterwards.
class BenchPhone {
 public:
    BenchPhone() {
        std::string pattern = (fs::temp_directory_path() / "phone-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        root_ = pattern;
        config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12);
        for (int drive : {0, 4}) config.drives[drive] = {DriveConfig::Mode::kWritable, root_ / std::to_string(drive)};
    }
    ~BenchPhone() {
        phone_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes a module's settings file on drive 4 with some items changed.
    void settings(const std::string &module, const std::vector<std::pair<std::string, uint32_t>> &values) {
        SettingsBlock block = SettingsBlock::Defaults(module);
        for (const auto &[label, value] : values) block.set_value(block.item(label), value);
        fs::create_directories(root_ / "4" / "DAze" / "etc");
        block.write(root_ / "4" / "DAze" / "etc" / (module + ".bcfg"));
    }

    Phone &phone() {
        if (!phone_) phone_ = std::make_unique<Phone>(config);
        return *phone_;
    }


    PhoneConfig config;

 private:
    fs::path root_;
    std::unique_ptr<Phone> phone_;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BenchLumbrado(std::ostream &out) {
    constexpr uint64_t kDay = 86400ull * kTicksPerSecond;
    out << fmt::format("Lumbrado, polling every {} ticks\n", kTicksPerSecond);
    for (bool music : {false, true}) {
        BenchPhone bench;
        bench.settings("Lumbrado", {{"periods", kTicksPerSecond}});
        Phone &phone = bench.phone();
        Controls(phone).set_music(music);
        Module &module = phone.load(BuiltModuleFile("Lumbrado"));
        const uint64_t instructions_at_start = phone.instructions(module);
        const uint64_t callbacks_at_start = module.callbacks;

        const auto start = std::chrono::steady_clock::now();
        phone.run_until(kDay);
        const double wall = Seconds(std::chrono::steady_clock::now() - start);

        // With music every poll is two callbacks: Check (which lights up)
        // and LightOff.
        const uint64_t callbacks = module.callbacks - callbacks_at_start;
        const uint64_t polls = music ? callbacks / 2 : callbacks;
        const uint64_t instructions = phone.instructions(module) - instructions_at_start;
        out << fmt::format("  music {:<3}  {:>6} polls in a simulated day, {:.1f} module instructions per poll\n",
                           music ? "on" : "off", polls, double(instructions) / double(polls));
        out << fmt::format("             day simulated in {:.3f} s of wall time: {:.0f} simulated seconds per second\n",
                           wall, 86400.0 / wall);
    }
}

// Tessaly builds its picture whole from the ring at every message, so what a
// message costs follows what the ring holds, not whether the message brought
// a sample. Figures per message under three kinds of load: with a sample, and
// with a message of another kind, which builds the same picture again.
void BenchTessaly(std::ostream &out) {
    constexpr uint32_t kMessages = 400;
    struct Load {
        const char *name;
        // The n-th sample's load and clock; `random` is fixed from run to run.
        std::pair<uint32_t, int> (*sample)(uint32_t n, uint32_t random);
    };
    static constexpr int kClocks[] = {26, 52, 104};
    const Load loads[] = {
        {"noisy (0..100 %, clocks 26/52/104 MHz at random)",
         [](uint32_t, uint32_t random) { return std::pair{random % 101, kClocks[(random >> 12) % 3]}; }},
        {"holding, a new level every 20 samples",
         [](uint32_t n, uint32_t) { return std::pair{(n / 20 * 37) % 101, n / 60 % 2 ? 104 : 52}; }},
        {"wandering, 0..4 % from one sample to the next",
         [](uint32_t n, uint32_t) { return std::pair{50 + (n % 40 < 20 ? n % 20 : 20 - n % 20) * 2, 52}; }},
    };
    out << "Tessaly, module instructions per idle screen message\n";
    for (const auto &[width, height] : {std::pair<uint32_t, uint32_t>{66, 45}, {255, 255}}) {
        const double pixels = double(width) * height;
        out << fmt::format("  {} x {} ({} pixels)\n", width, height, width * height);
        for (const Load &load : loads) {
            BenchPhone bench;
            bench.config.screen_width = 320;
            bench.config.screen_height = 320;
            bench.settings("Tessaly", {{"Width", width}, {"Height", height}, {"X Position", 0}, {"Y Position", 40}});
            Phone &phone = bench.phone();
            Module &module = phone.load(BuiltModuleFile("Tessaly"));

            uint32_t seed = 12345;
            uint32_t n = 0;
            auto next_sample = [&] {
                seed = seed * 1103515245u + 12345u;
                const auto [percent, clock] = load.sample(n++, seed >> 8);
                Controls(phone).set_cpu(static_cast<int>(percent), clock);
                Controls(phone).send_idle(0xDEAD, percent);
                phone.run_for(0);
            };
            // Module instructions per message, over kMessages sent by `send`.
            auto per_message = [&](auto send) {
                const uint64_t before = phone.instructions(module);
                for (uint32_t k = 0; k < kMessages; ++k) send();
                return double(phone.instructions(module) - before) / kMessages;
            };
            // The ring is filled first, so every column has its sample.
            for (uint32_t k = 0; k < width; ++k) next_sample();
            const double sampled = per_message(next_sample);
            const double other = per_message([&phone] {
                Controls(phone).send_idle(0x1234, 0);
                phone.run_for(0);
            });
            out << fmt::format("    load {}\n", load.name);
            out << fmt::format("      with a sample {:>10.1f} ({:.3f} per pixel)\n", sampled, sampled / pixels);
            out << fmt::format("      without       {:>10.1f} ({:.3f} per pixel)\n", other, other / pixels);
        }
    }
}

// Instructions and calls of one of a module's entry points, by name.
Module::EntryStats EntryStats(const Module &module, std::string_view name) {
    for (const auto &[entry, stats] : module.entries) {
        if (module.symbolize(entry) == name) return stats;
    }
    return {};
}

// Sornevak speaking from the prompt pack the build made, on drive 0.
void InstallSornevakPack(BenchPhone &bench) {
    const fs::path folder = bench.config.drives[0].folder / "DAze" / "sndElfs" / "Sornevak";
    fs::create_directories(folder);
    fs::copy(PacksFolder() / "Sornevak", folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Sornevak polls once a second whatever happens; what it costs is the poll
// that has nothing to say. A poll that starts a chain costs that poll plus
// the chain's first prompt; the chain's later steps are callbacks of their
// own. A day with the battery running down from full to empty, a cold spell
// and a call shows the simulator's speed on it.
void BenchSornevak(std::ostream &out) {
    constexpr uint64_t kDay = 86400ull * kTicksPerSecond;
    out << fmt::format("Sornevak, polling every {} ticks\n", kTicksPerSecond);

    double quiet_poll = 0;
    for (const auto &[label, to_h] : {std::pair<const char *, uint32_t>{"inside the hours", 24}, {"outside the hours", 0}}) {
        BenchPhone bench;
        bench.settings("Sornevak", {{"Озвучивать с", 0}, {"до, часов", to_h}});
        Phone &phone = bench.phone();
        phone.load(BuiltModuleFile("Sornevak"));
        phone.run_until(kDay);
        const Module::EntryStats check = EntryStats(*phone.module_named("Sornevak"), "Check");
        const double per_poll = double(check.instructions) / double(check.calls);
        if (to_h) quiet_poll = per_poll;
        out << fmt::format("  {:<18} {:>6} polls, discharging with nothing to say: {:.1f} module instructions per poll\n",
                           label, check.calls, per_poll);
    }

    {
        // Falling to 20 %: the first poll says "down.wav" and arms the chain.
        BenchPhone bench;
        InstallSornevakPack(bench);
        bench.settings("Sornevak", {{"Озвучивать с", 0}, {"до, часов", 24}});
        Phone &phone = bench.phone();
        Controls(phone).set_charge_level(20);
        Module &module = phone.load(BuiltModuleFile("Sornevak"));
        phone.run_until(5 * kTicksPerSecond + 2000);
        const Module::EntryStats check = EntryStats(module, "Check");
        const Module::EntryStats level = EntryStats(module, "SayLevel");
        const Module::EntryStats percent = EntryStats(module, "SayPercent");
        const double first = double(check.instructions) - double(check.calls) * quiet_poll;
        out << fmt::format("  falling chain (down, 20, percent): {:.0f} module instructions: {:.0f} in the poll that\n"
                           "    starts it (beyond a quiet poll), {} in SayLevel, {} in SayPercent\n",
                           first + double(level.instructions + percent.instructions), first, level.instructions,
                           percent.instructions);
    }

    {
        // A cold battery: one warning, its prompt and a burst of five pulses.
        BenchPhone bench;
        InstallSornevakPack(bench);
        bench.settings("Sornevak", {{"Озвучивать с", 0}, {"до, часов", 24}, {"Интервал повтор. предупр., сек", 1000}});
        Phone &phone = bench.phone();
        Controls(phone).set_temperature_tenths(-50);
        Module &module = phone.load(BuiltModuleFile("Sornevak"));
        phone.run_until(5 * kTicksPerSecond + 1000);
        const Module::EntryStats check = EntryStats(module, "Check");
        const Module::EntryStats on = EntryStats(module, "start_vibra");
        const Module::EntryStats off = EntryStats(module, "stop_vibra");
        const double first = double(check.instructions) - double(check.calls) * quiet_poll;
        out << fmt::format("  cold warning with a burst of 5 pulses: {:.0f} module instructions: {:.0f} in the poll\n"
                           "    that raises it (beyond a quiet poll), {} in {} pulse callbacks\n",
                           first + double(on.instructions + off.instructions), first, on.instructions + off.instructions,
                           on.calls + off.calls);
    }

    {
        BenchPhone bench;
        InstallSornevakPack(bench);
        Phone &phone = bench.phone();
        Controls(phone).set_charge_level(100);
        Controls(phone).ramp_charge_level(0, kDay);
        const auto at = [&phone](uint64_t hours, uint64_t minutes, std::function<void()> what) {
            phone.scheduler().schedule((hours * 60 + minutes) * 60 * kTicksPerSecond, std::move(what));
        };
        at(13, 0, [&phone] { Controls(phone).set_temperature_tenths(-30); });
        at(13, 30, [&phone] { Controls(phone).set_temperature_tenths(150); });
        at(17, 0, [&phone] { Controls(phone).set_call(true); });
        at(17, 20, [&phone] { Controls(phone).set_call(false); });
        Module &module = phone.load(BuiltModuleFile("Sornevak"));
        const auto start = std::chrono::steady_clock::now();
        phone.run_until(kDay);
        const double wall = Seconds(std::chrono::steady_clock::now() - start);
        out << fmt::format("  a day running down from 100 % to 0 % with a cold spell and a call: {} prompts,\n"
                           "    {} module instructions, simulated in {:.3f} s of wall time: {:.0f} simulated seconds per second\n",
                           Controls(phone).prompts_played(), phone.instructions(module), wall, 86400.0 / wall);
    }
}

// Quillet works only inside the idle screen's message handler: every
// message costs it one pass of the overlay step. Messages with a code of
// nobody's are sent, so the idle screen's own handler paints nothing and the
// host time is Quillet's own and its drawing's. The same module with a Draw
// Mode it does not know runs the overlay step up to the drawing and draws
// nothing; the difference is the time the free space, the formatting and
// the drawing take.
void BenchQuillet(std::ostream &out) {
    constexpr uint32_t kMessages = 1000;
    constexpr int kRounds = 7;
    constexpr const char *kModes[] = {"Images", "Strings", "Only size"};
    constexpr const char *kDrives[] = {"Drive 0", "Drive 4", "All"};
    // Host time per message: the best of kRounds rounds of kMessages, as
    // other work on the machine only ever adds to it.
    const auto run = [](uint32_t drives, uint32_t mode, uint64_t *instructions) {
        BenchPhone bench;
        bench.settings("Quillet", {{"Drives draw", drives}, {"Draw Mode", mode}});
        Phone &phone = bench.phone();
        Module &module = phone.load(BuiltModuleFile("Quillet"));
        const uint64_t before = phone.instructions(module);
        double best = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t k = 0; k < kMessages; ++k) {
                Controls(phone).send_idle(0x1234, k);
                phone.run_for(0);
            }
            best = std::min(best, Seconds(std::chrono::steady_clock::now() - start) / kMessages);
        }
        if (instructions) *instructions = phone.instructions(module) - before;
        return best;
    };
    out << fmt::format("Quillet, per idle screen message (best of {} rounds of {} messages)\n", kRounds, kMessages);
    out << fmt::format("  {:<10} {:<8} {:>13} {:>14} {:>18}\n", "mode", "drives", "instructions", "host us", "us in drawing");
    for (uint32_t drives = 0; drives < 3; ++drives) {
        const double idle = run(drives, 3, nullptr);
        for (uint32_t mode = 0; mode < 3; ++mode) {
            uint64_t instructions = 0;
            const double wall = run(drives, mode, &instructions);
            out << fmt::format("  {:<10} {:<8} {:>13.1f} {:>14.2f} {:>18.2f}\n", kModes[mode], kDrives[drives],
                               double(instructions) / (kRounds * kMessages), wall * 1e6, (wall - idle) * 1e6);
        }
    }
}

struct Benchmark {
    const char *name;
    std::function<void(std::ostream &)> run;
};

// The built-in day as a user runs it, on each engine, and where its wall
// time goes: the modules' own code (in the engine, entering and leaving it
// included), the phone's services, and the rest of the phone's own work
// (the scheduler, the trace, the files the run writes). The day's processor
// load walks, so Tessaly's graph changes at nearly every sample.
void BenchDay(std::ostream &out) {
    const Scenario scenario = ReadScenario(ScenariosFolder() / "day.toml");
    std::string pattern = (fs::temp_directory_path() / "phone-bench-day-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    const double simulated = double(scenario.duration) / kTicksPerSecond;
    out << "The built-in day, all four modules\n";
    for (const CpuEngine engine : {CpuEngine::kDynarmic, CpuEngine::kUnicorn}) {
        // The first round makes the engine's state (the recompiler's JITs,
        // which later phones in the process reuse); the last one measures
        // where the time goes, which costs time of its own; the rounds
        // between give the best wall time. The emulator's are long.
        const int rounds = engine == CpuEngine::kDynarmic ? 4 : 3;
        double first = 0, best = 1e9;
        Phone::HostTime split;
        for (int round = 0; round < rounds; ++round) {
            RunOptions options;
            options.out = fs::path(pattern) / "out";
            options.print_timeline = false;
            options.progress = false;
            options.report_wall_time = false;
            options.cpu = engine;
            Phone::HostTime host_time;
            options.host_time = round == rounds - 1 ? &host_time : nullptr;
            std::ostringstream printed;
            const auto start = std::chrono::steady_clock::now();
            RunScenario(scenario, options, printed);
            const double wall = Seconds(std::chrono::steady_clock::now() - start);
            if (round == 0) first = wall;
            else if (round == rounds - 1) split = host_time;
            else best = std::min(best, wall);
        }
        const double guest = split.in_guest_calls - split.in_services;
        out << fmt::format("  {:<8} {:.0f} simulated seconds in {:.3f} s of wall time ({:.3f} s in the first run, which makes the JITs):\n"
                           "           {:.0f} simulated seconds per second, {:.1f} M module instructions per wall second\n",
                           CpuEngineName(engine), simulated, best, first, simulated / best,
                           double(split.instructions) / best / 1e6);
        out << fmt::format("           of a timed run's {:.3f} s: {:.3f} s in module code and the engine, {:.3f} s in the "
                           "phone's services,\n           {:.3f} s in the rest of the phone's own work (scheduler, trace, output)\n",
                           split.total, guest, split.in_services, split.total - split.in_guest_calls);
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

// The built-in day run in this process, out of the way of the clock: the
// best wall time of a few runs after the first, which makes the JITs.
double WarmDay(const Scenario &scenario, const fs::path &out) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        RunOptions options;
        options.out = out;
        options.print_timeline = options.progress = options.report_wall_time = false;
        std::ostringstream printed;
        const auto start = std::chrono::steady_clock::now();
        RunScenario(scenario, options, printed);
        if (round > 0) best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

// phone test on twenty days (the built-in day, each with an expectation),
// a run per core at once, against the warm day's wall time times twenty
// over the cores: what running many scenarios costs beyond the days.
void BenchTest(std::ostream &out) {
    constexpr int kDays = 20;
    const fs::path day = ScenariosFolder() / "day.toml";
    std::string pattern = (fs::temp_directory_path() / "phone-bench-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    const fs::path folder = pattern;
    std::ifstream in(day, std::ios::binary);
    const std::string text = std::string(std::istreambuf_iterator<char>(in), {}) + "\n[[expect]]\nkind = \"load\"\n";
    fs::create_directories(folder / "days");
    for (int k = 0; k < kDays; ++k) std::ofstream(folder / "days" / fmt::format("day-{:02}.toml", k)) << text;
    const double warm = WarmDay(ReadScenario(day), folder / "warm");

    TestOptions options;
    options.paths = {folder / "days"};
    options.out = folder / "test-out";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::ostringstream lines;
    const auto start = std::chrono::steady_clock::now();
    const int status = Test(options, lines, lines);
    const double wall = Seconds(std::chrono::steady_clock::now() - start);
    const double ideal = warm * kDays / cores;
    out << fmt::format("phone test, {} built-in days with an expectation each, {} at once\n", kDays, cores);
    out << fmt::format("  {:.2f} s of wall time{}; a warm day alone takes {:.3f} s, so {} of them over {} cores "
                       "{:.2f} s: {:.2f} times that\n",
                       wall, status == kExitOk ? "" : " (a scenario did not pass)", warm, kDays, cores, ideal,
                       wall / ideal);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// What coverage and profiles cost: the built-in day on the emulator (the
// engine they need) without them, with coverage, with the profile and with
// both, the best of two runs each. Writing the tracefiles and the folded
// stacks is part of the time.
void BenchTools(std::ostream &out) {
    const Scenario scenario = ReadScenario(ScenariosFolder() / "day.toml");
    std::string pattern = (fs::temp_directory_path() / "phone-bench-tools-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    out << "The built-in day on the unicorn engine, with the module developer's tools\n";
    struct Tools {
        const char *name;
        bool coverage, profile;
    };
    double plain = 0;
    for (const Tools tools : {Tools{"none", false, false}, Tools{"--coverage", true, false},
                              Tools{"--profile", false, true}, Tools{"both", true, true}}) {
        double best = 1e9;
        for (int round = 0; round < 2; ++round) {
            RunOptions options;
            options.out = fs::path(pattern) / "out";
            options.print_timeline = false;
            options.progress = false;
            options.report_wall_time = false;
            options.cpu = CpuEngine::kUnicorn;
            if (tools.coverage) options.coverage = fs::path(pattern) / "coverage";
            options.profile = tools.profile;
            std::ostringstream printed;
            const auto start = std::chrono::steady_clock::now();
            RunScenario(scenario, options, printed);
            best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
        }
        if (!tools.coverage && !tools.profile) plain = best;
        out << fmt::format("  {:<12} {:.3f} s of wall time, {:.2f} x the run without tools\n", tools.name, best, best / plain);
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

// Guest stores, the engines' weak spot: a loop of str r1, [r2]; subs; bne,
// and one that stores eight registers with stm, run from a module slot.
void BenchStores(std::ostream &out) {
    constexpr uint32_t kPasses = 20'000'000;
    struct Loop {
        const char *name;
        uint32_t store;
    };
    const Loop loops[] = {{"str, one word a pass", 0xE5821000u}, {"stm, eight words a pass", 0xE88207F8u}};
    out << fmt::format("Guest stores, {} M passes of a three-instruction loop\n", kPasses / 1'000'000);
    for (const CpuEngine engine : {CpuEngine::kDynarmic, CpuEngine::kUnicorn}) {
        for (const Loop &loop : loops) {
            BenchPhone bench;
            bench.config.cpu = engine;
            Phone &phone = bench.phone();
            constexpr uint32_t kCode = layout::kModuleBase + (layout::kModuleSlots - 1) * layout::kModuleSlot;
            uint8_t *code = phone.memory().map(kCode, layout::kPage, kRead | kExec, "store loop");
            const uint32_t words[] = {loop.store, 0xE2500001u /* subs r0, r0, #1 */, 0x1AFFFFFCu /* bne */,
                                      0xE12FFF1Eu /* bx lr */};
            std::memcpy(code, words, sizeof words);
            phone.cpu().forget_code(kCode, sizeof words);
            const uint32_t target = phone.firmware_data(64);
            phone.cpu().call(kCode, {1000, 1, target}, UINT64_MAX / 2);  // translated before the clock starts
            const uint64_t before = phone.cpu().executed();
            const auto start = std::chrono::steady_clock::now();
            phone.cpu().call(kCode, {kPasses, 1, target}, UINT64_MAX / 2);
            const double wall = Seconds(std::chrono::steady_clock::now() - start);
            const uint64_t instructions = phone.cpu().executed() - before;
            out << fmt::format("  {:<8} {:<24} {:>6.2f} ns a pass, {:>7.0f} MIPS\n", CpuEngineName(engine), loop.name,
                               wall / kPasses * 1e9, double(instructions) / wall / 1e6);
        }
    }
}

// Resident memory, from the kernel's count of the process's pages.
double ResidentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Thirty days of all four modules on one phone: the battery running down
// each day and charging each night, the processor load walking, music on
// the way to work. Memory must stay flat from the first day to the last.
void BenchMonth(std::ostream &out) {
    constexpr uint64_t kDay = 86400ull * kTicksPerSecond;
    constexpr uint64_t kHour = 3600ull * kTicksPerSecond;
    BenchPhone bench;
    InstallSornevakPack(bench);
    Phone &phone = bench.phone();
    // As a run keeps it: each event goes on (here, counted) and is not kept.
    uint64_t events = 0;
    phone.trace().keep_events(false);
    phone.trace().set_listener([&events](const Event &) { ++events; });
    Controls(phone).set_charge_level(100);
    Controls(phone).walk_cpu(7, 30);
    for (const char *module : {"Sornevak", "Quillet", "Tessaly", "Lumbrado"}) phone.load(BuiltModuleFile(module));
    out << "Thirty days, all four modules\n";
    const auto start = std::chrono::steady_clock::now();
    for (int day = 1; day <= 30; ++day) {
        const uint64_t midnight = uint64_t(day - 1) * kDay;
        const auto at = [&phone, midnight](uint64_t ticks, std::function<void()> what) {
            phone.scheduler().schedule(midnight + ticks, std::move(what));
        };
        at(7 * kHour, [&phone] {
            Controls(phone).set_charger(0);
            Controls(phone).ramp_charge_level(5, 15 * kHour);
        });
        at(8 * kHour, [&phone] { Controls(phone).set_music(true); });
        at(9 * kHour, [&phone] { Controls(phone).set_music(false); });
        at(22 * kHour, [&phone] {
            Controls(phone).set_charger(1);
            Controls(phone).ramp_charge_level(100, 8 * kHour);
        });
        phone.run_until(uint64_t(day) * kDay);
        if (day == 1 || day == 10 || day == 30) {
            out << fmt::format("  after day {:>2}: {:6.2f} s of wall time, {:6.1f} MB resident, {} trace events\n", day,
                               Seconds(std::chrono::steady_clock::now() - start), ResidentMegabytes(), events);
        }
    }
}

const std::vector<Benchmark> &Benchmarks() {
    static const std::vector<Benchmark> benchmarks = {
        {"lumbrado", BenchLumbrado},
        {"tessaly", BenchTessaly},
        {"sornevak", BenchSornevak},
        {"quillet", BenchQuillet},
        {"day", BenchDay},
        {"tools", BenchTools},
        {"stores", BenchStores},
        {"month", BenchMonth},
        {"test", BenchTest},
    };
    return benchmarks;
}

}  // namespace

std::vector<std::string> BenchmarkNames() {
    std::vector<std::string> names;
    for (const auto &benchmark : Benchmarks()) names.emplace_back(benchmark.name);
    return names;
}

bool RunBenchmark(const std::string &name, std::ostream &out) {
    bool found = false;
    for (const auto &benchmark : Benchmarks()) {
        if (name == "all" || name == benchmark.name) {
            benchmark.run(out);
            found = true;
        }
    }
    return found;
}

}  // namespace phone
