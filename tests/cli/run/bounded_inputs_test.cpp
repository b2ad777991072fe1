// Inputs built to cost time or memory: traces with lengths and ticks no
// run has, lines longer than any run writes, devices named as traces, PNG
// pictures whose pixel data unpacks to far more than their size, and a
// phone that runs out of memory judging an input. Each is refused with one
// line naming the file, at a cost bounded by what the input may hold.
#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "command_line.h"
#include "commands/report_command.h"
#include "firmware/pictures.h"
#include "loader.h"
#include "report/trace_file.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path &file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void WriteLines(const fs::path &file, const std::vector<std::string> &lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string &line : lines) out << line << '\n';
}

// The line with "key":value changed to "key":to.
std::string WithNumber(std::string line, const std::string &key, const std::string &to) {
    const std::string start = "\"" + key + "\":";
    const size_t at = line.find(start);
    if (at == std::string::npos) return line;
    const size_t from = at + start.size(), end = line.find_first_of(",}", from);
    return line.replace(from, end - from, to);
}

size_t IndexOfKind(const std::vector<std::string> &lines, const std::string &kind) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\"kind\":\"" + kind + "\"") != std::string::npos) return i;
    }
    return lines.size();
}

class BoundedInputs : public PhoneTest {
 protected:
    // A short run's trace, its lines: two minutes of Lumbrado with music.
    std::vector<std::string> trace() {
        fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf", fs::copy_options::overwrite_existing);
        std::ofstream(root / "short.toml") << "start = 2026-12-12T08:00:00\nduration = \"2m\"\n"
                                              "modules = [\"Lumbrado.elf\"]\n"
                                              "[[timeline]]\nat = \"10s\"\nevent = \"music\"\nplaying = true\n";
        EXPECT_EQ(RunQuietly(root / "short.toml", root / "short"), kExitOk);
        return Lines(root / "short" / "trace.jsonl");
    }

    int report(const fs::path &trace, std::string &said) {
        std::ostringstream err;
        const int status = Report(trace, root / "page", err);
        said = err.str();
        return status;
    }
};

