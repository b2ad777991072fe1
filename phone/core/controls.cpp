/*
 * Gives scenarios a narrow set of controls over a Phone, where most methods forward to one
 * component: devices, idle, heap, files, display, sound or cpu. The methods shown keep no state of
 * their own beyond phone_, so any required order of calls is that of the component they reach.
 */
#include "controls.h"

#include "firmware/canvas.h"
#include "firmware/devices.h"
#include "firmware/display.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "firmware/idle.h"
#include "firmware/sound.h"
#include "phone.h"

namespace phone {

void Controls::set_charge_level(uint16_t percent) { phone_.devices().set_charge_level(percent); }
// The charge level moves toward percent over the given number of ticks, inside devices.
void Controls::ramp_charge_level(uint16_t percent, uint64_t ticks) { phone_.devices().ramp_charge_level(percent, ticks); }
void Controls::set_charger(uint16_t state) { phone_.devices().set_charger(state); }
void Controls::set_temperature_tenths(int tenths_celsius) { phone_.devices().set_temperature_tenths(tenths_celsius); }
void Controls::set_call(bool active) { phone_.devices().set_call(active); }
void Controls::set_music(bool playing) { phone_.devices().set_music(playing); }
void Controls::set_cpu(int load_percent, int clock_mhz) { phone_.devices().set_cpu(load_percent, clock_mhz); }
void Controls::walk_cpu(uint64_t seed, int mean_percent) { phone_.devices().walk_cpu(seed, mean_percent); }
void Controls::set_keypad_unlocked(bool unlocked) { phone_.devices().set_keypad_unlocked(unlocked); }

void Controls::send_idle(uint32_t code, uint32_t parameter) { phone_.idle().send(code, parameter); }
void Controls::open_window(const std::string &title) { phone_.idle().open_window(title); }
void Controls::close_window() { phone_.idle().close_window(); }
void Controls::close_idle() { phone_.idle().close(); }

// Heap allocations of this size are made to fail.
void Controls::fail_allocations(uint32_t size) { phone_.heap().fail_size(size); }
void Controls::limit_writes(std::string guest_path, uint32_t limit) { phone_.files().limit_writes(std::move(guest_path), limit); }
void Controls::set_free_space(int drive, int64_t bytes) { phone_.files().set_free_space(drive, bytes); }

void Controls::screenshot(const std::filesystem::path &png) const { phone_.display().screenshot(png); }

// Converts each 16-bit display pixel into a 0xRRGGBB word, in the same order. For example, r 255,
// g 128 and b 0 give 0xFF8000.
std::vector<uint32_t> Controls::screen() const {
    const std::vector<uint16_t> &pixels = phone_.display().pixels();
    std::vector<uint32_t> rgb(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        const drawing::Rgb c = drawing::Unpack(pixels[i]);
        rgb[i] = static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b);
    }
    return rgb;
}

// Returns nullopt when the guest path resolves to no host file; otherwise gives the host path and
// whether its drive can be written.
std::optional<Controls::HostFile> Controls::host_file(std::string_view guest_path) const {
    const auto resolved = phone_.files().resolve(guest_path);
    if (!resolved) return std::nullopt;
    return HostFile{resolved->host, resolved->writable};
}

void Controls::write_track(const std::filesystem::path &wav, const std::filesystem::path &index) {
    phone_.sound().write_track(wav, index);
}
void Controls::finish_track() { phone_.sound().finish_track(); }
uint64_t Controls::prompts_played() const { return phone_.sound().plays(); }

void Controls::record_devices() { phone_.devices().record_state(); }
void Controls::start_load_samples(uint64_t step) { phone_.devices().start_load_samples(step); }
void Controls::finish_load_samples() { phone_.devices().finish_load(); }

// The cpu is prepared for count modules.
void Controls::prepare_modules(unsigned count) { phone_.cpu().prepare(count); }
uint64_t Controls::instructions() const { return phone_.cpu().executed(); }

}  // namespace phone
