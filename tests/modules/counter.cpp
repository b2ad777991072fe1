// Counter: a test module for the phone's instruction counter. Its main
// starts three timers whose callbacks are written out instruction by
// instruction in counter.S, in ARM code, in Thumb code, and in ARM code
// that calls firmware services; each runs
// once, so its entry in the run's summary holds exactly the count worked
// out there.
#include "config.h"
#include "firmware.h"

extern "C" void ArmSequence(Timer *timer);
extern "C" void ThumbSequence(Timer *timer);
extern "C" void ServiceSequence(Timer *timer);

namespace {

// The build asks every module for a settings block; Counter reads none.
struct CounterSettings {
    ConfigItemHeader cfghdr0;
    uint32_t unused;
};
static_assert(sizeof(CounterSettings) == kUnsignedItemSize);

CONFIG_BLOCK CounterSettings settings = {UnsignedItem("unused", 0, 1), 0};

Timer arm, thumb, service;

}  // namespace

int main() {
    StartTimer(&arm, 1, ArmSequence);
    StartTimer(&thumb, 2, ThumbSequence);
    StartTimer(&service, 3, ServiceSequence);
    return 0;
}
