// The few routines the compiler may call on its own in freestanding code: it
// turns record copies and zero-fills into memcpy and memset.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *destination, const void *source, size_t size) {
    auto *to = static_cast<uint8_t *>(destination);
    auto *from = static_cast<const uint8_t *>(source);
    while (size--) *to++ = *from++;
    return destination;
}

void *memmove(void *destination, const void *source, size_t size) {
    auto *to = static_cast<uint8_t *>(destination);
    auto *from = static_cast<const uint8_t *>(source);
    if (to < from) {
        while (size--) *to++ = *from++;
    } else {
        while (size--) to[size] = from[size];
    }
    return destination;
}

void *memset(void *block, int value, size_t size) {
    auto *to = static_cast<uint8_t *>(block);
    while (size--) *to++ = static_cast<uint8_t>(value);
    return block;
}

}
