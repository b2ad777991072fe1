// Drives and files: a path never leaves its drive's folder.
#include <fstream>
#include <functional>
#include <optional>

#include "modules/prober_cases.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

TEST_F(PhoneTest, PathsThatWouldLeaveTheDriveFailLikeMissingFiles) {
    std::ofstream(drive(0, "secret.txt")) << "keep out";
    std::ofstream(root / "secret.txt") << "keep out";
    write_settings(4, "Prober", {{"case", prober::kOpenPathsOffTheDrive}});
    load("Prober");
    const auto marks = events("vibration");
    ASSERT_EQ(marks.size(), 15u);
    for (size_t i = 0; i + 1 < marks.size(); ++i) EXPECT_EQ(marks[i].number("power"), 0) << "escape " << i;
    EXPECT_EQ(marks.back().number("power"), 2) << "a path that stays inside its drive opens";
    EXPECT_TRUE(std::filesystem::exists(drive(4, "inside.txt")));
    // Nothing was created or truncated outside drive 4's folder.
    std::ifstream secret(drive(0, "secret.txt"));
    std::string text;
    std::getline(secret, text);
    EXPECT_EQ(text, "keep out");
    EXPECT_EQ(std::filesystem::file_size(root / "secret.txt"), 8u);
}

TEST_F(PhoneTest, ResolvesPathsCaseInsensitivelyInsideTheDrive) {
    std::filesystem::create_directories(drive(0, "Music/Rock"));
    std::ofstream(drive(0, "Music/Rock/Song.MP3")) << "x";
    auto resolved = phone().files().resolve("0:\\music\\ROCK\\song.mp3");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->host, std::filesystem::canonical(drive(0, "Music/Rock/Song.MP3")));
    EXPECT_FALSE(phone().files().resolve("0:\\music\\..\\..\\4\\x"));
}

TEST_F(PhoneTest, LinkInsideADriveCannotLeadOutOfIt) {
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
    const int handle = files.open("4:\\DAze\\etc\\existing.txt", 0x8000, "test");
    EXPECT_NE(handle, -1);
    EXPECT_EQ(files.close(handle), 0);
    EXPECT_FALSE(std::filesystem::exists(drive(4, "DAze/etc/new.txt")));
}

// A path one byte too long would, cut to the limit, name abc in the drive's
// root: it opens nothing and makes no file. One of exactly the limit opens.
TEST_F(PhoneTest, PathLongerThanTheLimitFailsRatherThanNamingAnotherFile) {
    write_settings(4, "Prober", {{"case", prober::kLongPaths}});
    load("Prober");
    std::vector<int64_t> marks;
    for (const Event &mark : events("vibration")) marks.push_back(mark.number("power"));
    EXPECT_EQ(marks, (std::vector<int64_t>{1, 3}));
    EXPECT_FALSE(std::filesystem::exists(drive(4, "abc")));
    EXPECT_FALSE(std::filesystem::exists(drive(4, "abc.txt.bak")));
    EXPECT_TRUE(std::filesystem::exists(drive(4, "xyz")));
}

// The module tries to hold 100 files open: the phone gives it its fixed
// number, whatever the host allows, and one more once one is closed.
TEST_F(PhoneTest, OpenFilesAreLimitedToThePhonesOwnNumber) {
    write_settings(4, "Prober", {{"case", prober::kHoldManyFiles}});
    load("Prober");
    std::vector<int64_t> marks;
    for (const Event &mark : events("vibration")) marks.push_back(mark.number("power"));
    EXPECT_EQ(marks, (std::vector<int64_t>{FileSystem::kMostOpenFiles, 1, 2}));
    EXPECT_EQ(phone().files().open_count(), 0u);
}

// ---- a drive's capacity --------------------------------------------------

std::vector<int64_t> Marks(const std::vector<Event> &vibrations) {
    std::vector<int64_t> marks;
    for (const Event &mark : vibrations) marks.push_back(mark.number("power"));
    return marks;
}

