// The phone as a front end drives it: the command line, a benchmark or a
// live page reach a running phone through this and nothing else of its
// firmware. It changes the world around the phone (the battery, the
// charger, calls, music, the processor's load, the keypad, the idle screen's
// messages and windows), sets the conditions a scenario tests under, and
// reads what a run shows: the screen, the drives' files, the spoken track,
// the devices' state for the trace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

class Phone;

class Controls {
 public:
    explicit Controls(Phone &phone) : phone_(phone) {}

    // The battery: its charge level in per cent, stepped evenly to percent
    // over ticks by a ramp; the charger (0 none, 2 charging, 3 full); its
    // temperature in tenths of a degree; a call, during which the phone is
    // busy. Each change is traced.
    void set_charge_level(uint16_t percent);
    void ramp_charge_level(uint16_t percent, uint64_t ticks);
    void set_charger(uint16_t state);
    void set_temperature_tenths(int tenths_celsius);
    void set_call(bool active);
    void set_music(bool playing);
    // The processor's load in per cent and clock in MHz; or a load that
    // walks by itself about mean_percent from now on.
    void set_cpu(int load_percent, int clock_mhz);
    void walk_cpu(uint64_t seed, int mean_percent);
    void set_keypad_unlocked(bool unlocked);

    // The idle screen: a message to its CSM's task, another window over it
    // or closing again, and the idle CSM itself closing.
    void send_idle(uint32_t code, uint32_t parameter);
    void open_window(const std::string &title);
    void close_window();
    void close_idle();

    // Conditions a scenario tests under: every allocation of size bytes
    // fails; writes to a guest path stop at limit bytes; a drive has bytes
    // free.
    void fail_allocations(uint32_t size);
    void limit_writes(std::string guest_path, uint32_t limit);
    void set_free_space(int drive, int64_t bytes);

    // The screen: a PNG of what it shows, and its pixels row by row as
    // 0xRRGGBB.
    void screenshot(const std::filesystem::path &png) const;
    std::vector<uint32_t> screen() const;

    // The host file behind a guest path, and whether the module may write
    // it; nothing when the drive is absent or the path would leave it.
    struct HostFile {
        std::filesystem::path path;
        bool writable = false;
    };
    std::optional<HostFile> host_file(std::string_view guest_path) const;

    // The spoken track: every prompt the phone plays is mixed into the WAV
    // file from now on (the index lists where each starts), until
    // finish_track. How many prompts have played.
    void write_track(const std::filesystem::path &wav, const std::filesystem::path &index);
    void finish_track();
    uint64_t prompts_played() const;

    // What the trace starts and ends with: the devices as they stand, and
    // the processor's load sampled in steps of step ticks until
    // finish_load_samples.
    void record_devices();
    void start_load_samples(uint64_t step);
    void finish_load_samples();

    // Before the first of count modules loads: the CPU gets ready for
    // them. The module instructions run so far.
    void prepare_modules(unsigned count);
    uint64_t instructions() const;

 private:
    Phone &phone_;
};

}  // namespace phone
