// Sornevak's voice: each prompt of a chain follows the one before it after
// that one's length measured from its WAV header plus the extra pause; what a
// header (or a path) cannot give waits 0 ticks, never garbage.
#include "sornevak/sornevak_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

class SornevakPrompts : public SornevakTest {
 protected:
    // Discharging at 20 %: the first poll starts the falling chain.
    Module &start_falling_chain() {
        phone().devices().set_charge_level(20);
        return start();
    }
};

// A "down.wav" of byte rate 16000 and RIFF size 16036 with the default
// pause of 50 ticks: 216 x 1.00225 + 50 = 266.486, so the level prompt
// comes 266 ticks after it, and "percent.wav" 266 after that.
TEST_F(SornevakPrompts, WorkedExampleLevelPromptComes266TicksAfterDown) {
    install_prompts();
    write_prompt("down.wav", Wav(8000, 8000));
    start_falling_chain();
    phone().run_until(Poll(4));
    EXPECT_EQ(sounds(), (Texts{"1080 down.wav", "1346 20.wav", "1612 percent.wav"}));
}

std::vector<uint8_t> Prefix(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

struct LengthCase {
    const char *name;
    std::vector<uint8_t> down;  // the file, or empty for none
    uint32_t extra_pause;
    uint64_t ticks;             // from "down.wav" to the level prompt
};
void PrintTo(const LengthCase &c, std::ostream *out) { *out << c.name; }

class SornevakLengths : public SornevakPrompts, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SornevakLengths, DownWavDecidesWhenTheLevelPromptStarts) {
    const LengthCase &c = GetParam();
    install_prompts();
    std::filesystem::remove(prompt_file("down.wav"));
    if (!c.down.empty()) write_prompt("down.wav", c.down);
    settings({{kExtraPause, c.extra_pause}});
    Module &module = start_falling_chain();
    if (c.ticks > 100000) {
        // Far beyond any run: the timer shows the wait.
        phone().run_until(Poll(0) + 1000);
        EXPECT_EQ(due(module, "SayLevel"), std::optional<uint64_t>(Poll(0) + c.ticks));
        EXPECT_EQ(prompts(), (Texts{"down.wav"}));
        return;
    }
    phone().run_until(Poll(0) + c.ticks);
    ASSERT_EQ(prompts().size(), 2u);
    EXPECT_EQ(sounds().back(), fmt::format("{} 20.wav", Poll(0) + c.ticks));
}

INSTANTIATE_TEST_SUITE_P(
    Header, SornevakLengths,
    ::testing::Values(
        LengthCase{"WorkedExample", WavWithHeader(16036, 16000), 50, 266},
        LengthCase{"NoPauseIsTheHeaderAlone", WavWithHeader(16036, 16000), 0, 216},
        LengthCase{"LongestPause", WavWithHeader(16036, 16000), 100, 316},
        LengthCase{"TruncatedNotRounded", WavWithHeader(16036, 15000), 0, 230},  // 230.9
        // Neither the identifiers nor the data are looked at: only the two words.
        LengthCase{"OnlyTheTwoWordsCount", WavWithHeader(160036, 16000, 10), 50, 2210},  // 2160.486 + 50
        LengthCase{"MissingFileWaitsNothingNotEvenThePause", {}, 50, 0},
        LengthCase{"ShorterThan32BytesWaitsNothing", Prefix(Wav(8000, 8000), 31), 50, 0},
        LengthCase{"ByteRateZeroWaitsNothing", WavWithHeader(16036, 0), 50, 0},
        LengthCase{"ZeroOverZeroWaitsNothing", WavWithHeader(0, 0), 50, 0},
        LengthCase{"NegativeLengthWaitsNothing", WavWithHeader(0x80000000u, 16000), 50, 0},
        LengthCase{"BeyondTheSignedRangeWaitsTheLongestCount", WavWithHeader(0x7FFFFFFF, 1), 50, 0x7FFFFFFF}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SornevakPrompts, MissingDirectionPromptIsSilentAndTheLevelFollowsAtOnce) {
    install_prompts();
    std::filesystem::remove(prompt_file("down.wav"));
    start_falling_chain();
    phone().run_until(Poll(3));
    EXPECT_EQ(sounds(), (Texts{"1080 down.wav failed", "1080 20.wav", "1346 percent.wav"}));
    EXPECT_EQ(phone().sound().failed_plays(), 1u);
}

// The level spoken is the one read when its turn comes, and any 16-bit
// level names its file safely.
struct LevelCase {
    uint16_t level;
    const char *file;
};
void PrintTo(const LevelCase &c, std::ostream *out) { *out << c.level << " % is " << c.file; }

class SornevakLevelNames : public SornevakPrompts, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SornevakLevelNames, LevelIsFormattedWithoutLeadingZeros) {
    install_prompts();
    write_prompt(GetParam().file, Wav(8000, 8000));
    start_falling_chain();
    // A charger state the watcher ignores keeps the later polls quiet.
    at(Poll(0) + 1, [this] {
        phone().devices().set_charger(7);
        phone().devices().set_charge_level(GetParam().level);
    });
    phone().run_until(Poll(3));
    EXPECT_EQ(prompts(), (Texts{"down.wav", GetParam().file, "percent.wav"}));
    EXPECT_EQ(sounds().back(), fmt::format("{} percent.wav", Poll(0) + 2 * kPromptTicks));
}

