#include "sound.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"
#include "../text.h"
#include "file_cache.h"
#include "files.h"
#include "strings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

constexpr sf_count_t kReadFrames = 4096;
constexpr uint32_t kOptionsSize = 36;
constexpr uint32_t kVolumeOffset = 12;

// A track position as people read it: h:mm:ss.mmm.
std::string TrackTime(uint64_t samples) {
    const uint64_t ms = samples * 1000 / Sound::kTrackRate;
    return fmt::format("{}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

int16_t ToPcm(float sample) {
    const long value = std::lrint(static_cast<double>(sample) * 32767.0);
    return static_cast<int16_t>(std::clamp<long>(value, -32768, 32767));
}

}  // namespace

std::optional<DecodedSound> DecodeSound(const fs::path &file) {
    SF_INFO info{};
    SNDFILE *in = sf_open(file.c_str(), SFM_READ, &info);
    if (!in) return std::nullopt;
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(in);
        return std::nullopt;
    }
    DecodedSound sound;
    sound.rate = info.samplerate;
    if (sound.rate < Sound::kSlowestRate || sound.rate > Sound::kFastestRate) {
        sf_close(in);
        return sound;
    }
    const auto rate = static_cast<uint64_t>(info.samplerate);
    // The source samples the kept track samples need, one more for the
    // interpolation at the end; the rest of the file is only counted.
    const uint64_t wanted = Sound::kLongestPrompt * rate / Sound::kTrackRate + 1;
    const auto channels = static_cast<size_t>(info.channels);
    std::vector<float> mono;
    uint64_t frames = 0;
    std::vector<float> block(static_cast<size_t>(kReadFrames) * channels);
    for (;;) {
        const sf_count_t got = sf_readf_float(in, block.data(), kReadFrames);
        if (got <= 0) break;
        frames += static_cast<uint64_t>(got);
        for (sf_count_t frame = 0; frame < got && mono.size() < wanted; ++frame) {
            float sum = 0;
            // A float file may hold NaN, infinity or values past full scale:
            // the player clips what it can play and is silent for the rest.
            for (size_t c = 0; c < channels; ++c) {
                const float sample = block[static_cast<size_t>(frame) * channels + c];
                if (std::isfinite(sample)) sum += std::clamp(sample, -1.0f, 1.0f);
            }
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    sf_close(in);

    sound.seconds = static_cast<double>(frames) / static_cast<double>(rate);
    if (mono.empty()) return sound;
    // Linear interpolation between the two source samples around each track
    // sample, positions in exact integer steps so every machine gets the
    // same samples.
    const uint64_t whole = frames * Sound::kTrackRate / rate;
    const uint64_t out = std::min(whole, Sound::kLongestPrompt);
    sound.cut = out < whole;
    sound.samples.resize(out);
    for (uint64_t i = 0; i < out; ++i) {
        const uint64_t position = i * rate;
        const uint64_t j = position / Sound::kTrackRate;
        const float fraction = static_cast<float>(position % Sound::kTrackRate) / static_cast<float>(Sound::kTrackRate);
        const float a = mono[j];
        const float b = mono[std::min<uint64_t>(j + 1, mono.size() - 1)];
        sound.samples[i] = a + (b - a) * fraction;
    }
    return sound;
}

struct Sound::Track {
    // Real time (track samples since tick 0) at which the last prompt heard
    // ends, and how much silence has been cut from the track before it.
    uint64_t end_real = 0;
    uint64_t cut = 0;
    // Samples not yet final: they start at track position pending_start.
    uint64_t pending_start = 0;
    std::vector<float> pending;

    SNDFILE *wav = nullptr;
    std::ofstream index;
    // Where the file starts in the track, and how far it is written: a
    // phone gone back in time mixes again what the file already holds.
    uint64_t file_start = 0;
    uint64_t written = 0;
    bool write_failed = false;
    // One buffer for every write: emit runs for each prompt and each gap.
    std::vector<int16_t> pcm;

    ~Track() {
        if (wav) sf_close(wav);
    }

    void write(const int16_t *samples, size_t count) {
        if (sf_writef_short(wav, samples, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            write_failed = true;
        }
    }

    // The samples from track position at on, less what the file has.
    void emit(uint64_t at, const float *samples, size_t count) {
        const uint64_t have = std::min<uint64_t>(written > at ? written - at : 0, count);
        samples += have;
        count -= have;
        written = std::max(written, at + have + count);
        if (!wav || count == 0) return;
        pcm.resize(count);
        std::transform(samples, samples + count, pcm.begin(), ToPcm);
        write(pcm.data(), count);
    }

    // Silence is written as it is, without converting a sample of it.
    void emit_silence(uint64_t at, uint64_t count) {
        const uint64_t have = std::min<uint64_t>(written > at ? written - at : 0, count);
        count -= have;
        written = std::max(written, at + have + count);
        if (!wav) return;
        static const std::vector<int16_t> zeros(kTrackRate, 0);
        while (count > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
            write(zeros.data(), n);
            count -= n;
        }
    }

    // Writes out everything before track position until.
    void settle(uint64_t until) {
        const uint64_t final_pending = std::min<uint64_t>(until - pending_start, pending.size());
        emit(pending_start, pending.data(), final_pending);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(final_pending));
        if (pending.empty() && until > pending_start + final_pending) {
            emit_silence(pending_start + final_pending, until - pending_start - final_pending);
            pending_start = until;
            return;
        }
        pending_start += final_pending;
    }

    // Where a prompt starting at real time real lands in the track.
    uint64_t place(uint64_t real) {
        if (real > end_real + kLongestSilence) cut += real - end_real - kShortenedSilence;
        return real - cut;
    }

    void mix(uint64_t position, const std::vector<float> &samples, float gain) {
        settle(position);
        const size_t offset = static_cast<size_t>(position - pending_start);
        if (pending.size() < offset + samples.size()) pending.resize(offset + samples.size(), 0.0f);
        for (size_t i = 0; i < samples.size(); ++i) pending[offset + i] += samples[i] * gain;
    }
};

// A prompt pack is about a hundred short files.
constexpr size_t kCachedSounds = 128;

Sound::Sound(Phone &phone)
    : phone_(phone), track_(std::make_unique<Track>()), decoded_(std::make_unique<FileCache<DecodedSound>>(kCachedSounds)) {}
Sound::~Sound() = default;

uint64_t Sound::track_samples() const { return track_->pending_start + track_->pending.size(); }

void Sound::play(const std::string &module, std::string_view guest_path, uint32_t volume) {
    ++plays_;
    const std::string shown = Cp1251ToUtf8(guest_path);
    const auto failed = [&](std::string_view why) {
        ++failed_;
        phone_.record(module, "sound", fmt::format("sound {} failed: {}", shown, why),
                      {{"path", shown}, {"volume", int64_t{volume}}, {"ok", false}, {"reason", std::string(why)}});
    };

    const FileSystem::Resolved *resolved = phone_.files().lookup(guest_path);
    std::error_code ec;
    if (!resolved || !fs::is_regular_file(resolved->host, ec)) return failed("no such file");
    const DecodedSound *sound = decoded_->get(resolved->host, DecodeSound, phone_.files().files_generation());
    if (!sound) return failed("not a sound file the player can decode");
    if (sound->rate < kSlowestRate || sound->rate > kFastestRate) {
        return failed(fmt::format("sample rate {} Hz is not one the player takes ({} to {} Hz)", sound->rate,
                                  kSlowestRate, kFastestRate));
    }

    Track &track = *track_;
    const uint64_t real = phone_.now() * kTrackRate / kTicksPerSecond;
    const uint64_t position = track.place(real);
    track.end_real = std::max(track.end_real, real + sound->samples.size());
    const float gain = static_cast<float>(std::min(volume, kLoudest)) / static_cast<float>(kLoudest);
    track.mix(position, sound->samples, gain);

    const int64_t track_ms = static_cast<int64_t>(position * 1000 / kTrackRate);
    const bool heard_before = phone_.trace().replaying();
    const std::string cut = sound->cut ? fmt::format(", cut to {} s in the track", kLongestPrompt / kTrackRate) : "";
    phone_.record(module, "sound", fmt::format("sound {}, volume {}, {:.3f} s{}", shown, volume, sound->seconds, cut),
                  {{"path", shown},
                   {"volume", int64_t{volume}},
                   {"duration_ms", static_cast<int64_t>(std::llround(sound->seconds * 1000))},
                   {"track_ms", track_ms},
                   {"ok", true}});
    if (track.index.is_open() && !heard_before) {
        track.index << fmt::format("{:>12}  {}  {:>10}  {}, volume {}, {:.3f} s{}\n", TrackTime(position),
                                   phone_.clock().time_of_day(phone_.now()), phone_.now(), shown, volume,
                                   sound->seconds, cut);
    }
}

void Sound::write_track(const fs::path &wav, const fs::path &index) {
    Track &track = *track_;
    SF_INFO info{};
    info.samplerate = kTrackRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    track.wav = sf_open(wav.c_str(), SFM_WRITE, &info);
    if (!track.wav) throw std::runtime_error(fmt::format("cannot write the audio track {}: {}", wav.string(), sf_strerror(nullptr)));
    track.index.open(index);
    if (!track.index) throw std::runtime_error(fmt::format("cannot write the audio index {}", index.string()));
    track.index << fmt::format(
        "# {}: the run's spoken track, {} Hz mono. Every prompt is mixed in at the tick it\n"
        "# started; a silence longer than {} s between prompts is shortened to {} s.\n"
        "# {:>10}  {:<12}  {:>10}  prompt\n",
        wav.filename().string(), kTrackRate, kLongestSilence / kTrackRate, kShortenedSilence / kTrackRate, "track",
        "clock", "tick");
}

void Sound::finish_track() {
    Track &track = *track_;
    track.settle(track.pending_start + track.pending.size());
    if (track.wav) {
        sf_close(track.wav);
        track.wav = nullptr;
    }
    if (track.index.is_open()) track.index.close();
    if (track.write_failed) throw std::runtime_error("the audio track could not be written whole");
}

void Sound::walk_state(StateStream &s) {
    Track &track = *track_;
    s.section("sound");
    s.field(plays_);
    s.field(failed_);
    s.field(track.end_real);
    s.field(track.cut);
    s.field(track.pending_start);
    std::string_view pending(reinterpret_cast<const char *>(track.pending.data()), track.pending.size() * sizeof(float));
    s.bytes(pending);
    if (s.saving()) return;

    // What held when it was saved: the silence cut lies before now, the
    // prompts sounding end within the longest prompt from now, and the
    // samples not yet final lie before their end.
    const uint64_t real_now = phone_.now() * kTrackRate / kTicksPerSecond;
    const uint64_t samples = pending.size() / sizeof(float);
    if (pending.size() % sizeof(float) != 0 || track.cut > track.end_real || track.cut > real_now ||
        track.end_real > real_now + kLongestPrompt || track.pending_start > track.end_real - track.cut ||
        samples > track.end_real - track.cut - track.pending_start) {
        throw SnapshotError("the audio track's state is damaged");
    }
    track.pending.resize(samples);
    if (!pending.empty()) std::memcpy(track.pending.data(), pending.data(), pending.size());
    // A file that holds nothing yet starts where the track now stands.
    if (track.written == track.file_start) track.file_start = track.written = track.pending_start;
}

namespace services {

// The folder and file name come as two wide strings; the volume at offset
// 12 of the options record is the only option the player looks at.
uint64_t PlaySoundFile(Phone &phone, ServiceCall &call) {
    const std::u16string path = phone.strings().read_wide(call.arg(1)) + phone.strings().read_wide(call.arg(2));
    const uint32_t options = call.arg(5);
    phone.memory().span(options, kOptionsSize);
    const uint32_t volume = phone.memory().read32(options + kVolumeOffset);
    phone.sound().play(call.module_name(), Utf8ToCp1251(Utf16ToUtf8(path)), volume);
    return 0;
}

}  // namespace services

}  // namespace phone
