// Prober: a test module that drives the phone's firmware into the corners the
// real modules avoid. Its "case" setting picks what main does (prober_cases.h
// names them); vibration powers serve as markers the tests can observe.
#include "config.h"
#include "firmware.h"
#include "idle_hook.h"
#include "prober_cases.h"

namespace {

struct ProberSettings {
    ConfigItemHeader cfghdr0;
    uint32_t test_case;
};
static_assert(sizeof(ProberSettings) == kUnsignedItemSize);

CONFIG_BLOCK ProberSettings settings = {UnsignedItem("case", 0, 100), 0};

Timer first, second;
unsigned err;

void Mark(unsigned marker) { SetVibration(marker); }

// Whether path opens with these flags; a file that opens is closed again.
bool Opens(const char *path, unsigned flags, unsigned mode) {
    const int handle = OpenFile(path, flags, mode, &err);
    if (handle != -1) CloseFile(handle, &err);
    return handle != -1;
}

void MarkOne(Timer *) { Mark(1); }
void MarkThree(Timer *) { Mark(3); }
void MarkTwoThenZeroTick(Timer *) {
    StartTimer(&second, 0, MarkThree);
    Mark(2);
}
void Spin(Timer *) {
    for (;;) asm volatile("");
}

// A close handler that has close-and-unload run itself, again and again.
void CloseItself(CsmRecord *csm) { CloseAndUnloadAddress()(csm, CloseItself, ELF_BEGIN); }

// Hidden from the optimiser, so the access it would refuse is made.
template <typename T>
T *Address(uintptr_t address) {
    asm("" : "+r"(address));
    return reinterpret_cast<T *>(address);
}

// A fault two calls deep in a timer callback, the innermost function in
// Thumb state: none of them inlined, and each call followed by more work.
[[gnu::noinline, gnu::target("thumb")]] unsigned ReadNull(unsigned times) {
    unsigned sum = 0;
    for (unsigned i = 0; i < times; ++i) sum += *Address<volatile uint32_t>(0x10);
    return sum;
}
[[gnu::noinline]] void ReadThroughHelper(unsigned times) { Mark(ReadNull(times) + 1); }
void FaultTwoCallsDeep(Timer *) {
    ReadThroughHelper(2);
    Mark(7);
}

// A timer callback whose last call is a jump at -Os: the function that
// faults returns straight to the firmware.
[[gnu::noinline]] void ReadNullOnce(unsigned times) { Mark(ReadNull(times)); }
void FaultAfterTailCall(Timer *) { ReadNullOnce(1); }

// A callback each second marks the word a pointer points at; the fifth
// second's stray store points it at 0x10, and the sixth second's read
// through it faults, a second after the store that caused it.
struct Corruptible {
    uint32_t *pointer;
    uint32_t count;
};
uint32_t target_word = 42;
Corruptible corruptible{&target_word, 0};
void CorruptThenFault(Timer *) {
    if (++corruptible.count == 5) {
        corruptible.pointer = Address<uint32_t>(0x10);  // the stray store
    } else {
        Mark(*corruptible.pointer);
    }
    StartTimer(&second, 216, CorruptThenFault);
}

// A far timer re-armed over and over before it can fire: only the last start
// stands.
constexpr unsigned kFarTicks = 1'000'000;
constexpr unsigned kRestarts = 1'000'000;
void RestartFarTimer() {
    for (unsigned i = 0; i < kRestarts; ++i) StartTimer(&first, kFarTicks, MarkOne);
}
void RestartFarTimerFromCallback(Timer *) { RestartFarTimer(); }

// A 0-tick timer restarted from its own callback: time never passes. Each
// callback marks how many have run.
unsigned storm_callbacks;
void Storm(Timer *) {
    Mark(++storm_callbacks);
    StartTimer(&second, 0, Storm);
}

// The processor as the module reads it, once a second: load x 1000 + clock.
void SampleCpu(Timer *) {
    Mark(static_cast<unsigned>(CpuLoad()) * 1000 + static_cast<unsigned>(CpuClock()));
    StartTimer(&first, 216, SampleCpu);
}

// The bytes of 4:\watched.txt (up to 4 KB) + 1, or 0 where it does not
// open; then drive 4's free space.
void WatchFile(Timer *) {
    char buffer[4096];
    const int handle = OpenFile("4:\\watched.txt", 0x8000, 0, &err);
    unsigned bytes = 0;
    if (handle != -1) {
        const int got = ReadFile(handle, buffer, sizeof buffer, &err);
        bytes = got > 0 ? static_cast<unsigned>(got) + 1 : 1;
        CloseFile(handle, &err);
    }
    Mark(bytes);
    Mark(static_cast<unsigned>(FreeSpace(4, &err)));
    StartTimer(&first, 216, WatchFile);
}

// A notice of about 1 KB posted every tick, for as long as the run lasts.
char flood_text[1024];
void Flood(Timer *) {
    ShowNotice(1, flood_text);
    StartTimer(&first, 1, Flood);
}
void StartFlood() {
    // "<ж" in the phone's code page over and over: a two-byte letter in the
    // trace, so a cut at any byte could split one.
    for (unsigned i = 0; i + 2 < sizeof(flood_text); i += 2) {
        flood_text[i] = '<';
        flood_text[i + 1] = '\xE6';
    }
    Flood(nullptr);
}

const char *const kEscapes[] = {
    "4:\\..\\0\\secret.txt", "4:\\DAze\\..\\..\\0\\secret.txt", "4:/../0/secret.txt",
    "4:\\DAze\\etc\\..\\..\\..\\secret.txt", "9:\\secret.txt", "4:", "4:\\0:\\secret.txt",
};

// Room for the widest field the phone formats, and then some.
char wide_field[8192];

// Formats one int under a width or precision taken from the arguments;
// marks the length and the first character, so a left-justified field can
// be told from a right-justified one.
void MarkFormatted(const char *format, int star, int value) {
    const int length = FormatString(wide_field, format, star, value);
    Mark(static_cast<unsigned>(length));
    Mark(static_cast<unsigned char>(wide_field[0]));
}

// A path of exactly length bytes on drive 4 that ends in name: "." folders
// are skipped by the walk, so every prefix that ends after a name is a path
// to that name in the drive's root.
char long_path[1100];
const char *PathEndingIn(unsigned length, const char *name) {
    unsigned name_length = 0;
    while (name[name_length]) ++name_length;
    unsigned at = 0;
    long_path[at++] = '4';
    long_path[at++] = ':';
    long_path[at++] = '\\';
    while (at + 2 <= length - name_length) {
        long_path[at++] = '.';
        long_path[at++] = '\\';
    }
    for (unsigned k = 0; k < name_length; ++k) long_path[at++] = name[k];
    long_path[at] = 0;
    return long_path;
}

// Writes count bytes to handle a chunk at a time, stopping at the
// first short write; gives what was written.
char chunk[4096];
unsigned WriteAll(int handle, unsigned count) {
    unsigned done = 0;
    while (done < count) {
        const unsigned want = count - done < sizeof chunk ? count - done : sizeof chunk;
        const int put = WriteFile(handle, chunk, want, &err);
        if (put > 0) done += static_cast<unsigned>(put);
        if (put != static_cast<int>(want)) break;
    }
    return done;
}

constexpr unsigned kOpenAttempts = 100;
int handles[kOpenAttempts];

}  // namespace

