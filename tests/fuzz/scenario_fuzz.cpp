// The scenario reader on arbitrary text: it reads the scenario whole or
// refuses it with one line naming the file; nothing else may come out.
#include "fuzz_input.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Relative paths in the scenario start from an empty folder.
    static const auto file = fuzz::Folder() / "fuzz.toml";
    try {
        phone::ParseScenario(std::string_view(reinterpret_cast<const char *>(data), size), file);
    } catch (const phone::ScenarioError &error) {
        fuzz::RequireOneLine(error.what());
    }
    return 0;
}
