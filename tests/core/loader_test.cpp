// The loader refuses a bad module file with one line naming the file and the
// fault, and places good ones side by side.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, since the
// stream iterator then yields nothing.
std::vector<uint8_t> ReadBytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Views the first bytes as a 32-bit ELF header in place, so edits through it change the buffer;
// the buffer must hold at least a full header.
Elf32_Ehdr &Header(std::vector<uint8_t> &bytes) { return *reinterpret_cast<Elf32_Ehdr *>(bytes.data()); }
// Walks the program header table, e_phnum entries of sizeof(Elf32_Phdr) each from e_phoff, and
// returns the first entry of the given type for editing in place; it throws when none matches.
Elf32_Phdr &Segment(std::vector<uint8_t> &bytes, int type) {
    auto &h = Header(bytes);
    for (int i = 0; i < h.e_phnum; ++i) {
        auto &ph = *reinterpret_cast<Elf32_Phdr *>(bytes.data() + h.e_phoff + i * sizeof(Elf32_Phdr));
        if (static_cast<int>(ph.p_type) == type) return ph;
    }
    throw std::runtime_error("no such segment");
}

// One way to spoil a good module file: the name labels the case, spoil edits the bytes in place,
// and fault is text the refusal must contain.
struct BadElf {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *fault;
};
// Gives the case by its name alone, since spoil is a function and cannot be printed.
void PrintTo(const BadElf &c, std::ostream *out) { *out << c.name; }

class LoaderTest : public PhoneTest, public ::testing::WithParamInterface<BadElf> {};

// The good Lumbrado build is spoiled and written as bad.elf, so every case differs from a loadable
// file only by its one edit.
TEST_P(LoaderTest, RefusesWithOneLineNamingFileAndFault) {
    auto bytes = ReadBytes(BuiltModuleFile("Lumbrado"));
    GetParam().spoil(bytes);
    const auto file = root / "bad.elf";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    try {
        load_file(file);
        FAIL() << "loaded a bad file";
    } catch (const ElfError &error) {
        const std::string message = error.what();
        // rfind from position 0 matches only at the start, so the message must begin with the path
        // and ": ".
        EXPECT_EQ(message.rfind(file.string() + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().fault), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // A refused file leaves no module behind.
    EXPECT_TRUE(phone().modules().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BadFiles, LoaderTest,
    ::testing::Values(
        BadElf{"Empty", [](auto &b) { b.clear(); }, "bad magic"},
        BadElf{"Magic", [](auto &b) { b[1] = 'X'; }, "bad magic"},
        BadElf{"Class64", [](auto &b) { b[EI_CLASS] = ELFCLASS64; }, "not a 32-bit"},
        BadElf{"BigEndian", [](auto &b) { b[EI_DATA] = ELFDATA2MSB; }, "not little-endian"},
        BadElf{"NotArm", [](auto &b) { Header(b).e_machine = EM_386; }, "not an ARM executable"},
        BadElf{"Relocatable", [](auto &b) { Header(b).e_type = ET_REL; }, "relocatable object"},
        BadElf{"FixedExecutable", [](auto &b) { Header(b).e_type = ET_EXEC; }, "fixed at its link address"},
        BadElf{"TruncatedHeader", [](auto &b) { b.resize(30); }, "truncated ELF header"},
        BadElf{"HeadersOutside", [](auto &b) { Header(b).e_phoff = 0x7FFFFFF0; }, "program headers lie outside"},
        BadElf{"SegmentOutside", [](auto &b) { Segment(b, PT_LOAD).p_filesz = 0x10000000; }, "outside the file"},
        BadElf{"TruncatedFile", [](auto &b) { b.resize(0x200); }, "outside the file"},
        BadElf{"HugeImage", [](auto &b) { Segment(b, PT_LOAD).p_memsz = 0x4000000; }, "exceeds"},
        BadElf{"EntryOutsideCode", [](auto &b) { Header(b).e_entry = 0x1000; }, "entry point"}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that does not exist is refused with the same error type as a spoiled one.
TEST_F(LoaderTest, MissingFileIsRefused) {
    EXPECT_THROW(load_file(root / "nothing.elf"), ElfError);
}

// Drive 4 is read-only here; both settings paths expected below are on drive 0.
TEST_F(LoaderTest, ModulesLoadSideBySideAndEventsNameTheirModule) {
    config.drives[4].mode = DriveConfig::Mode::kReadOnly;
    load("Prober");
    Module &lumbrado = load("Lumbrado");
    const Module &prober = *phone().module_named("Prober");
    EXPECT_NE(prober.image.base, lumbrado.image.base);
    // Lumbrado is loaded second and must start at or after the end of Prober's image, so the two
    // never overlap.
    EXPECT_GE(lumbrado.image.base, prober.image.base + prober.image.size);
    // Each wrote its own settings file, each event names its own module.
    const auto files = events("file");
    // One file event per module, in load order.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].module, "Prober");
    EXPECT_EQ(files[0].string("path"), "0:\\DAze\\etc\\Prober.bcfg");
    EXPECT_EQ(files[1].module, "Lumbrado");
    EXPECT_EQ(files[1].string("path"), "0:\\DAze\\etc\\Lumbrado.bcfg");
}

}  // namespace
}  // namespace phone::testing
