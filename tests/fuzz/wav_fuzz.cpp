// The sound player's decoder on arbitrary files: a file it takes decodes to
// at most a minute of track samples, all finite; anything else is nothing.
#include <cmath>

#include "firmware/sound.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto sound = phone::DecodeSound(fuzz::InputFile("fuzz.wav", data, size));
    if (!sound) return 0;
    bool sound_ok = sound->samples.size() <= phone::Sound::kLongestPrompt + 1 && sound->seconds >= 0;
    for (float sample : sound->samples) sound_ok = sound_ok && std::isfinite(sample);
    if (!sound_ok) {
        std::fprintf(stderr, "decoded %zu samples, %f s\n", sound->samples.size(), sound->seconds);
        std::abort();
    }
    return 0;
}
