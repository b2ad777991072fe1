/*
 * Holds the phone's device state in two directions: the scenario sets inputs (music, CPU, keypad,
 * battery, temperature, busy), and services called by modules set outputs (lights, vibration),
 * which are recorded in the trace through Phone::record. Battery level and charger state live in
 * guest memory, not in members, so modules can read them through the addresses that
 * ChargeLevelAddress and ChargerStateAddress return. The services functions turn a ServiceCall's
 * arguments into Devices calls and return the value the module gets back.
 */
#include "devices.h"

#include <fmt/format.h>

#include "../phone.h"

namespace phone {

// Writes 80% and charger state 0 into guest memory, so a module that reads the battery before the
// scenario sets it sees these values.
Devices::Devices(Phone &phone) : phone_(phone), battery_(phone.firmware_data(4)) { set_battery(80, 0); }

void Devices::set_music(bool playing) {
    music_ = playing;
    phone_.record("phone", "music", playing ? "music playing" : "music stopped", {{"playing", playing}});
}

// Stores only; unlike set_music, nothing is traced.
void Devices::set_cpu(int load_percent, int clock_mhz) {
    cpu_load_ = load_percent;
    cpu_clock_ = clock_mhz;
}

// Level at battery_ and charger state at battery_ + 2, each cut to 16 bits.
void Devices::set_battery(int level_percent, int charger_state) {
    phone_.memory().write16(battery_, static_cast<uint16_t>(level_percent));
    phone_.memory().write16(battery_ + 2, static_cast<uint16_t>(charger_state));
}

// Only unit 0 (display) and 1 (keypad) exist, matching lights_' two slots; any other unit is still
// traced but leaves lights_ unchanged.
void Devices::illuminate(const std::string &module, uint32_t unit, uint32_t level) {
    const char *name = unit == 0 ? "display" : unit == 1 ? "keypad" : nullptr;
    if (!name) {
        phone_.record(module, "light", fmt::format("light unit {} (no such light) {}", unit, level),
                      {{"unit", fmt::format("{}", unit)}, {"level", int64_t{level}}});
        return;
    }
    lights_[unit] = level;
    phone_.record(module, "light", fmt::format("{} light {}", name, level),
                  {{"unit", std::string(name)}, {"level", int64_t{level}}});
}

void Devices::vibrate(const std::string &module, uint32_t power) {
    vibration_ = power;
    phone_.record(module, "vibration", fmt::format("vibration {}", power), {{"power", int64_t{power}}});
}

namespace services {

// The level travels in the low 16 bits of its word.
uint64_t SetIllumination(Phone &phone, ServiceCall &call) {
    // arg(1) is not read; a level word of 0x00030064 gives 100.
    phone.devices().illuminate(call.module_name(), call.arg(0), call.arg(2) & 0xFFFF);
    return 0;
}

uint64_t SetVibration(Phone &phone, ServiceCall &call) {
    phone.devices().vibrate(call.module_name(), call.arg(0));
    return 0;
}

uint64_t IsMusicPlaying(Phone &phone, ServiceCall &) { return phone.devices().music() ? 1 : 0; }
uint64_t CpuClock(Phone &phone, ServiceCall &) { return static_cast<uint32_t>(phone.devices().cpu_clock()); }
uint64_t CpuLoad(Phone &phone, ServiceCall &) { return static_cast<uint32_t>(phone.devices().cpu_load()); }
uint64_t LoadMeterState(Phone &phone, ServiceCall &) { return phone.devices().load_meter(); }

// No member sets the meter back to 0, so after the first start it reads 1.
uint64_t StartLoadMeter(Phone &phone, ServiceCall &) {
    phone.devices().start_load_meter();
    return 0;
}

uint64_t IsKeypadUnlocked(Phone &phone, ServiceCall &) { return phone.devices().keypad_unlocked() ? 1 : 0; }
// Returns an address, not a value, so the module sees each later set_battery write.
uint64_t ChargeLevelAddress(Phone &phone, ServiceCall &) { return phone.devices().charge_level_address(); }
uint64_t ChargerStateAddress(Phone &phone, ServiceCall &) { return phone.devices().charger_state_address(); }
uint64_t IsPhoneBusy(Phone &phone, ServiceCall &) { return phone.devices().busy() ? 1 : 0; }

// Only the battery's temperature channel (1, 3) is wired.
uint64_t ReadBatterySensor(Phone &phone, ServiceCall &call) {
    // Other channels read 0; the default 200 tenths gives 2715 + 200 = 2915.
    if (call.arg(0) != 1 || call.arg(1) != 3) return 0;
    return static_cast<uint32_t>(phone.devices().sensor_reading());
}

}  // namespace services

}  // namespace phone
