// Snapshots: a run saved at a moment and resumed from the file gives what
// the whole run gives from that moment on (trace, screenshots, audio,
// drives), on either engine; a run handed over to the watching engine
// midway is the run that engine gives all along; and a snapshot file that
// is cut short, damaged, or made by another build or version is refused
// with one line.
#include <sndfile.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "command_line.h"
#include "modules/prober_cases.h"
#include "run/run.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string err;
};

// `phone run` as typed, quietly, in this process.
Outcome RunPhone(RunOptions options) {
    options.print_timeline = false;
    options.progress = false;
    options.report_wall_time = false;
    std::ostringstream out, err;
    const int status = Run(options, out, err);
    return {status, err.str()};
}

RunOptions Options(const fs::path &scenario, const fs::path &out) {
    RunOptions options;
    options.scenario = scenario;
    options.out = out;
    return options;
}

// The trace's lines from tick on.
std::vector<std::string> TraceFrom(const fs::path &out, uint64_t tick) {
    std::vector<std::string> lines;
    std::ifstream in(out / "trace.jsonl");
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("\"tick\":");
        if (at != std::string::npos && std::stoull(line.substr(at + 7)) >= tick) lines.push_back(line);
    }
    return lines;
}

std::vector<short> Samples(const fs::path &wav) {
    SF_INFO info{};
    SNDFILE *file = sf_open(wav.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<short> samples(static_cast<size_t>(info.frames));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Every file below a folder, by its path there, with its bytes.
std::map<std::string, std::string> Files(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = Contents(entry.path());
    }
    return files;
}

// What the resumed run gave equals what the whole run gave from tick on,
// after its own run event, which stands at that very tick.
void ExpectSameFrom(const fs::path &whole, const fs::path &resumed, uint64_t tick) {
    const std::vector<std::string> expected = TraceFrom(whole, tick);
    EXPECT_FALSE(expected.empty());
    std::vector<std::string> got = TraceFrom(resumed, tick);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front().starts_with(fmt::format("{{\"tick\":{},", tick)) && got.front().find("\"kind\":\"run\"") != std::string::npos)
        << got.front();
    got.erase(got.begin());
    EXPECT_EQ(got, expected);
    size_t screenshots = 0;
    for (const auto &[name, bytes] : Files(resumed / "screenshots")) {
        EXPECT_EQ(bytes, Contents(whole / "screenshots" / name)) << name;
        ++screenshots;
    }
    EXPECT_GE(screenshots, 1u);  // the end picture at least
    // The resumed track starts where the whole one stood at the snapshot.
    const std::vector<short> all = Samples(whole / "audio.wav"), rest = Samples(resumed / "audio.wav");
    ASSERT_LE(rest.size(), all.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.end() - static_cast<std::ptrdiff_t>(rest.size())));
    EXPECT_EQ(Files(resumed / "drives"), Files(whole / "drives"));
}

constexpr uint64_t kHour = 3600 * kTicksPerSecond;

TEST_F(PhoneTest, ResumedRunsGiveTheWholeDaysOutputsFromTheirMomentOn) {
    const fs::path day = ScenariosFolder() / "day.toml";
    struct Moment {
        std::string time;
        uint64_t tick;  // the first the resumed run plays
    };
    // The day starts at 07:00 and lasts 16h30m.
    const std::vector<Moment> moments = {
        {"1s", kTicksPerSecond}, {"3h", 3 * kHour}, {"@13:30", 13 * kHour / 2}, {"16h30m", 33 * kHour / 2}};
    RunOptions whole = Options(day, root / "whole");
    for (const Moment &m : moments) whole.snapshots.emplace_back(m.time, root / (m.time + ".snap"));
    ASSERT_EQ(RunPhone(whole).status, kExitOk);
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.time);
        const fs::path resumed = root / ("resumed " + m.time);
        const Outcome outcome = RunPhone(Options(root / (m.time + ".snap"), resumed));
        ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
        ExpectSameFrom(root / "whole", resumed, m.tick);
    }
    // On the other engine too.
    RunOptions unicorn = Options(root / "@13:30.snap", root / "on unicorn");
    unicorn.cpu = CpuEngine::kUnicorn;
    ASSERT_EQ(RunPhone(unicorn).status, kExitOk);
    ExpectSameFrom(root / "whole", root / "on unicorn", 13 * kHour / 2);
}

