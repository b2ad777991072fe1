// The settings-file reader on arbitrary bytes: the block parses, or it is
// refused with one line. A parsed block's items are all readable, and each
// written back as read leaves the file's bytes as they were. The settings
// tool shows the file exactly when the reader accepts it, and refuses it
// with one line otherwise.
#include <optional>
#include <sstream>

#include "fuzz_input.h"
#include "host_file.h"
#include "settings.h"
#include "commands/settings_tool.h"

namespace {

// The most `phone settings show` reads; a larger file is refused there
// whatever the reader makes of its bytes.
constexpr size_t kMaxFileSize = 64 * 1024;

[[noreturn]] void Finding(const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Every item set to the value just read from it: the bytes must not move,
// and a setter may not refuse what its own getter gave.
void WriteBack(phone::SettingsBlock &block, const std::vector<uint8_t> &bytes) {
    for (const auto &item : block.items()) {
        try {
            if (item.kind == phone::ItemKind::kText) {
                block.set_text(item, block.text(item));
            } else {
                const unsigned words = item.kind == phone::ItemKind::kPosition ? 2 : 1;
                for (unsigned word = 0; word < words; ++word) block.set_value(item, block.value(item, word), word);
            }
        } catch (const std::exception &error) {
            Finding("item #" + std::to_string(item.index) + " refused the value read from it: " + error.what());
        }
        if (block.bytes() != bytes) {
            Finding("writing item #" + std::to_string(item.index) + " back as read changed the file's bytes");
        }
    }
    const auto file = fuzz::Folder() / "written.bcfg";
    block.write(file);
    if (phone::ReadHostFile(file, bytes.size()) != bytes) Finding("the block written back differs from the file read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::optional<phone::SettingsBlock> block;
    try {
        block = phone::SettingsBlock::Parse(bytes, "fuzz.bcfg");
    } catch (const phone::SettingsError &error) {
        fuzz::RequireOneLine(error.what());
    }
    if (block) WriteBack(*block, bytes);

    const auto file = fuzz::InputFile("fuzz.bcfg", data, size);
    std::ostringstream out, err;
    const int status = phone::RunSettingsTool({"show", file.string()}, out, err);
    if (status != 0) {
        std::string message = err.str();
        if (!message.empty() && message.back() == '\n') message.pop_back();
        fuzz::RequireOneLine(message.c_str());
    }
    if (size <= kMaxFileSize && (status == 0) != block.has_value()) {
        Finding(block ? "the reader accepts the file and phone settings show refuses it: " + err.str()
                      : "the reader refuses the file and phone settings show shows it");
    }
    return 0;
}