// The run's length and every tick and stretch the page is drawn from are
// checked as the trace is read: each fault is one line naming the file and
// the line, before anything is drawn.
TEST_F(BoundedInputs, TracesWithLengthsAndTicksNoRunHasAreRefusedNamingTheLine) {
    const std::vector<std::string> good = trace();
    ASSERT_GT(good.size(), 4u);
    const size_t loads = IndexOfKind(good, "cpu_load"), end = good.size() - 1;
    ASSERT_LT(loads, good.size());
    const int64_t duration = 2 * 60 * kTicksPerSecond;
    struct Case {
        const char *name;
        std::function<void(std::vector<std::string> &)> change;
        size_t line;  // 1-based
        std::string said;
    };
    const std::vector<Case> cases = {
        {"the longest length a number holds",
         [](auto &t) { t[0] = WithNumber(t[0], "duration", "9223372036854775807"); }, 1,
         "\"duration\" 9223372036854775807 is not a run's length"},
        {"a negative length", [](auto &t) { t[0] = WithNumber(t[0], "duration", "-216"); }, 1,
         "\"duration\" -216 is not a run's length"},
        {"a length past 366 days", [](auto &t) { t[0] = WithNumber(t[0], "duration", "6832972801"); }, 1,
         "is not a run's length"},
        {"an event past the run's end",
         [&](auto &t) { t[end] = WithNumber(t[end], "tick", std::to_string(duration + 1)); }, end + 1,
         fmt::format("\"tick\" {} lies past the run's end", duration + 1)},
        {"an event before the one above it",
         [&](auto &t) { t[end] = WithNumber(t[end], "tick", "0"); },
         end + 1, "\"tick\" 0 lies before the event above it"},
        {"load stretches from past the end",
         [&](auto &t) { t[loads] = WithNumber(t[loads], "from", std::to_string(duration + 1)); }, loads + 1,
         "put the load's stretches outside the run"},
        {"load stretches of no length", [&](auto &t) { t[loads] = WithNumber(t[loads], "step", "0"); }, loads + 1,
         "put the load's stretches outside the run"},
        {"a second run", [](auto &t) { t.insert(t.begin() + 1, t[0]); }, 2, "a second \"run\" event"},
        {"a line of 9 MiB",
         [](auto &t) { t.insert(t.begin() + 2, std::string(9 << 20, ' ')); }, 3,
         "a line longer than 8 MiB, longer than any a run writes"},
        {"a line of 200 MiB without an end",
         [](auto &t) { t.resize(2); t.push_back(std::string(200 << 20, 'x')); }, 3, "a line longer than 8 MiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = good;
        c.change(lines);
        const fs::path file = root / "bad.jsonl";
        WriteLines(file, lines);
        if (lines.back().size() > 1000) fs::resize_file(file, fs::file_size(file) - 1);  // no line end
        std::string said;
        EXPECT_EQ(report(file, said), kExitBadInput);
        EXPECT_NE(said.find(fmt::format("{}:{}: ", file.string(), c.line)), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // The trace as the run wrote it makes the page.
    WriteLines(root / "good.jsonl", good);
    std::string said;
    EXPECT_EQ(report(root / "good.jsonl", said), kExitOk) << said;
}

// A trace is read from a regular file or, as it comes, from a pipe; a
// device such as /dev/zero would be read for ever and is refused.
TEST_F(BoundedInputs, ATraceIsAFileOrAPipeAndNeverADevice) {
    std::string said;
    EXPECT_EQ(report("/dev/zero", said), kExitBadInput);
    EXPECT_EQ(said, "/dev/zero: is not a regular file or a pipe, so not a trace\n");

    const std::vector<std::string> good = trace();
    const fs::path fifo = root / "trace.pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { WriteLines(fifo, good); });
    EXPECT_EQ(report(fifo, said), kExitOk) << said;
    writer.join();
    EXPECT_TRUE(fs::exists(root / "page" / "report.html"));
}

// A scenario of no length loads its modules, runs their mains and ends;
// its trace makes a page like any other's.
TEST_F(BoundedInputs, AScenarioOfNoLengthRunsTheMainsAndEnds) {
    fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
    std::ofstream(root / "none.toml") << "start = 2026-12-12T08:00:00\nduration = 0\nmodules = [\"Lumbrado.elf\"]\n";
    std::string printed;
    ASSERT_EQ(RunQuietly(root / "none.toml", root / "none", &printed), kExitOk) << printed;
    const std::vector<std::string> lines = Lines(root / "none" / "trace.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("\"duration\":0"), std::string::npos) << lines.front();
    EXPECT_LT(IndexOfKind(lines, "load"), lines.size());
    EXPECT_NE(lines.back().find("\"kind\":\"end\",\"how\":\"end\""), std::string::npos) << lines.back();
    EXPECT_NE(Contents(root / "none" / ".phone-output").find("state: ran to its end"), std::string::npos);
    std::string said;
    EXPECT_EQ(report(root / "none" / "trace.jsonl", said), kExitOk) << said;
    EXPECT_TRUE(fs::exists(root / "page" / "day.png"));
}

// A zlib stream that unpacks to size bytes, block after block, made a
// megabyte at a time.
std::string Deflate(uint64_t size, const std::string &block) {
    z_stream z{};
    deflateInit(&z, 1);
    std::string packed, out(1 << 20, '\0');
    uint64_t done = 0;
    for (int status = Z_OK; status != Z_STREAM_END;) {
        if (z.avail_in == 0 && done < size) {
            const uint64_t part = std::min<uint64_t>(block.size(), size - done);
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.data()));
            z.avail_in = static_cast<uInt>(part);
            done += part;
        }
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        status = deflate(&z, done == size && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        packed.append(out.data(), out.size() - z.avail_out);
    }
    deflateEnd(&z);
    return packed;
}

// A PNG file as its chunks: a header of width x height, 8-bit, of colour
// type colour, and pixel data that unpacks to unpacked bytes, each row a
// filter byte (none) and its pixels as fill gives them.
std::string Png(uint32_t width, uint32_t height, int colour, uint64_t unpacked, uint8_t fill = 0x80) {
    const auto word = [](std::string &s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    };
    const auto chunk = [&](std::string &png, const char *type, const std::string &body) {
        word(png, static_cast<uint32_t>(body.size()));
        const std::string typed = type + body;
        png += typed;
        word(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), typed.size())));
    };
    const int channels = colour == 6 ? 4 : 3;
    const uint64_t row = 1 + uint64_t{width} * channels;
    std::string block(row * std::max<uint64_t>(1, (1 << 20) / row), static_cast<char>(fill));
    for (uint64_t k = 0; k < block.size(); k += row) block[k] = 0;  // each row's filter byte
    const std::string data = Deflate(unpacked, block);
    std::string png = "\x89PNG\r\n\x1a\n", header;
    word(header, width);
    word(header, height);
    header += std::string{8, static_cast<char>(colour), 0, 0, 0};
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", data);
    chunk(png, "IEND", "");
    return png;
}