INSTANTIATE_TEST_SUITE_P(Levels, SornevakLevelNames,
                         ::testing::Values(LevelCase{5, "5.wav"}, LevelCase{0, "0.wav"}, LevelCase{100, "100.wav"},
                                           LevelCase{1000, "1000.wav"}, LevelCase{65535, "65535.wav"}),
                         [](const auto &info) { return "Level" + std::to_string(info.param.level); });

// 10 % while the 20 % chain is under way: the new chain's first prompt
// plays at once and takes mytmr over, so the old chain's level is never said.
TEST_F(SornevakPrompts, ChainsShareOneTimerSoANewChainTakesOver) {
    install_prompts();
    write_prompt("down.wav", Wav(8000, 16000));  // two seconds: 482 ticks
    phone().devices().set_charge_level(20);
    battery_at(Poll(1) - 1, 0, 10);
    start();
    phone().run_until(Poll(8));
    EXPECT_EQ(sounds(), (Texts{"1080 down.wav", "1296 down.wav", "1778 10.wav", "2044 percent.wav"}));
}

TEST_F(SornevakPrompts, RisingAndFallingChainsAreTheSameThreeSteps) {
    install_prompts();
    write_prompt("up.wav", Wav(4000, 2000));  // half a second: 158 ticks
    phone().devices().set_charger(2);
    phone().devices().set_charge_level(70);
    start();
    phone().run_until(Poll(6));
    // found at 1080, hold to 1562, the poll at 1728 rises.
    EXPECT_EQ(sounds(), (Texts{"1080 found.wav", "1728 up.wav", "1886 70.wav", "2152 percent.wav"}));
}

// The measurement builds folder and file name in 128 bytes: a path that
// fits (127 characters) is measured, one byte more measures like a missing
// file, and the prompt itself still plays.
struct FolderCase {
    const char *name;
    size_t folder_characters;  // "0:\" + letters + "\"
    uint64_t level_after, percent_after;  // ticks after "down.wav"
};
void PrintTo(const FolderCase &c, std::ostream *out) { *out << c.name; }

class SornevakLongFolders : public SornevakPrompts, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SornevakLongFolders, PathThatDoesNotFitMeasuresZero) {
    const FolderCase &c = GetParam();
    const std::string name(c.folder_characters - 4, 'v');
    install_prompts(name);
    SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    block.set_text(block.item(kFolder), "0:\\" + name + "\\");
    settings_block(block);
    start_falling_chain();
    phone().run_until(Poll(3));
    EXPECT_EQ(sounds(), (Texts{"1080 down.wav", fmt::format("{} 20.wav", 1080 + c.level_after),
                               fmt::format("{} percent.wav", 1080 + c.percent_after)}));
}

// "down.wav" has 8 characters and "20.wav" 6; "percent.wav" is not measured.
constexpr uint64_t kMeasured = SornevakTest::kPromptTicks;
INSTANTIATE_TEST_SUITE_P(Paths, SornevakLongFolders,
                         ::testing::Values(FolderCase{"BothFit", 119, kMeasured, 2 * kMeasured},
                                           FolderCase{"DownOneByteOver", 120, 0, kMeasured},
                                           FolderCase{"LevelFillsAll127", 121, 0, kMeasured},
                                           FolderCase{"LevelOneByteOver", 122, 0, 0},
                                           FolderCase{"LongestFolder", 127, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
