// The settings tool: show, set and check settings files from their headers
// alone; a damaged file is one error line, never a crash.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands/settings_tool.h"
#include "support/phone_fixture.h"
#include "text.h"

namespace phone::testing {
namespace {

// The outcome of one in-process run of the settings tool: the exit status it returned and all it
// wrote to out and err, kept as strings so tests can search them and count their lines.
struct ToolResult {
    int status;
    std::string out, err;
};

// Gives every settings-tool test two helpers on top of PhoneTest: tool runs the command in
// process, and file places a name inside the fixture's root folder, where each test makes its
// files.
class SettingsToolTest : public PhoneTest {
 protected:
    // Args start at the command word, as in {"show", path}, with no program name before it; the
    // status is what RunSettingsTool returns, so a failing case never ends the test process.
    ToolResult tool(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = RunSettingsTool(args, out, err);
        return {status, out.str(), err.str()};
    }
    std::string file(const std::string &name) const { return (root / name).string(); }
};

// Parameterised by a module name, which is handed as text to the tool's defaults and check
// commands and to SettingsBlock::Defaults.
class SettingsToolRoundTrip : public SettingsToolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SettingsToolRoundTrip, DefaultsShowSetAndCheck) {
    const std::string module = GetParam();
    const std::string path = file(module + ".bcfg");
    // Every later step reads back this file, so a failed defaults run stops the test here rather
    // than in a confusing later assertion.
    ASSERT_EQ(tool({"defaults", module, path}).status, 0);
    const SettingsBlock defaults = SettingsBlock::Defaults(module);

    const ToolResult shown = tool({"show", path});
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const auto &item : defaults.items()) EXPECT_NE(shown.out.find('"' + item.label + '"'), std::string::npos) << item.label;
    // "<-" is the marker show puts beside a value outside its bounds, as in "500   <- out of
    // bounds 0..100" in the next test, so default values must never carry it.
    EXPECT_EQ(shown.out.find("<-"), std::string::npos) << "defaults lie within their bounds";

