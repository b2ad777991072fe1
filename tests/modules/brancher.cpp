// Brancher: a test module with branches the tests know, for line coverage.
// Its timer fires "turns" times, ten ticks apart; each firing takes the odd
// or the even branch and marks it with a vibration power. A line's comment
// names it for the tests, which look lines up by these names.
#include "config.h"
#include "firmware.h"

namespace {

struct BrancherSettings {
    ConfigItemHeader cfghdr0;
    uint32_t turns;
};
static_assert(sizeof(BrancherSettings) == kUnsignedItemSize);

CONFIG_BLOCK BrancherSettings settings = {UnsignedItem("turns", 0, 100), 0};

Timer timer;
unsigned fired;

// Calls of their own, so the compiler cannot merge the two arms into one
// call with a conditional argument.
[[gnu::noinline]] void Odd() { SetVibration(1); }
[[gnu::noinline]] void Even() { SetVibration(2); }

void Turn(Timer *) {
    ++fired;
    if (fired % 2 == 1) {
        Odd();  // line: odd
    } else {
        Even();  // line: even
    }
    if (fired < settings.turns) StartTimer(&timer, 10, Turn);  // line: again
}

}  // namespace

int main() {
    InitConfig();
    if (settings.turns == 0) {
        SetVibration(100);  // line: none
        return 0;
    }
    StartTimer(&timer, 10, Turn);  // line: start
    return 0;
}