// Taken on the watching engine, resumed on the recompiler: the same day.
TEST_F(PhoneTest, ASnapshotTakenOnOneEngineResumesOnTheOther) {
    const fs::path day = ScenariosFolder() / "day.toml";
    ASSERT_EQ(RunPhone(Options(day, root / "whole")).status, kExitOk);
    RunOptions watched = Options(day, root / "watched");
    watched.cpu = CpuEngine::kUnicorn;
    watched.snapshots.emplace_back("@21:00", root / "late.snap");
    ASSERT_EQ(RunPhone(watched).status, kExitOk);
    ASSERT_EQ(RunPhone(Options(root / "late.snap", root / "resumed")).status, kExitOk);
    ExpectSameFrom(root / "whole", root / "resumed", 14 * kHour);
}

// --from: the recompiler until then, the watching engine after; the run is
// the one the watching engine gives all along.
TEST_F(PhoneTest, ARunHandedOverMidwayIsTheWatchingEnginesRun) {
    const fs::path day = ScenariosFolder() / "day.toml";
    RunOptions all_along = Options(day, root / "all along");
    all_along.cpu = CpuEngine::kUnicorn;
    ASSERT_EQ(RunPhone(all_along).status, kExitOk);
    RunOptions handed = Options(day, root / "handed over");
    handed.profile = true;
    handed.from = "@20:00";
    const Outcome outcome = RunPhone(handed);
    ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
    for (const char *file : {"trace.jsonl", "timeline.txt", "audio.wav", "audio.txt", "day.png"}) {
        EXPECT_EQ(Contents(root / "handed over" / file), Contents(root / "all along" / file)) << file;
    }
    EXPECT_EQ(Files(root / "handed over" / "screenshots"), Files(root / "all along" / "screenshots"));
    // The profile counts what ran after the handover: some, not all.
    EXPECT_TRUE(fs::exists(root / "handed over" / "profile.folded"));
}

// A run handed over at TIME is watched from before the entries due at
// it: the Prober samples the CPU at every whole second, and the profile
// and coverage of a run handed over at 5 s count the sample at 5 s and
// every one after it, as many as a run watched all along made from then.
TEST_F(PhoneTest, AHandOverCountsTheEntryDueAtItsMoment) {
    const fs::path scenario = root / "sampler.toml";
    std::ofstream(scenario) << ProberScenario(static_cast<unsigned>(prober::kSampleCpuEverySecond), "10s");
    RunOptions all_along = Options(scenario, root / "all along");
    all_along.cpu = CpuEngine::kUnicorn;
    ASSERT_EQ(RunPhone(all_along).status, kExitOk);
    std::smatch entry;
    const std::string trace = Contents(root / "all along" / "trace.jsonl");
    ASSERT_TRUE(std::regex_search(trace, entry, std::regex("entry SampleCpu: ([0-9]+) calls, ([0-9]+) instructions")));
    const uint64_t calls = std::stoull(entry[1].str()), instructions = std::stoull(entry[2].str());
    ASSERT_EQ(instructions % calls, 0u) << entry[0];
    // main samples at 0 s itself; the timer's calls at 1 s to 4 s come before.
    const uint64_t from_five = calls - 4;

    RunOptions handed = Options(scenario, root / "handed over");
    handed.profile = true;
    handed.coverage = root / "coverage";
    handed.from = "5s";
    const Outcome outcome = RunPhone(handed);
    ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
    // Only the samples run after the hand-over, each with its services.
    uint64_t profiled = 0;
    std::istringstream folded(Contents(root / "handed over" / "profile.folded"));
    for (std::string line; std::getline(folded, line);) {
        profiled += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(profiled, instructions / calls * from_five);
    const int sample = LineOf(fs::path(PHONE_TESTS_DIR) / "modules" / "prober.cpp",
                              "Mark(static_cast<unsigned>(CpuLoad()) * 1000");
    const std::string lines = Contents(root / "coverage" / "Prober.info");
    EXPECT_NE(lines.find(fmt::format("DA:{},{}\n", sample, from_five)), std::string::npos) << lines;
}

TEST_F(PhoneTest, SnapshotAndFromOptionsAreCheckedBeforeTheRun) {
    const fs::path day = ScenariosFolder() / "day.toml";
    struct Case {
        const char *name;
        std::string from;
        std::string time;
        fs::path file;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"from without a tool", "2h", "", "", kExitBadUsage, "phone run: --from needs --gdb, --coverage or --profile"},
        {"past the end", "", "17h", root / "a.snap", kExitBadInput, "--snapshot-at 17h: past the end of"},
        {"not a time", "", "soon", root / "a.snap", kExitBadInput, "--snapshot-at \"soon\": not a time span"},
        {"a time of day that is none", "", "@25:00", root / "a.snap", kExitBadInput, "not a time span"},
        {"no such folder", "", "1h", root / "none" / "a.snap", kExitBadInput, "no folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options = Options(day, root / "out");
        options.from = c.from;
        if (!c.time.empty()) options.snapshots.emplace_back(c.time, c.file);
        const Outcome outcome = RunPhone(options);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(root / "out")) << "the output folder was made";
    }
}

