// Phones made one after another in a process share the recompiler's work:
// a phone with the same modules at the same places translates nothing
// again, and runs exactly as the first; a slot that holds another module
// is translated afresh.
#include "firmware/display.h"
#include "modules/prober_cases.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

struct Outcome {
    uint64_t translated;
    std::vector<uint64_t> instructions;  // per module, in load order
    std::vector<uint16_t> pixels;
    std::vector<int64_t> vibrations;
};

class Translations : public PhoneTest {
 protected:
    // A fresh phone with these modules, run for ten simulated minutes.
    Outcome run(const std::vector<std::string> &modules) {
        Phone phone(config);
        std::vector<const Module *> loaded;
        for (const auto &module : modules) {
            const std::filesystem::path test_module = TestModuleFile(module);
            loaded.push_back(&phone.load(std::filesystem::exists(test_module) ? test_module : BuiltModuleFile(module)));
        }
        phone.run_for(216 * 600);
        Outcome outcome{phone.cpu().translated_words(), {}, phone.display().pixels(), {}};
        for (const Module *module : loaded) outcome.instructions.push_back(phone.instructions(*module));
        for (const auto &event : phone.trace().of_kind("vibration")) outcome.vibrations.push_back(event.number("power"));
        return outcome;
    }
};

TEST_F(Translations, ASecondPhoneWithTheSameModulesTranslatesNothing) {
    const std::vector<std::string> four = {"Sornevak", "Quillet", "Tessaly", "Lumbrado"};
    // The first run writes the settings files the next ones read.
    run(four);
    const Outcome first = run(four);
    const Outcome second = run(four);
    EXPECT_EQ(second.translated, 0u);
    EXPECT_EQ(second.instructions, first.instructions);
    EXPECT_EQ(second.pixels, first.pixels);

    // Prober where Sornevak was: its code is translated, and it runs as
    // Prober does.
    write_settings(4, "Prober", {{"case", prober::kAllocateSizes}});
    const Outcome other = run({"Prober", "Quillet", "Tessaly", "Lumbrado"});
    EXPECT_GT(other.translated, 0u);
    EXPECT_EQ(other.vibrations, (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(other.instructions[1], first.instructions[1]) << "Quillet runs as it did";
}

}  // namespace
}  // namespace phone::testing
