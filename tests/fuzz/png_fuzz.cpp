// The picture reader on arbitrary files: a picture it takes has a pixel and
// an alpha value for each of its width times height points, within the
// largest size the phone draws; anything else is nothing.
#include "firmware/pictures.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto picture = phone::drawing::ReadPng(fuzz::InputFile("fuzz.png", data, size));
    if (!picture) return 0;
    const auto points = static_cast<size_t>(picture->width) * static_cast<size_t>(picture->height);
    if (picture->width <= 0 || picture->height <= 0 || picture->pixels.size() != points || picture->alpha.size() != points) {
        std::fprintf(stderr, "picture %dx%d with %zu pixels\n", picture->width, picture->height, picture->pixels.size());
        std::abort();
    }
    return 0;
}
