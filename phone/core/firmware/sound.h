// The sound player and the run's audio track.
//
// A play request names a file on a drive; the player decodes it (any format
// libsndfile reads), records the play on the timeline with its real length,
// and mixes it into the track at the tick it started, scaled by the volume.
// Playback never blocks the caller and the player reports nothing back.
//
// The track is "the day's spoken track": one mono stream at kTrackRate in
// which every silence longer than kLongestSilence between prompts is
// shortened to kShortenedSilence, so a day that says a minute's worth of
// prompts gives a file of about that length. The mapping from ticks to track
// positions only ever moves forward, so everything before the newest
// prompt's position is final and is written out at once: memory stays that
// of the prompts still sounding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

template <typename T>
class FileCache;

class Phone;
class StateStream;

class Sound {
 public:
    static constexpr int kTrackRate = 16000;
    static constexpr uint64_t kLongestSilence = 3 * kTrackRate;   // in track samples
    static constexpr uint64_t kShortenedSilence = 1 * kTrackRate;
    // Volumes run 0 to kLoudest; gain is volume / kLoudest, and a larger
    // volume plays at kLoudest.
    static constexpr uint32_t kLoudest = 6;
    // The sample rates a phone's player takes; a file at any other rate is a
    // failed play, as the phone would refuse it (and resampling a file made
    // at 1 Hz to the track's rate would cost gigabytes).
    static constexpr int kSlowestRate = 4000;
    static constexpr int kFastestRate = 48000;
    // The most of one prompt the track keeps: a longer one is heard for its
    // first minute and noted as cut in the track's index and the timeline.
    static constexpr uint64_t kLongestPrompt = 60 * kTrackRate;  // in track samples

    explicit Sound(Phone &phone);
    ~Sound();

    // Plays the file at a guest path (Windows-1251 bytes), for module.
    void play(const std::string &module, std::string_view guest_path, uint32_t volume);

    // From now on the track is written to wav (16-bit PCM WAV) and its
    // index, one line per prompt heard, to index. Throws std::runtime_error
    // when either cannot be created.
    void write_track(const std::filesystem::path &wav, const std::filesystem::path &index);
    // Writes what is left of the track and closes both files; the track
    // ends where its last prompt ends.
    void finish_track();

    uint64_t plays() const { return plays_; }
    uint64_t failed_plays() const { return failed_; }
    // Samples the track holds so far, at kTrackRate.
    uint64_t track_samples() const;

    // The plays counted and where the track stands, with the samples of the
    // prompts still sounding; not the files it is written to.
    void walk_state(StateStream &s);

 private:
    struct Track;
    Phone &phone_;
    uint64_t plays_ = 0;
    uint64_t failed_ = 0;
    std::unique_ptr<Track> track_;
    std::unique_ptr<FileCache<struct DecodedSound>> decoded_;
};

// A sound file decoded to mono samples at Sound::kTrackRate, by linear
// interpolation, at most Sound::kLongestPrompt of them; its own length in
// seconds. Nothing when libsndfile cannot read it. A file whose rate the
// player does not take keeps its rate and no samples.
struct DecodedSound {
    std::vector<float> samples;
    double seconds = 0;
    int rate = 0;
    bool cut = false;  // longer than the samples kept
};
std::optional<DecodedSound> DecodeSound(const std::filesystem::path &file);

}  // namespace phone
