// Drives and files: a path never leaves its drive's folder.
#include <fstream>

#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

TEST_F(PhoneTest, PathsThatWouldLeaveTheDriveFailLikeMissingFiles) {
    std::ofstream(drive(0, "secret.txt")) << "keep out";
    std::ofstream(root / "secret.txt") << "keep out";
    write_settings(4, "Prober", {{"case", 12}});
    load("Prober");
    const auto marks = events("vibration");
    // Prober leaves one mark per path it tries: fourteen escape attempts, each expected to fail
    // with power 0, then one path inside drive 4 that opens with power 2.
    ASSERT_EQ(marks.size(), 15u);
    for (size_t i = 0; i + 1 < marks.size(); ++i) EXPECT_EQ(marks[i].number("power"), 0) << "escape " << i;
    EXPECT_EQ(marks.back().number("power"), 2) << "a path that stays inside its drive opens";
    EXPECT_TRUE(std::filesystem::exists(drive(4, "inside.txt")));
    // Nothing was created or truncated outside drive 4's folder.
    std::ifstream secret(drive(0, "secret.txt"));
    std::string text;
    std::getline(secret, text);
    EXPECT_EQ(text, "keep out");
    // Eight bytes is the length of "keep out", so this file was neither truncated nor written to.
    EXPECT_EQ(std::filesystem::file_size(root / "secret.txt"), 8u);
}

TEST_F(PhoneTest, ResolvesPathsCaseInsensitivelyInsideTheDrive) {
    std::filesystem::create_directories(drive(0, "Music/Rock"));
    std::ofstream(drive(0, "Music/Rock/Song.MP3")) << "x";
    // The path is given in mixed case with backslashes, and it must resolve to the file's real
    // spelling on the host.
    auto resolved = phone().files().resolve("0:\\music\\ROCK\\song.mp3");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->host, std::filesystem::canonical(drive(0, "Music/Rock/Song.MP3")));
    // The two ".." steps climb above drive 0's folder, so the path is refused even though it names
    // a drive folder.
    EXPECT_FALSE(phone().files().resolve("0:\\music\\..\\..\\4\\x"));
}

TEST_F(PhoneTest, LinkInsideADriveCannotLeadOutOfIt) {
    // The link points at the parent of every drive folder, so following it would leave drive 0.
    std::filesystem::create_directory_symlink(root, drive(0, "out"));
    EXPECT_FALSE(phone().files().resolve("0:\\out\\4\\DAze"));
}

TEST_F(PhoneTest, AbsentDriveHasNoFilesAndReadOnlyDriveTakesNoWrites) {
    config.drives[0].mode = DriveConfig::Mode::kAbsent;
    config.drives[4].mode = DriveConfig::Mode::kReadOnly;
    std::ofstream(drive(4, "DAze/etc/existing.txt")) << "x";
    FileSystem &files = phone().files();
    EXPECT_EQ(files.open("0:\\DAze\\etc\\anything", 0x8000, "test"), -1);
    EXPECT_EQ(files.open("4:\\DAze\\etc\\existing.txt", 0x302, "test"), -1);
    EXPECT_EQ(files.open("4:\\DAze\\etc\\new.txt", 0x302, "test"), -1);
    // These flags open the existing file here, so the earlier failure on drive 0 comes from the
    // drive being absent, not from the flags.
    const int handle = files.open("4:\\DAze\\etc\\existing.txt", 0x8000, "test");
    EXPECT_NE(handle, -1);
    EXPECT_EQ(files.close(handle), 0);
    EXPECT_FALSE(std::filesystem::exists(drive(4, "DAze/etc/new.txt")));
}

}  // namespace
}  // namespace phone::testing
