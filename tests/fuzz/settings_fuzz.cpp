// The settings-file reader on arbitrary bytes: the block parses, or it is
// refused with one line. A parsed block's items are all readable, and the
// settings tool shows the file or refuses it with one line.
#include <sstream>

#include "fuzz_input.h"
#include "settings.h"
#include "settings_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        auto block = phone::SettingsBlock::Parse(std::vector<uint8_t>(data, data + size), "fuzz.bcfg");
        for (const auto &item : block.items()) {
            if (item.kind == phone::ItemKind::kText) {
                block.set_text(item, block.text(item));
            } else {
                const unsigned words = item.kind == phone::ItemKind::kPosition ? 2 : 1;
                for (unsigned word = 0; word < words; ++word) block.set_value(item, block.value(item, word), word);
            }
        }
    } catch (const phone::SettingsError &error) {
        fuzz::RequireOneLine(error.what());
    }

    const auto file = fuzz::InputFile("fuzz.bcfg", data, size);
    std::ostringstream out, err;
    const int status = phone::RunSettingsTool({"show", file.string()}, out, err);
    if (status != 0) {
        std::string message = err.str();
        if (!message.empty() && message.back() == '\n') message.pop_back();
        fuzz::RequireOneLine(message.c_str());
    }
    return 0;
}