// Pictures on a drive: the size a header may give is the firmware's
// largest picture, and pixel data that unpacks to more than the header's
// size is no picture; the honest one of the same size is read.
TEST_F(BoundedInputs, PicturesWhosePixelDataOutgrowsTheirSizeAreNotRead) {
    struct Case {
        const char *name;
        std::string png;
        bool read;
    };
    const uint64_t row = 1 + 64 * 4;
    const std::vector<Case> cases = {
        {"as its size says", Png(64, 64, 6, 64 * row), true},
        {"256 MiB of pixel data behind a 64x64 header", Png(64, 64, 6, uint64_t{256} << 20), false},
        {"one byte more than its size", Png(64, 64, 6, 64 * row + 1), false},
        {"a header of 30000 x 30000", Png(30000, 30000, 6, 1024), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "picture.png";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.png;
        const std::optional<Picture> picture = drawing::ReadPng(file);
        EXPECT_EQ(picture.has_value(), c.read);
        if (picture) {
            EXPECT_EQ(picture->width, 64);
            EXPECT_EQ(picture->alpha[0], 0x80);
        }
    }
}

// A golden picture of the screen's size whose pixel data unpacks to a
// quarter of a gigabyte is refused as no picture before the run, not compared pixel by
// pixel after it.
TEST_F(BoundedInputs, AGoldenWhosePixelDataOutgrowsTheScreenIsRefused) {
    fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
    const fs::path scenario = root / "golden.toml", golden = root / "golden.png";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Lumbrado.elf\"]\n"
                               "[[expect]]\nscreen = \"golden.png\"\nat = \"30s\"\n";
    std::ofstream(golden, std::ios::binary) << Png(132, 176, 2, uint64_t{256} << 20, 0);
    std::ostringstream out, err;
    EXPECT_EQ(PhoneMain({"run", scenario.string(), "--out", (root / "out").string(), "--quiet"}, out, err),
              kExitBadInput);
    EXPECT_EQ(err.str(), fmt::format("{}:4: {} is not a PNG picture\n", scenario.string(), golden.string()));
}

// A snapshot of a short run, and where its state's size stands in it: the
// header's fields before it are the magic, the format, the phone's
// version, the scenario, its fingerprint, the tick and the engine.
class ForgedSnapshots : public BoundedInputs {
 protected:
    void SetUp() override {
        BoundedInputs::SetUp();
        fs::copy_file(TestModuleFile("Prober"), root / "Prober.elf");
        std::ofstream(root / "probe.toml") << "start = 2026-12-12T08:00:00\nduration = \"10m\"\n"
                                              "modules = [\"Prober.elf\"]\n";
        RunOptions options;
        options.scenario = root / "probe.toml";
        options.out = root / "whole";
        options.print_timeline = options.progress = options.report_wall_time = false;
        options.snapshots.emplace_back("5m", root / "made.snap");
        std::ostringstream out, err;
        ASSERT_EQ(phone::Run(options, out, err), kExitOk) << err.str();
        made = Contents(root / "made.snap");
        const auto u64 = [&](size_t where) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(made[where + i]);
            return v;
        };
        size_at = 16 + 4;
        size_at += 8 + u64(size_at);  // the phone's version
        size_at += 8 + u64(size_at);  // the scenario
        size_at += 16;                // its fingerprint, the tick
        size_at += 8 + u64(size_at);  // the engine
        size = u64(size_at);
        packed = made.substr(size_at + 16, made.size() - 4 - size_at - 16);
    }

    // The snapshot with its state's size and packed bytes replaced, under a
    // checksum that matches.
    fs::path forge(uint64_t claimed, const std::string &state) const {
        std::string bytes = made.substr(0, size_at);
        for (uint64_t v : {claimed, uint64_t{state.size()}}) {
            for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
        }
        bytes += state;
        const auto sum = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(sum >> (8 * i));
        const fs::path file = root / "forged.snap";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }

    std::string made, packed;
    size_t size_at = 0;
    uint64_t size = 0;
};