// Options that would do nothing as written are refused as usage, before
// anything runs; a clock time past the end says how it was read.
TEST_F(PhoneTest, ToolOptionsThatWouldDoNothingAreRefused) {
    const std::string hour = (ScenariosFolder() / "lumbrado-hour.toml").string();
    const std::string out = (root / "out").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"an empty --from", {"--profile", "--from", ""}, kExitBadUsage, "--from"},
        {"--history without the debugger", {"--history", "5"}, kExitBadUsage, "--history requires --gdb"},
        {"--history where no history is kept", {"--gdb", "0", "--profile", "--history", "5"}, kExitBadUsage,
         "--profile excludes --history"},
        {"a clock time past the end", {"--profile", "--from", "23:30:00"}, kExitBadInput,
         "\"23:30:00\" is read as a span of 23h30m from the start; a time of day is written @23:30:00"},
        {"hours and minutes past the end", {"--snapshot-at", "90:00", (root / "a.snap").string()}, kExitBadInput,
         "\"90:00\" is read as a span of 1h30m from the start\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", hour, "--out", out, "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream said, printed;
        EXPECT_EQ(PhoneMain(args, said, printed), c.status);
        const std::string err = printed.str();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(root / "out")) << "the output folder was made";
    }
}

// A run resumed 50 minutes into an hour plays the last ten: its console
// says so.
TEST_F(PhoneTest, AResumedRunCountsTheTimeItPlayed) {
    const std::string hour = (ScenariosFolder() / "lumbrado-hour.toml").string();
    const std::string snap = (root / "late.snap").string();
    std::ostringstream out, err;
    ASSERT_EQ(PhoneMain({"run", hour, "--out", (root / "whole").string(), "--quiet", "--snapshot-at", "50m", snap}, out,
                        err),
              kExitOk)
        << err.str();
    err.str("");
    ASSERT_EQ(PhoneMain({"run", snap, "--out", (root / "resumed").string(), "--quiet"}, out, err), kExitOk) << err.str();
    EXPECT_NE(err.str().find("\n600 simulated seconds in "), std::string::npos) << err.str();
}

// An open file's offset is part of the phone's state: read two bytes, save,
// read three, put the state back, and the same three come again.
TEST_F(PhoneTest, AStateKeepsWhereEachOpenFileStands) {
    std::ofstream(drive(0, "letters.txt")) << "abcdefghij";
    FileSystem &files = phone().files();
    const uint32_t buffer = phone().firmware_data(16);
    const int handle = files.open("0:\\letters.txt", 0x8000, "test");
    ASSERT_GE(handle, 0);
    auto read = [&](uint32_t count) {
        std::string text(count, '\0');
        const int got = files.read(handle, buffer, count);
        phone().memory().read(buffer, text.data(), count);
        return text.substr(0, static_cast<size_t>(std::max(got, 0)));
    };
    ASSERT_EQ(read(2), "ab");
    const std::string state = phone().save_state();
    ASSERT_EQ(read(3), "cde");
    phone().restore_state(state, {}, [](const Scheduler::Saved &) {});
    EXPECT_EQ(read(3), "cde");
    EXPECT_EQ(read(5), "fghij");
    EXPECT_EQ(files.close(handle), 0);
}