// The module writes 200 KB to a drive with 100 000 bytes free: it gets a
// short write of what fits, then nothing, and the host file holds no more.
TEST_F(PhoneTest, WritesPastTheDrivesFreeSpaceAreShort) {
    config.drives[0].free_bytes = 100'000;
    write_settings(4, "Prober", {{"case", prober::kFillDriveZero}});
    load("Prober");
    EXPECT_EQ(Marks(events("vibration")), (std::vector<int64_t>{100'000, 1}));
    EXPECT_EQ(std::filesystem::file_size(drive(0, "big.bin")), 100'000u);
    EXPECT_EQ(phone().files().free_space(0), 0);
}

// The free space the module reads drops by what it wrote and comes back when
// the file is rewritten shorter, or removed.
TEST_F(PhoneTest, FreeSpaceFollowsTheFilesWrittenTruncatedAndRemoved) {
    config.drives[0].free_bytes = 1'000'000;
    write_settings(4, "Prober", {{"case", prober::kFreeSpaceAsAFileChanges}});
    load("Prober");
    EXPECT_EQ(Marks(events("vibration")), (std::vector<int64_t>{1'000'000, 990'000, 999'000}));
    std::filesystem::remove(drive(0, "log.bin"));
    EXPECT_EQ(phone().files().free_space(0), 1'000'000);
}

// ---- kept lookups ----------------------------------------------------------

namespace fs = std::filesystem;

// A guest path is looked up, the drive changes, and the same path is looked
// up again, step after step: the answer must always be the one a fresh walk
// through the folders gives. Each step's host file is relative to drive 0's
// folder, or nothing where the path must be refused.
struct Step {
    // d0: drive 0's folder; outside: a folder beside the drives.
    std::function<void(const fs::path &d0, const fs::path &outside, FileSystem &files)> change;
    std::optional<std::string> host;
};
struct LookupCase {
    const char *name;
    std::function<void(const fs::path &d0, const fs::path &outside)> start;
    const char *guest;
    std::optional<std::string> first;  // the answer before any change
    std::vector<Step> steps;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

// Opens and closes a file as a module's OpenFile would, creating it.
void Create(FileSystem &files, const char *guest) {
    const int handle = files.open(guest, 0x302, "test");
    ASSERT_NE(handle, -1) << guest;
    ASSERT_EQ(files.close(handle), 0);
}

class KeptLookups : public PhoneTest, public ::testing::WithParamInterface<LookupCase> {
 protected:
    // Both ways of looking a path up give the same answer.
    ::testing::AssertionResult Leads(std::string_view guest, const std::optional<std::string> &expected) {
        const FileSystem::Resolved *looked_up = phone().files().lookup(guest);
        const std::optional<fs::path> seen = looked_up ? std::optional(looked_up->host) : std::nullopt;
        const auto resolved = phone().files().resolve(guest);
        if (seen != (resolved ? std::optional(resolved->host) : std::nullopt)) {
            return ::testing::AssertionFailure() << "lookup and resolve disagree";
        }
        if (!expected) {
            if (!resolved) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "not refused: leads to " << resolved->host;
        }
        if (!resolved) return ::testing::AssertionFailure() << "refused, not " << *expected;
        const fs::path want = fs::weakly_canonical(drive(0, *expected));
        if (resolved->host == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "leads to " << resolved->host << ", not " << want;
    }
};

TEST_P(KeptLookups, SeeEveryChangeOfTheDriveAtOnce) {
    const LookupCase &c = GetParam();
    const fs::path d0 = drive(0), outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "keep out";
    if (c.start) c.start(d0, outside);
    FileSystem &files = phone().files();
    ASSERT_TRUE(files.caching()) << "this host cannot watch the drives, so nothing here is kept";
    // Twice, so the second answer comes from what the first one kept.
    EXPECT_TRUE(Leads(c.guest, c.first)) << "before any change";
    EXPECT_TRUE(Leads(c.guest, c.first)) << "looked up again";
    for (size_t k = 0; k < c.steps.size(); ++k) {
        c.steps[k].change(d0, outside, files);
        EXPECT_TRUE(Leads(c.guest, c.steps[k].host)) << "after change " << k + 1;
        EXPECT_TRUE(Leads(c.guest, c.steps[k].host)) << "again after change " << k + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeptLookups,
    ::testing::Values(
        LookupCase{"FileMadeInAnotherCase", nullptr, "0:\\notes.txt", "notes.txt",
                   {{[](const fs::path &d0, auto &, auto &) { std::ofstream(d0 / "NOTES.TXT") << "x"; }, "NOTES.TXT"}}},
        LookupCase{"FileAModuleCreates",
                   [](const fs::path &d0, auto &) { fs::create_directories(d0 / "Voice"); },
                   "0:\\voice\\hello.wav",
                   "Voice/hello.wav",
                   {{[](auto &, auto &, FileSystem &files) { Create(files, "0:\\VOICE\\HELLO.WAV"); },
                     "Voice/HELLO.WAV"}}},
        LookupCase{"FilesInFoldersMadeAfterTheLookup", nullptr, "0:\\new\\deep\\file.txt", "new/deep/file.txt",
                   {{[](const fs::path &d0, auto &, auto &) { fs::create_directory(d0 / "New"); },
                     "New/deep/file.txt"},
                    {[](const fs::path &d0, auto &, auto &) { fs::create_directory(d0 / "New" / "DEEP"); },
                     "New/DEEP/file.txt"},
                    {[](const fs::path &d0, auto &, auto &) { std::ofstream(d0 / "New" / "DEEP" / "File.txt") << "x"; },
                     "New/DEEP/File.txt"}}},
        LookupCase{"RemovedFileGivesWayToAnotherCase",
                   [](const fs::path &d0, auto &) { std::ofstream(d0 / "Song.wav") << "x"; },
                   "0:\\song.wav",
                   "Song.wav",
                   {{[](const fs::path &d0, auto &, auto &) { fs::remove(d0 / "Song.wav"); }, "song.wav"},
                    {[](const fs::path &d0, auto &, auto &) { std::ofstream(d0 / "SONG.WAV") << "x"; }, "SONG.WAV"}}},
        LookupCase{"RemovedAndRenamedFolders",
                   [](const fs::path &d0, auto &) {
                       fs::create_directories(d0 / "Data");
                       std::ofstream(d0 / "Data" / "x.txt") << "x";
                   },
                   "0:\\data\\x.txt",
                   "Data/x.txt",
                   {{[](const fs::path &d0, auto &, auto &) { fs::rename(d0 / "Data", d0 / "Old"); }, "data/x.txt"},
                    {[](const fs::path &d0, auto &, auto &) { fs::rename(d0 / "Old", d0 / "DATA"); }, "DATA/x.txt"},
                    {[](const fs::path &d0, auto &, auto &) { fs::remove_all(d0 / "DATA"); }, "data/x.txt"}}},
        LookupCase{"LinkOutMadeAfterTheLookup", nullptr, "0:\\out\\secret.txt", "out/secret.txt",
                   {{[](const fs::path &d0, const fs::path &outside, auto &) {
                         fs::create_directory_symlink(outside, d0 / "out");
                     },
                     std::nullopt}}},
        LookupCase{"FolderSwappedForALinkToItOutside",
                   [](const fs::path &d0, auto &) {
                       fs::create_directories(d0 / "box");
                       std::ofstream(d0 / "box" / "secret.txt") << "keep out";
                   },
                   "0:\\box\\secret.txt",
                   "box/secret.txt",
                   // The same folder, the same file: only the way to it changed.
                   {{[](const fs::path &d0, const fs::path &outside, auto &) {
                         fs::rename(d0 / "box", outside / "box");
                         fs::create_directory_symlink(outside / "box", d0 / "box");
                     },
                     std::nullopt}}},
        LookupCase{"LinkInsideTurnedOutward",
                   [](const fs::path &d0, auto &) {
                       fs::create_directories(d0 / "in");
                       std::ofstream(d0 / "in" / "secret.txt") << "x";
                       fs::create_directory_symlink(d0 / "in", d0 / "link");
                   },
                   "0:\\link\\secret.txt",
                   "in/secret.txt",
                   {{[](const fs::path &d0, const fs::path &outside, auto &) {
                         fs::remove(d0 / "link");
                         fs::create_directory_symlink(outside, d0 / "link");
                     },
                     std::nullopt},
                    {[](const fs::path &d0, auto &, auto &) {
                         fs::remove(d0 / "link");
                         fs::create_directory_symlink(d0 / "in", d0 / "link");
                     },
                     "in/secret.txt"}}},
        // The link's own target is outside, and outside is not watched: the
        // way back in can change without anything under the drive changing.
        LookupCase{"LinkThroughALinkOutside",
                   [](const fs::path &d0, const fs::path &outside) {
                       fs::create_directories(d0 / "in");
                       std::ofstream(d0 / "in" / "secret.txt") << "x";
                       fs::create_directory_symlink(d0 / "in", outside / "hop");
                       fs::create_directory_symlink(outside / "hop", d0 / "via");
                   },
                   "0:\\via\\secret.txt",
                   "in/secret.txt",
                   {{[](auto &, const fs::path &outside, auto &) {
                         fs::remove(outside / "hop");
                         fs::create_directory_symlink(outside, outside / "hop");
                     },
                     std::nullopt}}},
        LookupCase{"RefusedPathsStayRefused",
                   [](const fs::path &d0, const fs::path &outside) {
                       fs::create_directory_symlink(outside, d0 / "out");
                   },
                   "0:\\out\\secret.txt",
                   std::nullopt,
                   {{[](const fs::path &d0, auto &, auto &) { fs::create_directories(d0 / "elsewhere"); },
                     std::nullopt},
                    {[](auto &, const fs::path &outside, auto &) { std::ofstream(outside / "more.txt") << "x"; },
                     std::nullopt}}},
        LookupCase{"ClimbingAboveTheRootStaysRefused", nullptr, "0:\\a\\..\\..\\outside\\secret.txt",
                   std::nullopt,
                   {{[](const fs::path &d0, auto &, auto &) { fs::create_directories(d0 / "a"); }, std::nullopt}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A drive's whole folder swapped for another one under the same name: the
// new folder's files are found, and its changes still seen.
TEST_F(PhoneTest, KeptLookupsFollowADriveFolderThatIsReplaced) {
    FileSystem &files = phone().files();
    ASSERT_TRUE(files.caching());
    std::ofstream(drive(0, "a.txt")) << "x";
    ASSERT_TRUE(files.resolve("0:\\A.TXT"));
    EXPECT_EQ(files.resolve("0:\\A.TXT")->host, fs::canonical(drive(0, "a.txt")));

    fs::rename(drive(0), root / "old0");
    fs::create_directories(drive(0));
    std::ofstream(drive(0, "A.txt")) << "y";
    ASSERT_TRUE(files.resolve("0:\\A.TXT"));
    EXPECT_EQ(files.resolve("0:\\A.TXT")->host, fs::canonical(drive(0, "A.txt")));
    ASSERT_TRUE(files.resolve("0:\\b.txt"));
    EXPECT_EQ(files.resolve("0:\\b.txt")->host, fs::canonical(drive(0)) / "b.txt");
    std::ofstream(drive(0, "B.txt")) << "z";
    ASSERT_TRUE(files.resolve("0:\\b.txt"));
    EXPECT_EQ(files.resolve("0:\\b.txt")->host, fs::canonical(drive(0, "B.txt")));
}

// What a module creates it can open for reading at once, under any case;
// what is removed cannot be opened any more.
TEST_F(PhoneTest, FilesCreatedAndRemovedAreSeenByTheNextOpen) {
    FileSystem &files = phone().files();
    EXPECT_EQ(files.open("0:\\log.txt", 0x8000, "test"), -1);
    const int created = files.open("0:\\Log.TXT", 0x302, "test");
    ASSERT_NE(created, -1);
    ASSERT_EQ(files.close(created), 0);
    const int opened = files.open("0:\\log.txt", 0x8000, "test");
    EXPECT_NE(opened, -1);
    if (opened != -1) EXPECT_EQ(files.close(opened), 0);

    fs::remove(drive(0, "Log.TXT"));
    EXPECT_EQ(files.open("0:\\log.txt", 0x8000, "test"), -1);
    EXPECT_EQ(files.open("0:\\Log.TXT", 0x8000, "test"), -1);
}

}  // namespace
}  // namespace phone::testing
