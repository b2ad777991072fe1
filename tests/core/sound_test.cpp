// The sound player and the run's spoken track: each play is traced with its
// real length or as a failure, and heard in the track at the tick it
// started, scaled by its volume, with long silences shortened.
#include <sndfile.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "firmware/sound.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

// Fixture whose helpers write WAV files onto drive 0, schedule plays on the phone's scheduler,
// read back the written track and reduce a track to runs of equal samples, so each test can
// compare whole tracks as short texts.
class SoundTest : public PhoneTest {
 protected:
    // A mono 16-bit WAV of a constant level, written with libsndfile.
    void write_wav(const std::string &name, int rate, int frames, int16_t level, int channels = 1) {
        // Zeroed so that the fields libsndfile fills itself start at zero; only rate, channels and
        // format matter for writing.
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // A file written here as `name` on drive 0 is the one the tests play as "0:\name".
        // ASSERT_NE in this void helper leaves only the helper, not the test.
        SNDFILE *out = sf_open(drive(0, name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        // libsndfile takes interleaved samples, so the buffer holds frames × channels values, all
        // at `level`; sf_writef_short counts frames, not values.
        const std::vector<int16_t> samples(static_cast<size_t>(frames) * channels, level);
        sf_writef_short(out, samples.data(), frames);
        sf_close(out);
    }
    void play_at(uint64_t tick, const std::string &path, uint32_t volume = 6) {
        // Path and volume are captured by value because the play happens later, when the scheduler
        // reaches `tick`.
        phone().scheduler().schedule(tick, [this, path, volume] { phone().sound().play("Tester", path, volume); });
    }
    std::vector<int16_t> read_track(const std::filesystem::path &wav) {
        SF_INFO info{};
        SNDFILE *in = sf_open(wav.c_str(), SFM_READ, &info);
        // EXPECT rather than ASSERT because ASSERT cannot return a value; the empty result makes
        // the caller's comparison fail instead of reading through a null handle.
        EXPECT_NE(in, nullptr) << sf_strerror(nullptr);
        if (!in) return {};
        EXPECT_EQ(info.samplerate, Sound::kTrackRate);
        EXPECT_EQ(info.channels, 1);
        // With one channel checked above, the frame count is also the sample count.
        std::vector<int16_t> samples(static_cast<size_t>(info.frames));
        sf_readf_short(in, samples.data(), info.frames);
        sf_close(in);
        return samples;
    }
    // The distinct levels of a track, "from..to level", in order.
    static Texts Stretches(const std::vector<int16_t> &samples) {
        Texts out;
        size_t from = 0;
        // Runs to i == size so the last run is flushed; ranges are half-open, e.g. {0, 0, 5} gives
        // "0..2 0" and "2..3 5", and an empty track gives no runs.
        for (size_t i = 1; i <= samples.size(); ++i) {
            if (i == samples.size() || samples[i] != samples[from]) {
                out.push_back(fmt::format("{}..{} {}", from, i, samples[from]));
                from = i;
            }
        }
        return out;
    }
};

TEST_F(SoundTest, PlayIsTracedWithItsRealLength) {
    // 11025 stereo frames at 22050 Hz last 0.5 s, hence 500 ms; the same half second is 8000
    // samples in the 16 kHz track, starting at track time 0 since nothing came before it.
    write_wav("a.wav", 22050, 11025, 1000, 2);
    phone().sound().play("Tester", "0:\\a.wav", 4);
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].module, "Tester");
    EXPECT_EQ(played[0].text, "sound 0:\\a.wav, volume 4, 0.500 s");
    EXPECT_EQ(played[0].string("path"), "0:\\a.wav");
    EXPECT_EQ(played[0].number("volume"), 4);
    EXPECT_EQ(played[0].number("duration_ms"), 500);
    EXPECT_EQ(played[0].number("track_ms"), 0);
    EXPECT_EQ(phone().sound().track_samples(), 8000u);
}

struct FailedPlay {
    const char *name;
    const char *path;
    const char *text;
};
void PrintTo(const FailedPlay &c, std::ostream *out) { *out << c.name; }

class SoundFailures : public SoundTest, public ::testing::WithParamInterface<FailedPlay> {};

