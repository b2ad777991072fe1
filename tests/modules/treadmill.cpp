// Treadmill: a test module whose timer callback calls one service for ever,
// the way a module stuck retrying something would. Its "service" setting
// picks the service; the phone must stop it as a runaway, however much or
// little host work each call makes.
#include "config.h"
#include "firmware.h"

namespace {

struct TreadmillSettings {
    ConfigItemHeader cfghdr0;
    uint32_t service;
};
static_assert(sizeof(TreadmillSettings) == kUnsignedItemSize);

CONFIG_BLOCK TreadmillSettings settings = {UnsignedItem("service", 0, 100), 0};

enum Service : uint32_t {
    kOpenMissingFile = 1,
    kFreeSpace = 2,
    kKeypadQuery = 3,
    kCopyMemory = 4,
};

constexpr unsigned kOpenRead = 0x8000;
constexpr unsigned kCopyBytes = 64 * 1024;

Timer timer;
unsigned err;

void Tread(Timer *) {
    switch (settings.service) {
        case kOpenMissingFile:
            for (;;) OpenFile("4:\\DAze\\etc\\missing.bcfg", kOpenRead, 0, &err);
        case kFreeSpace:
            for (;;) FreeSpace(4, &err);
        case kKeypadQuery:
            for (;;) IsKeypadUnlocked();
        case kCopyMemory: {
            void *from = AllocMemory(kCopyBytes);
            void *to = AllocMemory(kCopyBytes);
            for (;;) CopyMemory(to, from, kCopyBytes);
        }
        default:
            break;
    }
}

}  // namespace

int main() {
    InitConfig();
    StartTimer(&timer, 10, Tread);
    return 0;
}