// Sizes a state cannot have are refused before anything is unpacked, and
// a state that unpacks past its size stops there.
TEST_F(ForgedSnapshots, StatesLargerThanAPhoneHoldsAreRefusedBeforeTheyAreUnpacked) {
    struct Case {
        const char *name;
        uint64_t claimed;
        std::string state;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a size of 2 GiB", uint64_t{2} << 30, packed,
         "the snapshot is damaged: its state would be 2147483648 bytes, more than a phone's state can be (345 MiB)"},
        {"the largest size a number holds", UINT64_MAX, packed,
         "the snapshot is damaged: its state would be 18446744073709551615 bytes, more than a phone's state can be "
         "(345 MiB)"},
        {"256 MiB of zeros under its own size", size, Deflate(uint64_t{256} << 20, std::string(1 << 20, '\0')),
         "the snapshot is damaged: its state does not unpack"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = forge(c.claimed, c.state);
        std::ostringstream out, err;
        RunOptions options;
        options.scenario = file;
        options.out = root / "resumed";
        EXPECT_EQ(phone::Run(options, out, err), kExitBadInput);
        EXPECT_EQ(err.str(), fmt::format("{}: {}\n", file.string(), c.said));
    }
    // The snapshot as made, through the same forging, resumes.
    std::ostringstream out, err;
    RunOptions options;
    options.scenario = forge(size, packed);
    options.out = root / "resumed";
    options.print_timeline = options.progress = options.report_wall_time = false;
    EXPECT_EQ(phone::Run(options, out, err), kExitOk) << err.str();
}

// A phone that runs out of memory judging an input says the input is too
// large, naming it, and never a library's own words: a snapshot whose
// state is nearly as large as a state may be, under an address-space limit
// below that.
TEST_F(ForgedSnapshots, RunningOutOfMemoryOnAnInputSaysItIsTooLarge) {
    if (PHONE_SANITIZED) GTEST_SKIP() << "AddressSanitizer's shadow memory cannot be mapped under an address-space limit";
    const uint64_t large = uint64_t{320} << 20;
    const fs::path file = forge(large, Deflate(large, std::string(1 << 20, '\0')));
    // 300 MB of address space: far more than the phone needs to start, less
    // than the state.
    const CommandOutcome outcome =
        RunProgram("/bin/sh", {"-c", "ulimit -v 300000 && exec \"$0\" run \"$1\" --out \"$2\" --quiet", PHONE_BINARY,
                               file.string(), (root / "resumed").string()},
                   root, root / "io");
    EXPECT_EQ(outcome.status, kExitBadInput) << outcome.err;
    EXPECT_EQ(outcome.err, file.string() + ": too large: it needs more memory than the phone may use\n");
}

}  // namespace
}  // namespace phone::testing