int main() {
    InitConfig();
    switch (settings.test_case) {
        case prober::kUnknownService: asm volatile("svc #0x7777" ::: "r0", "r1", "memory"); break;
        case prober::kNullRead: {
            // Hidden from the optimiser so it emits the load it would refuse.
            uintptr_t address = 0x10;
            asm("" : "+r"(address));
            Mark(*reinterpret_cast<volatile uint32_t *>(address));
            break;
        }
        case prober::kSpinInMain: Spin(nullptr); break;
        case prober::kUndefinedInstruction: asm volatile(".word 0xe7f000f0"); break;  // permanently undefined
        case prober::kReturnHoldingTheLock: LockScheduler(); break;
        case prober::kFreeTwice: {
            void *block = AllocMemory(16);
            FreeMemory(block);
            FreeMemory(block);
            break;
        }
        case prober::kRestartPendingTimer:
            StartTimer(&first, 100, MarkOne);
            StartTimer(&first, 300, MarkTwoThenZeroTick);
            break;
        case prober::kStopPendingTimer:
            StartTimer(&first, 100, MarkOne);
            StopTimer(&first);
            break;
        case prober::kKeepPendingTimer: StartTimer(&first, 100, MarkOne); break;
        case prober::kWriteToOwnCode: *reinterpret_cast<volatile uint32_t *>(reinterpret_cast<uintptr_t>(&main)) = 0; break;
        case prober::kFormatThroughBadPointer: {
            char buffer[64];
            FormatString(buffer, "%s", reinterpret_cast<const char *>(0x10));
            break;
        }
        case prober::kFormatPastItsArguments: {
            char buffer[256];
            FormatString(buffer, "%d %d %d %d %d %d %d %d %x %u");
            Mark(7);
            break;
        }
        case prober::kOpenPathsOffTheDrive:
            for (const char *path : kEscapes) {
                Mark(Opens(path, 0x8000, 0) ? 1 : 0);
                Mark(Opens(path, 0x302, 0x180) ? 1 : 0);
            }
            // The same folder reached without leaving the drive is fine.
            Mark(Opens("4:\\DAze\\..\\inside.txt", 0x302, 0x180) ? 2 : 0);
            break;
        case prober::kSpinInTimer: StartTimer(&first, 10, Spin); break;
        case prober::kUnlockWithoutLock: UnlockScheduler(); break;
        case prober::kRestartFarTimerInMain: RestartFarTimer(); break;
        case prober::kRestartFarTimerInCallback: StartTimer(&second, 10, RestartFarTimerFromCallback); break;
        case prober::kZeroTickTimerStorm: StartTimer(&second, 10, Storm); break;
        case prober::kSampleCpuEverySecond: SampleCpu(nullptr); break;
        case prober::kWatchFileEverySecond: WatchFile(nullptr); break;
        case prober::kAllocateSizes:
            for (unsigned size = 100; size <= 400; size += 100) {
                void *block = AllocMemory(size);
                Mark(block ? 1 : 0);
                if (block) FreeMemory(block);
            }
            break;
        case prober::kNullWrite: *Address<volatile uint32_t>(0x10) = 1; break;
        case prober::kCallToNowhere: Address<void()>(0x10)(); break;
        case prober::kThumbSpin:
            // b . in Thumb state: one 16-bit instruction that loops on itself.
            asm volatile("adr r0, 1f + 1\n\tbx r0\n\t.thumb\n1:\tb 1b\n\t.arm" ::: "r0");
            break;
        case prober::kCloseHandlerClosingItself: CloseItself(nullptr); break;
        case prober::kNoticeFlood: StartFlood(); break;
        case prober::kFaultTwoCallsDeep: StartTimer(&first, 10, FaultTwoCallsDeep); break;
        case prober::kFaultAfterTailCall: StartTimer(&first, 10, FaultAfterTailCall); break;
        case prober::kCorruptThenFault: StartTimer(&second, 216, CorruptThenFault); break;
        case prober::kCallIntoData: Address<void()>(reinterpret_cast<uintptr_t>(&first))(); break;
        case prober::kThumbCalls:
            // Thumb code: 1 + 10 x 4 + 2 = 43 instructions, a bl counted as one.
            asm volatile(
                "adr r0, 1f + 1\n\tbx r0\n\t.thumb\n"
                "1:\tmov r1, #10\n"
                "2:\tbl 3f\n\tsub r1, #1\n\tbne 2b\n"
                "\tadr r0, 4f\n\tbx r0\n"
                "3:\tbx lr\n"
                "\t.align 2\n\t.arm\n4:\n" ::: "r0", "r1", "lr", "cc");
            break;
        case prober::kFormatWidthsFromArguments:
            // Widths and precisions taken from the arguments, huge and
            // negative alike.
            MarkFormatted("%*d", 0x7FFFFFFF, 5);
            MarkFormatted("%*d", static_cast<int>(0x80000000u), 5);
            MarkFormatted("%*d|", -3, 5);
            MarkFormatted("%.*d", 0x7FFFFFFF, 5);
            MarkFormatted("%.*d", static_cast<int>(0x80000000u), 5);
            MarkFormatted("%.*d", -1, 5);
            break;
        case prober::kLongPaths: {
            // The first path's first 1024 bytes name abc; the second is 1024
            // bytes long and names xyz.
            const char *too_long = PathEndingIn(1024 + 8, "abc.txt.bak");
            Mark(OpenFile(too_long, 0x302, 0x180, &err) == -1 ? 1 : 2);
            Mark(Opens(PathEndingIn(1024, "xyz"), 0x302, 0x180) ? 3 : 4);
            break;
        }
        case prober::kHoldManyFiles: {
            // Holds open as many files as the phone lets it, then closes one
            // and opens again.
            unsigned opened = 0;
            for (unsigned i = 0; i < kOpenAttempts; ++i) {
                handles[i] = OpenFile("4:\\held.txt", 0x302, 0x180, &err);
                if (handles[i] != -1) ++opened;
            }
            Mark(opened);
            CloseFile(handles[0], &err);
            handles[0] = OpenFile("4:\\held.txt", 0x8000, 0, &err);
            Mark(handles[0] != -1 ? 1 : 0);
            for (unsigned i = 0; i < kOpenAttempts; ++i) {
                if (handles[i] != -1) CloseFile(handles[i], &err);
            }
            Mark(Opens("4:\\held.txt", 0x8000, 0) ? 2 : 0);
            break;
        }
        case prober::kFillDriveZero: {
            // Writes 200 KB to drive 0, more than a test gives it; marks
            // what was written, then what a write on the full drive takes.
            const int handle = OpenFile("0:\\big.bin", 0x302, 0x180, &err);
            Mark(WriteAll(handle, 200 * 1024));
            Mark(static_cast<unsigned>(WriteFile(handle, chunk, sizeof chunk, &err)) + 1);
            CloseFile(handle, &err);
            break;
        }
        case prober::kFreeSpaceAsAFileChanges: {
            // Drive 0's free space before, after a 10000-byte file, and after
            // the file is rewritten with 1000 bytes.
            Mark(static_cast<unsigned>(FreeSpace(0, &err)));
            int handle = OpenFile("0:\\log.bin", 0x302, 0x180, &err);
            WriteAll(handle, 10000);
            CloseFile(handle, &err);
            Mark(static_cast<unsigned>(FreeSpace(0, &err)));
            handle = OpenFile("0:\\log.bin", 0x302, 0x180, &err);
            WriteAll(handle, 1000);
            CloseFile(handle, &err);
            Mark(static_cast<unsigned>(FreeSpace(0, &err)));
            break;
        }
        default: break;
    }
    return 0;
}
