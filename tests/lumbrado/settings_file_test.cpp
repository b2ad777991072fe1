// Lumbrado's settings file: where it is read from, when it is written, and
// what survives a failure. The settings in force show in the first flash,
// which main makes at once when music already plays: its light level is the
// "light" item.
#include <fstream>
#include <iterator>

#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

constexpr const char *kDrive4File = "4:\\DAze\\etc\\Lumbrado.bcfg";

class LumbradoSettingsFile : public PhoneTest {
 protected:
    static std::vector<uint8_t> Defaults() { return SettingsBlock::Defaults("Lumbrado").bytes(); }

    // The defaults with the light level changed: an edited settings file.
    static std::vector<uint8_t> Edited(uint32_t light) {
        SettingsBlock block = SettingsBlock::Defaults("Lumbrado");
        block.set_value(block.item("light"), light);
        return block.bytes();
    }

    static void Write(const std::filesystem::path &file, const std::vector<uint8_t> &bytes) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    static std::vector<uint8_t> Read(const std::filesystem::path &file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Starts Lumbrado with music playing; returns the level of its first flash.
    int64_t FirstFlashLevel() {
        phone().devices().set_music(true);
        load("Lumbrado");
        const auto lights = events("light");
        return lights.empty() ? -1 : lights.front().number("level");
    }
};

TEST_F(LumbradoSettingsFile, FirstStartCreatesTheDriveFourFileWithTheDefaultsAndLeavesDriveZeroAlone) {
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), Defaults());
    EXPECT_EQ(Defaults().size(), 672u);
    EXPECT_FALSE(std::filesystem::exists(settings_file(0, "Lumbrado")));
    EXPECT_EQ(texts({"file"}), (std::vector<std::string>{"0 settings file 4:\\DAze\\etc\\Lumbrado.bcfg created, 672 bytes"}));
}

TEST_F(LumbradoSettingsFile, DriveFourAbsentLoadsTheDriveZeroFileAndLeavesItUnchanged) {
    config.drives[4].mode = DriveConfig::Mode::kAbsent;
    Write(settings_file(0, "Lumbrado"), Edited(42));
    EXPECT_EQ(FirstFlashLevel(), 42);
    EXPECT_EQ(Read(settings_file(0, "Lumbrado")), Edited(42));
    EXPECT_TRUE(events("file").empty());
}

TEST_F(LumbradoSettingsFile, DriveFourAbsentWithoutAFileCreatesItOnDriveZero) {
    config.drives[4].mode = DriveConfig::Mode::kAbsent;
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_EQ(Read(settings_file(0, "Lumbrado")), Defaults());
}

TEST_F(LumbradoSettingsFile, WritableDriveFourWinsOverAnEditedFileOnDriveZero) {
    Write(settings_file(0, "Lumbrado"), Edited(42));
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), Defaults());
    EXPECT_EQ(Read(settings_file(0, "Lumbrado")), Edited(42));
}

TEST_F(LumbradoSettingsFile, LongerFileLoadsItsFirstBytesAndIsLeftUnchanged) {
    auto longer = Edited(42);
    longer.insert(longer.end(), 28, 0x5A);
    Write(settings_file(4, "Lumbrado"), longer);
    EXPECT_EQ(FirstFlashLevel(), 42);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), longer);
    EXPECT_TRUE(events("file").empty());
}

TEST_F(LumbradoSettingsFile, FileOneByteShortIsRewrittenFromTheBlockWhichStaysAsBuilt) {
    auto shorter = Edited(42);
    shorter.pop_back();
    Write(settings_file(4, "Lumbrado"), shorter);
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), Defaults());
    EXPECT_EQ(texts({"file"}), (std::vector<std::string>{"0 settings file 4:\\DAze\\etc\\Lumbrado.bcfg rewritten, 672 bytes"}));
}

TEST_F(LumbradoSettingsFile, NoMemoryForTheScratchBufferTouchesNoFile) {
    Write(settings_file(4, "Lumbrado"), Edited(42));
    phone().heap().fail_size(672);
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_EQ(Read(settings_file(4, "Lumbrado")), Edited(42));
    EXPECT_FALSE(std::filesystem::exists(settings_file(0, "Lumbrado")));
    EXPECT_TRUE(events("file").empty());
    EXPECT_EQ(phone().heap().failed(), 2u) << "drive 4, then drive 0, each asked once";
}

TEST_F(LumbradoSettingsFile, FailedCreateOnBothDrivesRunsOnTheBuiltInSettings) {
    config.drives[4].mode = DriveConfig::Mode::kReadOnly;
    config.drives[0].mode = DriveConfig::Mode::kReadOnly;
    EXPECT_EQ(FirstFlashLevel(), 100);
    EXPECT_FALSE(std::filesystem::exists(settings_file(4, "Lumbrado")));
    EXPECT_FALSE(std::filesystem::exists(settings_file(0, "Lumbrado")));
    EXPECT_TRUE(phone().heap().live().empty()) << "the scratch buffer is released on every path";
}

TEST_F(LumbradoSettingsFile, ReadOnlyDriveFourWithoutAFileFallsBackToDriveZero) {
    config.drives[4].mode = DriveConfig::Mode::kReadOnly;
    Write(settings_file(0, "Lumbrado"), Edited(42));
    EXPECT_EQ(FirstFlashLevel(), 42);
}

TEST_F(LumbradoSettingsFile, ShortWriteOnDriveFourFailsOverToDriveZero) {
    phone().files().limit_writes(kDrive4File, 100);
    EXPECT_EQ(FirstFlashLevel(), 100);
    // The short file stays as written; drive 0 then gets the whole block.
    EXPECT_EQ(std::filesystem::file_size(settings_file(4, "Lumbrado")), 100u);
    EXPECT_EQ(Read(settings_file(0, "Lumbrado")), Defaults());
}

}  // namespace
}  // namespace phone::testing