TEST_P(SoundFailures, NothingIsHeardAndThePlayIsTracedAsFailed) {
    // All the bad inputs are set up in every case and each case plays one: a text file, a file
    // holding only "RIFF", a folder with a sound's name and an absent drive 4.
    std::ofstream(drive(0, "notes.wav")) << "not a sound at all, just some words in a file";
    std::ofstream(drive(0, "short.wav"), std::ios::binary) << "RIFF";
    std::filesystem::create_directories(drive(0, "folder.wav"));
    config.drives[4].mode = DriveConfig::Mode::kAbsent;
    phone().sound().play("Tester", GetParam().path, 6);
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].text, GetParam().text);
    // A failed play still has an "ok" field, set to false, but no track_ms because it was never
    // placed in the track.
    EXPECT_FALSE(std::get<bool>(*played[0].field("ok")));
    EXPECT_EQ(played[0].field("track_ms"), nullptr);
    EXPECT_EQ(phone().sound().track_samples(), 0u);
    EXPECT_EQ(phone().sound().failed_plays(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bad, SoundFailures,
    ::testing::Values(FailedPlay{"Missing", "0:\\nothing.wav", "sound 0:\\nothing.wav failed: no such file"},
                      FailedPlay{"Folder", "0:\\folder.wav", "sound 0:\\folder.wav failed: no such file"},
                      FailedPlay{"AbsentDrive", "4:\\a.wav", "sound 4:\\a.wav failed: no such file"},
                      FailedPlay{"OutsideTheDrive", "0:\\..\\a.wav", "sound 0:\\..\\a.wav failed: no such file"},
                      FailedPlay{"NoDrive", "a.wav", "sound a.wav failed: no such file"},
                      FailedPlay{"Text", "0:\\notes.wav", "sound 0:\\notes.wav failed: not a sound file the player can decode"},
                      FailedPlay{"Truncated", "0:\\short.wav",
                                 "sound 0:\\short.wav failed: not a sound file the player can decode"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RatePlay {
    const char *name;
    int rate;
    bool ok;
};
void PrintTo(const RatePlay &c, std::ostream *out) { *out << c.name; }

class SampleRates : public SoundTest, public ::testing::WithParamInterface<RatePlay> {};

// A tenth of a second at each rate: the phone plays 4 000 to 48 000 Hz and
// refuses the rest, saying why, with nothing in the track.
TEST_P(SampleRates, OnlyRatesThePhonePlaysAreHeard) {
    const RatePlay c = GetParam();
    // At 1 Hz a tenth of a second is 0 frames, so at least one frame is written; an accepted rate,
    // resampled, always gives 1600 track samples, a tenth of a second at 16 kHz.
    write_wav("a.wav", c.rate, std::max(c.rate / 10, 1), 1000);
    phone().sound().play("Tester", "0:\\a.wav", 6);
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(std::get<bool>(*played[0].field("ok")), c.ok);
    if (c.ok) {
        EXPECT_EQ(phone().sound().track_samples(), 1600u);
    } else {
        EXPECT_EQ(played[0].string("reason"),
                  fmt::format("sample rate {} Hz is not one the player takes (4000 to 48000 Hz)", c.rate));
        EXPECT_EQ(phone().sound().track_samples(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleRates,
                         ::testing::Values(RatePlay{"OneHertz", 1, false}, RatePlay{"JustTooSlow", 3999, false},
                                           RatePlay{"Slowest", 4000, true}, RatePlay{"Fastest", 48000, true},
                                           RatePlay{"JustTooFast", 48001, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A 70 s prompt is traced with its whole length but heard for a minute.
TEST_F(SoundTest, LongPromptIsCutInTheTrackWithANote) {
    // 70 × 4000 frames at 4000 Hz is 70 s. The track is opened before the play so the play lands
    // in it, and finish_track writes it out.
    write_wav("long.wav", 4000, 70 * 4000, 1000);
    phone().sound().write_track(root / "audio.wav", root / "audio.txt");
    phone().sound().play("Tester", "0:\\long.wav", 6);
    phone().sound().finish_track();
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].number("duration_ms"), 70000);
    EXPECT_EQ(played[0].text, "sound 0:\\long.wav, volume 6, 70.000 s, cut to 60 s in the track");
    EXPECT_EQ(read_track(root / "audio.wav").size(), 60u * Sound::kTrackRate);
}

// At 16 kHz a tick is 16000 / 216 samples. A prompt at 5 s follows 1 s of
// silence; one 0.5 s later mixes into it at half gain (volume 3); one a
// minute later follows 1 s after the last ended; one 2 s after that keeps
// its 2 s.
TEST_F(SoundTest, TrackMixesPromptsAtTheirTicksAndShortensLongSilences) {
    // Expected runs: 1 s of silence (0..16000); a at 8192 until 32000; b starts 0.5 s in, at
    // 24000, at half gain 4096, so 24000..32000 sums to 12288 and 32000..40000 is b alone; the 55
    // s gap becomes 1 s (40000..56000); a again until 72000; then 2 s of silence and b at volume 0
    // merge into one silent run up to 120000.
    write_wav("a.wav", 16000, 16000, 8192);  // 1 s at 0.25
    write_wav("b.wav", 8000, 8000, 8192);    // 1 s at 0.25, resampled
    play_at(5 * 216, "0:\\a.wav");
    play_at(5 * 216 + 108, "0:\\b.wav", 3);
    play_at(60 * 216, "0:\\a.wav", 12);  // louder than 6 plays at 6
    play_at(63 * 216, "0:\\b.wav", 0);   // heard as silence, placed all the same
    phone().sound().write_track(root / "audio.wav", root / "audio.txt");
    phone().run_until(100 * 216);
    phone().sound().finish_track();

    EXPECT_EQ(Stretches(read_track(root / "audio.wav")),
              (Texts{"0..16000 0", "16000..24000 8192", "24000..32000 12288", "32000..40000 4096", "40000..56000 0",
                     "56000..72000 8192", "72000..120000 0"}));
    std::vector<int64_t> track_ms;
    for (const Event &e : events("sound")) track_ms.push_back(e.number("track_ms"));
    // Each play's track time is its first sample over 16: 16000, 24000, 56000 and 104000 samples.
    EXPECT_EQ(track_ms, (std::vector<int64_t>{1000, 1500, 3500, 6500}));

    std::ifstream index(root / "audio.txt");
    std::string line;
    Texts lines;
    while (std::getline(index, line)) {
        // Lines starting with "#" are the index's own notes, not plays.
        if (!line.starts_with("#")) lines.push_back(line);
    }
    // Columns are track time, clock time and the tick it was scheduled for (5 × 216 = 1080, 1080 +
    // 108 = 1188, 60 × 216 = 12960, 63 × 216 = 13608), then the trace text.
    EXPECT_EQ(lines, (Texts{" 0:00:01.000  08:00:05.000        1080  0:\\a.wav, volume 6, 1.000 s",
                            " 0:00:01.500  08:00:05.500        1188  0:\\b.wav, volume 3, 1.000 s",
                            " 0:00:03.500  08:01:00.000       12960  0:\\a.wav, volume 12, 1.000 s",
                            " 0:00:06.500  08:01:03.000       13608  0:\\b.wav, volume 0, 1.000 s"}));
}

// A float file's samples past full scale are clipped and the ones that are
// no number at all (NaN, infinity) are silence, never a full-scale click.
TEST_F(SoundTest, FloatSamplesThatAreNoNumberAreSilence) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *out = sf_open(drive(0, "odd.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples;
    // Four blocks of 400 samples: NaN, 4.0 past full scale, infinity and -0.5. At 16 kHz no
    // resampling happens, so each block stays 400 samples long.
    for (float level : {std::numeric_limits<float>::quiet_NaN(), 4.0f, std::numeric_limits<float>::infinity(), -0.5f}) {
        samples.insert(samples.end(), 400, level);
    }
    // sf_write_float counts values, not frames; with one channel they are the same.
    sf_write_float(out, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(out);

    phone().sound().write_track(root / "audio.wav", root / "audio.txt");
    phone().sound().play("Tester", "0:\\odd.wav", 15);
    phone().sound().finish_track();
    const Texts stretches = Stretches(read_track(root / "audio.wav"));
    ASSERT_EQ(stretches.size(), 4u);
    EXPECT_EQ(stretches[0], "0..400 0");
    EXPECT_TRUE(stretches[1].starts_with("400..800 ")) << stretches[1];
    // Nine characters skip "400..800 " to reach the level of the clipped block.
    EXPECT_GT(std::stoi(stretches[1].substr(9)), 0) << stretches[1];
    EXPECT_EQ(stretches[2], "800..1200 0");
    EXPECT_TRUE(stretches[3].starts_with("1200..1600 -")) << stretches[3];
}

TEST_F(SoundTest, OverlappingLoudPromptsClipInsteadOfWrapping) {
    // Two plays of 30000 at full gain in the same instant sum to 60000, beyond 16 bits; the track
    // must hold 32767 rather than a wrapped negative value.
    write_wav("loud.wav", 16000, 1600, 30000);
    phone().sound().write_track(root / "audio.wav", root / "audio.txt");
    phone().sound().play("Tester", "0:\\loud.wav", 6);
    phone().sound().play("Tester", "0:\\loud.wav", 6);
    phone().sound().finish_track();
    EXPECT_EQ(Stretches(read_track(root / "audio.wav")), (Texts{"0..1600 32767"}));
}

}  // namespace
}  // namespace phone::testing
