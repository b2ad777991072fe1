// The ELF loader on arbitrary bytes: a file it accepts is placed in a slot
// and relocated there without a write outside it; a file it refuses gets
// one line. Its settings block, when it has one, reads or is refused.
#include "fuzz_input.h"
#include "loader.h"
#include "memory.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    phone::ElfImage image;
    try {
        image = phone::ParseElf(std::vector<uint8_t>(data, data + size), "fuzz.elf");
    } catch (const phone::ElfError &error) {
        fuzz::RequireOneLine(error.what());
        return 0;
    }
    phone::GuestMemory memory;
    const auto placed = phone::PlaceElf(image, phone::layout::kModuleBase, memory);
    if (placed.size > phone::layout::kModuleSlot) {
        std::fprintf(stderr, "placed %u bytes, more than a slot\n", placed.size);
        std::abort();
    }
    for (const auto &function : image.functions) image.symbolize(function.offset + function.size / 2);
    try {
        phone::SettingsBlock::FromElf(image);
    } catch (const phone::SettingsError &error) {
        fuzz::RequireOneLine(error.what());
    }
    return 0;
}
