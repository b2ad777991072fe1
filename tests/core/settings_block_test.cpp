// A module whose settings block does not parse is refused as it loads, with
// one line naming the module, the byte and the fault, as the settings tool
// would read it; the run that loads it exits as for any bad module file.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "command_line.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

// Sornevak's block: a text of 127 bytes at 0 (its max word at 40), items
// of the other kinds after it, its last item an unsigned at 1056.
struct BlockMistake {
    const char *name;
    std::function<void(uint8_t *block)> spoil;
    const char *fault;
};
void PrintTo(const BlockMistake &c, std::ostream *out) { *out << c.name; }

void SetWord(uint8_t *at, uint32_t value) { std::memcpy(at, &value, 4); }

// Sornevak's ELF file with its CONFIG_C bytes spoiled, written to file.
void WriteSpoiled(const std::filesystem::path &file, const std::function<void(uint8_t *)> &spoil) {
    const ElfImage elf = ReadElf(BuiltModuleFile("Sornevak"));
    std::vector<uint8_t> bytes = elf.bytes;
    for (const auto &s : elf.segments) {
        if (elf.config_offset >= s.offset && elf.config_offset < s.offset + s.file_size) {
            spoil(bytes.data() + s.file_offset + (elf.config_offset - s.offset));
        }
    }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

class SettingsBlockTest : public PhoneTest, public ::testing::WithParamInterface<BlockMistake> {};

TEST_P(SettingsBlockTest, RefusedAtLoadNamingModuleByteAndFault) {
    const auto file = root / "Sornevak.elf";
    WriteSpoiled(file, GetParam().spoil);
    try {
        load_file(file);
        FAIL() << "loaded a module whose block does not parse";
    } catch (const ElfError &error) {
        EXPECT_EQ(std::string(error.what()), file.string() + ": module Sornevak: settings block: " + GetParam().fault);
    }
    EXPECT_TRUE(phone().modules().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, SettingsBlockTest,
    ::testing::Values(
        // The next header is read a byte early: its kind word is the text's
        // terminator and the first three bytes of the real kind.
        BlockMistake{"OddTextLength", [](uint8_t *b) { SetWord(b + 40, 126); }, "at byte 171: unknown item kind 256"},
        BlockMistake{"BadKind", [](uint8_t *b) { SetWord(b + 172, 3); }, "at byte 172: unknown item kind 3"},
        BlockMistake{"ShorterThanItsHeaders", [](uint8_t *b) { SetWord(b + 1056, 5); },
                     "at byte 1056: item \"Доп. пауза (тиков)\" runs past the end"},
        BlockMistake{"TextRunsPastTheEnd", [](uint8_t *b) { SetWord(b + 40, 5000); },
                     "at byte 0: item \"Путь к звукам\" runs past the end"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsBlockTest, RunThatLoadsItExitsAsForABadModuleFile) {
    WriteSpoiled(root / "Sornevak.elf", [](uint8_t *b) { SetWord(b + 172, 3); });
    const auto scenario = root / "spoiled.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Sornevak.elf\"]\n";
    std::ostringstream out, err;
    EXPECT_EQ(PhoneMain({"run", scenario.string(), "--quiet", "--out", (root / "out").string()}, out, err), 1);
    EXPECT_EQ(err.str(), (root / "Sornevak.elf").string() +
                             ": module Sornevak: settings block: at byte 172: unknown item kind 3\n");
}

}  // namespace
}  // namespace phone::testing