// Every part's fields come back: a phone that used each part (the four
// modules running an hour, a file open, a load that walks, the charge
// falling) saved, put back on a fresh phone and saved again gives the same
// bytes. The fresh phone runs on the watching engine, which holds the
// registers it is given before it has run anything.
TEST_F(PhoneTest, AStatePutBackOnAFreshPhoneSavesAsTheSameBytes) {
    std::ofstream(drive(0, "letters.txt")) << "abcdefghij";
    const std::vector<std::string> names = {"Sornevak", "Quillet", "Tessaly", "Lumbrado"};
    std::vector<fs::path> modules;
    for (const std::string &name : names) modules.push_back(load(name).elf.path);
    const int handle = phone().files().open("0:\\letters.txt", 0x8000, "test");
    ASSERT_GE(handle, 0);
    ASSERT_EQ(phone().files().read(handle, phone().firmware_data(4), 4), 4);
    phone().devices().walk_cpu(7, 40);
    phone().devices().ramp_charge_level(20, kHour);
    phone().run_for(kHour / 2);
    const std::string state = phone().save_state();

    PhoneConfig fresh = config;
    fresh.cpu = CpuEngine::kUnicorn;
    for (auto &[number, drive] : fresh.drives) {
        drive.folder = root / "fresh" / std::to_string(number);
        fs::create_directories(drive.folder);
    }
    Phone again(fresh);
    again.restore_state(state, modules, [](const Scheduler::Saved &) { ADD_FAILURE() << "an entry of no part of the phone"; });
    EXPECT_TRUE(again.save_state() == state);
    EXPECT_EQ(phone().files().close(handle), 0);
}

// A snapshot file forged as a damaged or foreign one would be: its bytes
// changed, then its checksum made right again where the case says so.
void Forge(const fs::path &file, const std::function<void(std::string &)> &change, bool checksum) {
    std::string bytes = Contents(file);
    change(bytes);
    if (checksum && bytes.size() >= 4) {
        const auto sum = static_cast<uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size() - 4)));
        for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(sum >> (8 * i));
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(PhoneTest, DamagedOrForeignSnapshotsAreRefusedWithOneLine) {
    // A scenario of its own, with a module loaded by path, both of which
    // the cases change.
    const fs::path prober = root / "Prober.elf";
    fs::copy_file(TestModuleFile("Prober"), prober);
    const fs::path scenario = root / "probe.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Prober.elf\"]\n";
    const fs::path made = root / "made.snap";
    RunOptions options = Options(scenario, root / "whole");
    options.snapshots.emplace_back("5m", made);
    ASSERT_EQ(RunPhone(options).status, kExitOk);
    const std::string original = Contents(made);
    const std::string version = PHONE_VERSION;

    struct Case {
        const char *name;
        std::function<void()> damage;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"cut short", [&] { Forge(made, [](std::string &b) { b.resize(b.size() / 2); }, false); },
         "the snapshot is damaged or cut short: its checksum does not match"},
        {"a byte flipped", [&] { Forge(made, [](std::string &b) { b[b.size() / 2] ^= 0x20; }, false); },
         "the snapshot is damaged or cut short: its checksum does not match"},
        {"only its first bytes", [&] { Forge(made, [](std::string &b) { b.resize(16); }, false); },
         "the snapshot is damaged or cut short"},
        {"state damaged under a good checksum",
         [&] { Forge(made, [](std::string &b) { b[b.size() - 40] ^= 0x55; }, true); }, "the snapshot is damaged"},
        {"another format", [&] { Forge(made, [](std::string &b) { b[16] = 2; }, true); },
         "a snapshot of format 2; this phone reads format 1"},
        {"another phone version",
         [&] {
             Forge(made, [&](std::string &b) { b.replace(b.find(version), version.size(), std::string(version.size(), '9')); },
                   true);
         },
         fmt::format("a snapshot of phone {}; this is phone {}", std::string(version.size(), '9'), version)},
        {"another build of the module",
         [&] { std::ofstream(prober, std::ios::binary | std::ios::app) << std::string(4, '\0'); },
         "another build of module Prober than the one the snapshot was taken with"},
        {"the scenario changed", [&] { std::ofstream(scenario, std::ios::app) << "# changed\n"; },
         "changed since the snapshot was taken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(made, std::ios::binary | std::ios::trunc) << original;
        fs::copy_file(TestModuleFile("Prober"), prober, fs::copy_options::overwrite_existing);
        std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Prober.elf\"]\n";
        c.damage();
        const Outcome outcome = RunPhone(Options(made, root / "resumed"));
        EXPECT_EQ(outcome.status, kExitBadInput);
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
    // And the file as it was resumes.
    std::ofstream(made, std::ios::binary | std::ios::trunc) << original;
    fs::copy_file(TestModuleFile("Prober"), prober, fs::copy_options::overwrite_existing);
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Prober.elf\"]\n";
    const Outcome outcome = RunPhone(Options(made, root / "resumed"));
    EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
}

}  // namespace
}  // namespace phone::testing