    // The first unsigned item, set to its largest value by label, then past it.
    const SettingsItem *item = nullptr;
    // Keeps the first unsigned item only: once item is set, the !item test stops later matches
    // from replacing it.
    for (const auto &i : defaults.items()) {
        if (i.kind == ItemKind::kUnsigned && !item) item = &i;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(tool({"set", path, item->label, std::to_string(item->max)}).status, 0);
    EXPECT_EQ(SettingsBlock::FromFile(path).value(*item), item->max);
    // "#" followed by the index addresses the item by position instead of label; the sum is taken
    // in 64 bits, so it is one past max even when max is the top value of a 32-bit field.
    const ToolResult refused = tool({"set", path, "#" + std::to_string(item->index), std::to_string(uint64_t{item->max} + 1)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("out of bounds"), std::string::npos) << refused.err;
    // The value is read back from the file, not from the block held in memory, so this proves the
    // refused set wrote nothing.
    EXPECT_EQ(SettingsBlock::FromFile(path).value(*item), item->max) << "a refused value leaves the file as it was";

    EXPECT_EQ(tool({"check", path, module}).status, 0);
}

// The generator names each instance after its module, so a failure reads as
// DefaultsShowSetAndCheck/Lumbrado and not as a bare number.
INSTANTIATE_TEST_SUITE_P(Modules, SettingsToolRoundTrip, ::testing::Values("Lumbrado", "Quillet", "Sornevak", "Tessaly"),
                         [](const auto &info) { return info.param; });

TEST_F(SettingsToolTest, SetsChoicesByLabelOrIndexAndFlagsValuesOutOfBounds) {
    const std::string path = file("L.bcfg");
    // Its status goes unchecked here; if the file were missing, the set calls below would fail on
    // it.
    tool({"defaults", "Lumbrado", path});
    EXPECT_EQ(tool({"set", path, "vibra", "on"}).status, 0);
    EXPECT_EQ(tool({"set", path, "display", "0"}).status, 0);
    EXPECT_EQ(tool({"set", path, "work", "3"}).status, 1) << "three choices: 0, 1, 2";
    SettingsBlock block = SettingsBlock::FromFile(path);
    // The stored value is the index of the choice "on" within its list, not its text.
    EXPECT_EQ(block.value(block.item("vibra")), 1u);
    EXPECT_EQ(block.value(block.item("display")), 0u);
    // A file edited by something else may hold anything: shown and flagged.
    block.set_value(block.item("light"), 500);
    block.write(path);
    const ToolResult shown = tool({"show", path});
    EXPECT_NE(shown.out.find("500   <- out of bounds 0..100"), std::string::npos) << shown.out;
    EXPECT_EQ(tool({"check", path, "Lumbrado"}).status, 1);
}

// Prober's 48-byte defaults checked against Lumbrado's 672-byte block: the mismatch is a finding,
// so it goes to out, not err, while the status is still 1.
TEST_F(SettingsToolTest, CheckFindsAFileOfAnotherModule) {
    const std::string path = file("P.bcfg");
    tool({"defaults", "Prober", path});
    const ToolResult checked = tool({"check", path, "Lumbrado"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("48 bytes where the module's block has 672"), std::string::npos) << checked.out;
}

// A label field is 32 bytes, so a label that fills it has no terminator; the parser must stop at
// the field's end rather than read on into the next item.
TEST_F(SettingsToolTest, LabelFillingAllThirtyTwoBytesIsReadWithoutATerminator) {
    // One unsigned item whose label is exactly 32 Windows-1251 bytes, then a
    // second item right behind it.
    const std::string label = Utf8ToCp1251("Сообщать о низкой темп. аккум-ра");
    ASSERT_EQ(label.size(), 32u);
    // Two 48-byte items built by hand, zero-filled: a word at 0, the 32-byte label at 4, then
    // words 0, 50 and 7 at 36, the last of which value() must return.
    std::vector<uint8_t> bytes(96, 0);
    const uint32_t words[] = {1, 0, 50, 7};
    std::memcpy(bytes.data(), &words[0], 4);
    std::memcpy(bytes.data() + 4, label.data(), 32);
    std::memcpy(bytes.data() + 36, &words[1], 12);
    // The second item starts at 48 with the same first word; its label "next" is followed by
    // zeros, so it ends with a terminator at 56.
    std::memcpy(bytes.data() + 48, &words[0], 4);
    std::memcpy(bytes.data() + 52, "next", 4);
    const SettingsBlock block = SettingsBlock::Parse(bytes, "test");
    ASSERT_EQ(block.items().size(), 2u);
    // The label comes back as UTF-8, so Parse converts the Windows-1251 bytes; comparing with the
    // raw label would fail.
    EXPECT_EQ(block.items()[0].label, "Сообщать о низкой темп. аккум-ра");
    EXPECT_EQ(block.value(block.items()[0]), 7u);
    EXPECT_EQ(block.items()[1].label, "next");
}

// One way to spoil Lumbrado's default bytes, paired with a piece of the error message that the
// spoiling must cause.
struct Damaged {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *fault;
};
// Lets the test framework print just the case name; without it, it would try to print the
// std::function member.
void PrintTo(const Damaged &c, std::ostream *out) { *out << c.name; }

class SettingsToolDamaged : public SettingsToolTest, public ::testing::WithParamInterface<Damaged> {};

// Each damaged file goes through show, set and check in turn, and each must exit 1 with exactly
// one error line starting "path: " and holding the expected fault.
TEST_P(SettingsToolDamaged, OneErrorLineNamingTheFile) {
    std::vector<uint8_t> bytes = SettingsBlock::Defaults("Lumbrado").bytes();
    GetParam().spoil(bytes);
    const std::string path = file("damaged.bcfg");
    // Binary mode writes the bytes exactly as they are, so no line-end conversion alters the
    // damage.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    for (const auto &args : {std::vector<std::string>{"show", path}, {"set", path, "freq", "1"}, {"check", path, "Lumbrado"}}) {
        const ToolResult result = tool(args);
        EXPECT_EQ(result.status, 1) << args[0];
        // rfind with start position 0 can only match at the beginning, so this is a starts-with
        // test.
        EXPECT_EQ(result.err.rfind(path + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(GetParam().fault), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// Cases: an empty file, a cut at 60 inside an item header, a cut at 140 inside choices, byte 48
// set to kind 9, and byte 139, the last of the four-byte count at 136, raised to 0x7F so the count
// runs beyond the file.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsToolDamaged,
    ::testing::Values(Damaged{"Empty", [](auto &b) { b.clear(); }, "empty settings file"},
                      Damaged{"TruncatedHeader", [](auto &b) { b.resize(60); }, "truncated item header"},
                      Damaged{"TruncatedChoices", [](auto &b) { b.resize(140); }, "runs past the end"},
                      Damaged{"LabelWithALineBreak",
                              [](auto &b) {
                                  // The fault sought is a backslash followed by n: the break must
                                  // be shown escaped so the message stays one line, and it must be
                                  // the one reported although the cut at 140 alone reports running
                                  // past the end.
                                  b[101] = '\n';
                                  b.resize(140);
                              },
                              "\\n"},
                      Damaged{"UnknownKind", [](auto &b) { b[48] = 9; }, "unknown item kind 9"},
                      Damaged{"HugeChoiceCount", [](auto &b) { b[96 + 40 + 3] = 0x7F; }, "runs past the end"}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing file and an unknown module for defaults are failures of input, status 1, not usage
// errors, which exit 2.
TEST_F(SettingsToolTest, MissingFileAndBadUsage) {
    const ToolResult missing = tool({"show", file("nothing.bcfg")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot be opened"), std::string::npos);
    EXPECT_EQ(tool({"defaults", "NoSuchModule", file("x.bcfg")}).status, 1);
}

// Bad usage: exit status 2 and one line that says what is wrong, and
// nothing written.
struct BadUsage {
    const char *name;
    std::vector<std::string> args;
    const char *fault;  // a piece of the error line
};

void PrintTo(const BadUsage &c, std::ostream *os) { *os << c.name; }

class SettingsToolBadUsage : public SettingsToolTest, public ::testing::WithParamInterface<BadUsage> {};

// A usage fault must write nothing to out, exactly one line to err, and exit 2.
TEST_P(SettingsToolBadUsage, ExitsTwoWithOneLineNamingTheFault) {
    const ToolResult result = tool(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(GetParam().fault), std::string::npos) << result.err;
}

// CheckWithoutAModule's expected piece ends in "\n", so its message must end right after "is
// required"; UnknownOption checks only that the bad option is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsToolBadUsage,
    ::testing::Values(BadUsage{"UnknownCommand", {"frobnicate"}, "phone settings: no command \"frobnicate\" (show, set"},
                      BadUsage{"NearMissCommand", {"shwo", "a.bcfg"}, "did you mean \"show\"?"},
                      BadUsage{"ShowWithoutAFile", {"show"}, "phone settings show: FILE is required"},
                      BadUsage{"SetWithoutAValue", {"set", "a.bcfg", "#0"}, "phone settings set: VALUE is required"},
                      BadUsage{"DefaultsWithTooMany", {"defaults", "Quillet", "a", "b"},
                               "phone settings defaults: The following argument was not expected: b"},
                      BadUsage{"CheckWithoutAModule", {"check", "a.bcfg"}, "phone settings check: MODULE is required\n"},
                      BadUsage{"UnknownOption", {"show", "--jsn", "a.bcfg"}, "--jsn"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each command must appear on its own line, after a newline and two spaces and followed by a
// space, so a command named only in running text does not count.
TEST_F(SettingsToolTest, NoCommandShowsTheUsageAndExitsTwo) {
    const ToolResult result = tool({});
    EXPECT_EQ(result.status, 2);
    for (const char *command : {"show", "set", "defaults", "check", "labels"}) {
        EXPECT_NE(result.err.find(std::string("\n  ") + command + " "), std::string::npos) << result.err;
    }
}

// Reads the whole file in binary mode into a string, byte for byte, for comparing contents before
// and after.
std::string Contents(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names a wrong kind of file; "@" in an argument stands for the test's
// folder, where the fixture below has made its files.
struct BadFile {
    const char *name;
    std::vector<std::string> args;
    const char *file;   // the file the error line must start with
    const char *fault;  // a piece of that line
};
void PrintTo(const BadFile &c, std::ostream *out) { *out << c.name; }

class SettingsToolBadFile : public SettingsToolTest, public ::testing::WithParamInterface<BadFile> {};

// Every case runs against the same set-up: a good Lumbrado file, two folders named like files, and
// two files one byte past each size limit. Afterwards the good file and the folder must be
// unchanged.
TEST_P(SettingsToolBadFile, OneErrorLineAndNoInputChanged) {
    const std::string folder = root.string();
    // Only the first "@" is replaced; each argument in these cases holds at most one.
    auto place = [&](std::string text) {
        if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, folder);
        return text;
    };
    ASSERT_EQ(tool({"defaults", "Lumbrado", file("good.bcfg")}).status, 0);
    std::filesystem::create_directories(root / "folder.bcfg");
    std::filesystem::create_directories(root / "Folder.elf");
    // Sparse, so they cost nothing on disk: just past each limit.
    std::ofstream(root / "huge.bcfg").close();
    // resize_file extends with zeros without writing data: 64 * 1024 + 1 = 65537 bytes and 16 *
    // 1024 * 1024 + 1 = 16777217 bytes, the sizes the error messages must quote.
    std::filesystem::resize_file(root / "huge.bcfg", 64 * 1024 + 1);
    std::ofstream(root / "huge.elf").close();
    std::filesystem::resize_file(root / "huge.elf", 16 * 1024 * 1024 + 1);
    // The snapshot lets every case, even one that never names good.bcfg, prove it left that file
    // as it was.
    const std::string before = Contents(root / "good.bcfg");

    std::vector<std::string> args;
    for (const auto &arg : GetParam().args) args.push_back(place(arg));
    const ToolResult result = tool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(place(GetParam().file) + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(GetParam().fault), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(Contents(root / "good.bcfg"), before);
    EXPECT_TRUE(std::filesystem::is_directory(root / "folder.bcfg"));
}

// The device cases need a Unix system: /dev/zero is endless and is refused as not a regular file,
// and writing /dev/full fails with no space left. A MODULE argument ending in .elf is read as a
// file, which is why Folder.elf is refused as a folder.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsToolBadFile,
    ::testing::Values(
        BadFile{"ShowFolder", {"show", "@/folder.bcfg"}, "@/folder.bcfg", "is a folder, not a regular file"},
        BadFile{"SetFolder", {"set", "@/folder.bcfg", "freq", "1"}, "@/folder.bcfg", "is a folder, not a regular file"},
        BadFile{"CheckFolder", {"check", "@/folder.bcfg", "Lumbrado"}, "@/folder.bcfg", "is a folder"},
        BadFile{"DefaultsOfAFolderNamedLikeAnElf", {"defaults", "@/Folder.elf", "@/out.bcfg"}, "@/Folder.elf", "is a folder"},
        BadFile{"CheckAgainstAFolderNamedLikeAnElf", {"check", "@/good.bcfg", "@/Folder.elf"}, "@/Folder.elf", "is a folder"},
        BadFile{"ShowEndlessDevice", {"show", "/dev/zero"}, "/dev/zero", "not a regular file"},
        BadFile{"ShowHugeFile", {"show", "@/huge.bcfg"}, "@/huge.bcfg", "too large: 65537 bytes, at most 65536"},
        BadFile{"DefaultsOfAHugeElf", {"defaults", "@/huge.elf", "@/out.bcfg"}, "@/huge.elf",
                "too large: 16777217 bytes, at most 16777216"},
        BadFile{"DefaultsToAFullDevice", {"defaults", "Lumbrado", "/dev/full"}, "/dev/full",
                "cannot be written: No space left on device"},
        BadFile{"DefaultsOverAFolder", {"defaults", "Lumbrado", "@/folder.bcfg"}, "@/folder.bcfg", "is a folder"}),
    [](const auto &info) { return std::string(info.param.name); });

// set through a symlink must write a new file under a fresh temporary name and move it into place,
// keeping the link, the target's permissions and every unrelated file.
TEST_F(SettingsToolTest, SetReplacesTheFileThroughAFreshTemporaryAndKeepsLinks) {
    namespace fs = std::filesystem;
    const fs::path real = root / "real.bcfg", link = root / "link.bcfg";
    ASSERT_EQ(tool({"defaults", "Lumbrado", real.string()}).status, 0);
    fs::create_symlink(real, link);
    // What a fixed temporary name would have destroyed or written through.
    std::ofstream(root / "real.bcfg.new") << "the user's own file";
    std::ofstream(root / "victim") << "not to be touched";
    fs::create_symlink(root / "victim", root / "link.bcfg.new");
    // An unusual mode, 0640, so a replacement file created with default permissions would show up
    // in the check below.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const ToolResult set = tool({"set", link.string(), "freq", "1"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    // Reading through real, not link, shows the new value landed in the link's target.
    EXPECT_EQ(SettingsBlock::FromFile(real).value(SettingsBlock::FromFile(real).item("freq")), 1u);
    EXPECT_EQ(Contents(root / "real.bcfg.new"), "the user's own file");
    EXPECT_EQ(Contents(root / "victim"), "not to be touched");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The message lists the seven entries, including the fixture's folders 0 and 4; a temporary
    // left behind would make eight.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 7u) << "no temporary file left behind (0, 4, real, link, real.new, victim, link.new)";
}

}  // namespace
}  // namespace phone::testing

namespace phone::testing {
namespace {

// Names in any case, near misses answered with the name meant, and a
// choice that is none listing the choices.
struct NamedArgs {
    const char *name;
    std::vector<std::string> args;  // "@" stands for a Lumbrado file in the test's folder
    int status;
    const char *said;  // a piece of what the tool printed, out or err
};

class SettingsToolNames : public SettingsToolTest, public ::testing::WithParamInterface<NamedArgs> {};

// Unlike place in the bad-file test, only an argument that is exactly "@" is replaced. The
// expected piece may be on out or err, and a failure must be one error line.
TEST_P(SettingsToolNames, MatchInAnyCaseOrSayWhatWasMeant) {
    ASSERT_EQ(tool({"defaults", "Lumbrado", file("l.bcfg")}).status, 0);
    std::vector<std::string> args = GetParam().args;
    for (auto &arg : args) {
        if (arg == "@") arg = file("l.bcfg");
    }
    const ToolResult result = tool(args);
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    EXPECT_NE((result.out + result.err).find(GetParam().said), std::string::npos) << result.out << result.err;
    if (result.status != 0) EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// A choice that is none lists each choice as its index and then its text, as "(0 1, 1 2, 2 all)";
// a correct choice reports the stored index and its text, as 1 "on".
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsToolNames,
    ::testing::Values(NamedArgs{"LabelAndChoiceInAnyCase", {"set", "@", "VIBRA", "On"}, 0, "1 \"on\""},
                      NamedArgs{"ModuleInAnyCase", {"check", "@", "lumbrado"}, 0, "matches the module's settings block"},
                      NamedArgs{"LabelNearMiss", {"set", "@", "vibr", "on"}, 1, "no setting \"vibr\"; did you mean \"vibra\"?"},
                      NamedArgs{"ChoiceThatIsNone", {"set", "@", "work", "any"}, 1,
                                "\"work\": \"any\" is none of its choices (0 1, 1 2, 2 all)"},
                      NamedArgs{"ModuleNearMiss", {"labels", "Tesaly"}, 1, "no module \"Tesaly\"; did you mean \"Tessaly\"?"},
                      NamedArgs{"ModuleFarFromAll", {"labels", "Zzzzzzzz"}, 1, "(there are "}),
    [](const auto &info) { return std::string(info.param.name); });

// A text set to what it holds leaves the file byte for byte as it was,
// whatever its buffer holds after the terminator; another text is written
// with the rest of its buffer cleared.
TEST_F(SettingsToolTest, ATextSetToWhatItHoldsLeavesTheFileAsItWas) {
    std::vector<uint8_t> bytes = SettingsBlock::Defaults("Sornevak").bytes();
    // The first of Sornevak's items is a text, the sound folder, which this test edits through
    // "#0".
    const SettingsItem folder = SettingsBlock::Parse(bytes, "Sornevak").items()[0];
    ASSERT_EQ(folder.kind, ItemKind::kText);
    const std::string text = "0:\\DAze\\sndElfs\\Sornevak\\";
    // What a longer text written before left after the terminator.
    const std::string leftover = "Old\\Voices\\";
    // The leftover begins one byte after the text's terminator, inside the text's buffer, so only
    // the bytes past the terminator differ from the defaults.
    std::copy(leftover.begin(), leftover.end(), bytes.begin() + folder.value_offset + text.size() + 1);
    const std::string path = file("Sornevak.bcfg");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());

    const ToolResult same = tool({"set", path, "#0", text});
    ASSERT_EQ(same.status, 0) << same.err;
    // Setting the same text must not rewrite the buffer, or the leftover bytes would be cleared
    // and the file would change.
    EXPECT_EQ(Contents(path), std::string(bytes.begin(), bytes.end()));

    ASSERT_EQ(tool({"set", path, "#0", "0:\\Voice\\"}).status, 0);
    const std::string written = Contents(path);
    // "0:\Voice\" is 9 bytes, so the max + 1 byte buffer must hold those 9 and then max + 1 - 9
    // zero bytes, which clears the leftover.
    EXPECT_EQ(written.substr(folder.value_offset, folder.max + 1),
              std::string("0:\\Voice\\") + std::string(folder.max + 1 - 9, '\0'));
}

TEST_F(SettingsToolTest, ATextTooLongNamesTheValue) {
    const std::string path = file("s.bcfg");
    ASSERT_EQ(tool({"defaults", "Sornevak", path}).status, 0);
    const std::string text(128, 'y');
    // 128 bytes against a text whose largest is 127; the error quotes the label in UTF-8, the
    // value, and both lengths.
    const ToolResult result = tool({"set", path, "#0", text});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, path + ": \"Путь к звукам\": \"" + text + "\" is 128 bytes, more than its 127\n");
}

// What a script reads: every setting of a module, or of a file, with its
// kind, bounds or choices and value, as the tool's text shows them.
TEST_F(SettingsToolTest, LabelsAndJsonListEverySetting) {
    // labels writes one line per item, and its columns are space-padded to fixed widths, so these
    // pieces match only if that layout holds. show --json must be a single line that starts with
    // the file and its size, followed by one object per item.
    const SettingsBlock defaults = SettingsBlock::Defaults("Quillet");
    const ToolResult labels = tool({"labels", "Quillet"});
    ASSERT_EQ(labels.status, 0) << labels.err;
    EXPECT_EQ(std::count(labels.out.begin(), labels.out.end(), '\n'), static_cast<long>(defaults.items().size()));
    EXPECT_NE(labels.out.find("\"Draw Mode\"                        choice   Images | Strings | Only size   default Images"),
              std::string::npos) << labels.out;
    EXPECT_NE(labels.out.find("\"Drive 0 X Position\"               unsigned 0..131"), std::string::npos) << labels.out;

    const std::string path = file("q.bcfg");
    ASSERT_EQ(tool({"defaults", "Quillet", path}).status, 0);
    ASSERT_EQ(tool({"set", path, "Draw Mode", "Strings"}).status, 0);
    const ToolResult json = tool({"show", "--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    // The byte count must equal the default block's size, since set rewrites values in place and
    // never resizes the file.
    EXPECT_EQ(json.out.rfind("{\"file\":\"" + path + "\",\"bytes\":" + std::to_string(defaults.bytes().size()) + ",\"items\":[", 0), 0u)
        << json.out;
    EXPECT_NE(json.out.find(R"({"index":0,"label":"Drive 0 X Position","kind":"unsigned","min":0,"max":131,"value":1})"),
              std::string::npos) << json.out;
    // "Strings" is stored as 1, its index among the three choices.
    EXPECT_NE(json.out.find(R"("label":"Draw Mode","kind":"choice","choices":["Images","Strings","Only size"],"value":1})"),
              std::string::npos) << json.out;
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace phone::testing
