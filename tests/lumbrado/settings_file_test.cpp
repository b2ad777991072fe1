// Lumbrado's settings file: where it is read from, when it is written, and
// what survives a failure. The settings in force show in the first flash,
// which main makes at once when music already plays: its light level is the
// "light" item.
#include <fstream>
#include <iterator>
#include <optional>

#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

using Mode = DriveConfig::Mode;
using Texts = std::vector<std::string>;

// A settings file as a test lays it down or finds it.
enum class File {
    kNone,
    kDefaults,
    kEdited,        // the defaults with the light level at 42
    kLonger,        // the edited file with 28 bytes more
    kOneByteShort,  // the edited file less its last byte
    kFirst100,      // the defaults' first 100 bytes, as a write cut short leaves them
};

std::vector<uint8_t> Bytes(File file) {
    SettingsBlock block = SettingsBlock::Defaults("Lumbrado");
    if (file == File::kDefaults) return block.bytes();
    if (file == File::kFirst100) return {block.bytes().begin(), block.bytes().begin() + 100};
    block.set_value(block.item("light"), 42);
    std::vector<uint8_t> bytes = block.bytes();
    if (file == File::kLonger) bytes.insert(bytes.end(), 28, 0x5A);
    if (file == File::kOneByteShort) bytes.pop_back();
    return file == File::kNone ? std::vector<uint8_t>{} : bytes;
}

enum class Failure { kNone, kNoMemoryForTheBlock, kShortWriteOnDriveFour };

struct SettingsFileCase {
    const char *name;
    Mode drive4, drive0;
    File on4, on0;  // before the start
    Failure failure;
    int64_t level;  // the first flash's
    File after4, after0;
    Texts file_events;
    size_t failed_allocations = 0;
};
void PrintTo(const SettingsFileCase &c, std::ostream *out) { *out << c.name; }

constexpr Mode kWritable = Mode::kWritable, kReadOnly = Mode::kReadOnly, kAbsent = Mode::kAbsent;

const Texts kCreatedOn4 = {"0 settings file 4:\\DAze\\etc\\Lumbrado.bcfg created, 672 bytes"};
const Texts kCreatedOn0 = {"0 settings file 0:\\DAze\\etc\\Lumbrado.bcfg created, 672 bytes"};
const Texts kRewrittenOn4 = {"0 settings file 4:\\DAze\\etc\\Lumbrado.bcfg rewritten, 672 bytes"};
const Texts kCutShortOn4ThenCreatedOn0 = {"0 settings file 4:\\DAze\\etc\\Lumbrado.bcfg created, 100 bytes",
                                          kCreatedOn0.front()};

class LumbradoSettingsFile : public PhoneTest, public ::testing::WithParamInterface<SettingsFileCase> {
 protected:
    static void Write(const std::filesystem::path &file, File contents) {
        if (contents == File::kNone) return;
        const std::vector<uint8_t> bytes = Bytes(contents);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    // The file's bytes; empty when there is none.
    static std::vector<uint8_t> Read(const std::filesystem::path &file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// Starts Lumbrado with music playing, so its first flash shows the light
// level it loaded; then looks at both drives' files.
TEST_P(LumbradoSettingsFile, LoadsWritesAndKeepsTheFilesAsTheFirmwareWould) {
    const SettingsFileCase &c = GetParam();
    ASSERT_EQ(Bytes(File::kDefaults).size(), 672u);
    config.drives[4].mode = c.drive4;
    config.drives[0].mode = c.drive0;
    Write(settings_file(4, "Lumbrado"), c.on4);
    Write(settings_file(0, "Lumbrado"), c.on0);
    if (c.failure == Failure::kNoMemoryForTheBlock) phone().heap().fail_size(672);
    if (c.failure == Failure::kShortWriteOnDriveFour) phone().files().limit_writes("4:\\DAze\\etc\\Lumbrado.bcfg", 100);
    phone().devices().set_music(true);
    load("Lumbrado");

    const auto lights = events("light");
    ASSERT_FALSE(lights.empty()) << "no flash";
    EXPECT_EQ(lights.front().number("level"), c.level);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), Bytes(c.after4)) << "drive 4";
    EXPECT_EQ(Read(settings_file(0, "Lumbrado")), Bytes(c.after0)) << "drive 0";
    EXPECT_EQ(texts({"file"}), c.file_events);
    // A scratch buffer refused is asked for once per drive; one it had is
    // released on every path.
    EXPECT_EQ(phone().heap().failed(), c.failed_allocations);
    EXPECT_TRUE(phone().heap().live().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, LumbradoSettingsFile,
    ::testing::Values(
        // Each: its name; drives 4 and 0; their files before; the failure
        // made; then the first flash's level; the files after; the file
        // events; the allocations refused.
        SettingsFileCase{"FirstStartCreatesTheDriveFourFileWithTheDefaultsAndLeavesDriveZeroAlone",
                         kWritable, kWritable, File::kNone, File::kNone, Failure::kNone,
                         100, File::kDefaults, File::kNone, kCreatedOn4},
        SettingsFileCase{"DriveFourAbsentLoadsTheDriveZeroFileAndLeavesItUnchanged",
                         kAbsent, kWritable, File::kNone, File::kEdited, Failure::kNone,
                         42, File::kNone, File::kEdited, {}},
        SettingsFileCase{"DriveFourAbsentWithoutAFileCreatesItOnDriveZero",
                         kAbsent, kWritable, File::kNone, File::kNone, Failure::kNone,
                         100, File::kNone, File::kDefaults, kCreatedOn0},
        SettingsFileCase{"WritableDriveFourWinsOverAnEditedFileOnDriveZero",
                         kWritable, kWritable, File::kNone, File::kEdited, Failure::kNone,
                         100, File::kDefaults, File::kEdited, kCreatedOn4},
        SettingsFileCase{"LongerFileLoadsItsFirstBytesAndIsLeftUnchanged",
                         kWritable, kWritable, File::kLonger, File::kNone, Failure::kNone,
                         42, File::kLonger, File::kNone, {}},
        SettingsFileCase{"FileOneByteShortIsRewrittenFromTheBlockWhichStaysAsBuilt",
                         kWritable, kWritable, File::kOneByteShort, File::kNone, Failure::kNone,
                         100, File::kDefaults, File::kNone, kRewrittenOn4},
        SettingsFileCase{"NoMemoryForTheScratchBufferTouchesNoFile",
                         kWritable, kWritable, File::kEdited, File::kNone, Failure::kNoMemoryForTheBlock,
                         100, File::kEdited, File::kNone, {}, 2},
        SettingsFileCase{"FailedCreateOnBothDrivesRunsOnTheBuiltInSettings",
                         kReadOnly, kReadOnly, File::kNone, File::kNone, Failure::kNone,
                         100, File::kNone, File::kNone, {}},
        SettingsFileCase{"ReadOnlyDriveFourWithoutAFileFallsBackToDriveZero",
                         kReadOnly, kWritable, File::kNone, File::kEdited, Failure::kNone,
                         42, File::kNone, File::kEdited, {}},
        // The short file stays as written; drive 0 then gets the whole block.
        SettingsFileCase{"ShortWriteOnDriveFourFailsOverToDriveZero",
                         kWritable, kWritable, File::kNone, File::kNone, Failure::kShortWriteOnDriveFour,
                         100, File::kFirst100, File::kDefaults, kCutShortOn4ThenCreatedOn0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
