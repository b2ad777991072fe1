// The scenario reader on arbitrary text: it reads the scenario whole or
// refuses it with one line naming the file and a line of the text;
// nothing else may come out.
#include <algorithm>
#include <charconv>
#include <string>

#include "fuzz_input.h"
#include "scenario/scenario.h"

namespace {

// A refusal starts with "FILE:LINE: ", LINE one of the text's lines.
void RequireFileAndLine(const std::string &message, const std::string &file, std::string_view text) {
    const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
    bool named = message.starts_with(file + ":");
    unsigned line = 0;
    if (named) {
        const std::string_view rest = std::string_view(message).substr(file.size() + 1);
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
        named = ec == std::errc{} && std::string_view(end, rest.data() + rest.size()).starts_with(": ");
    }
    if (!named || line < 1 || line > lines) {
        std::fprintf(stderr, "refusal does not name the file and one of its %zu lines: \"%s\"\n", lines, message.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Relative paths in the scenario start from an empty folder.
    static const auto file = fuzz::Folder() / "fuzz.toml";
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        phone::ParseScenario(text, file);
    } catch (const phone::InputError &error) {
        fuzz::RequireOneLine(error.what());
        RequireFileAndLine(error.what(), file.string(), text);
    }
    return 0;
}
