// The phone's devices as the modules see them: lights, vibrator, music
// player, processor, keypad and battery. Outputs are traced with their tick;
// inputs are set by the scenario's timeline.
#pragma once

#include <cstdint>
#include <string>

namespace phone {

class Phone;

class Devices {
 public:
    explicit Devices(Phone &phone);

    // Inputs.
    void set_music(bool playing);
    bool music() const { return music_; }
    void set_cpu(int load_percent, int clock_mhz);
    void set_keypad_unlocked(bool unlocked) { keypad_unlocked_ = unlocked; }
    void set_battery(int level_percent, int charger_state);
    void set_temperature_tenths(int tenths_celsius) { temperature_tenths_ = tenths_celsius; }
    void set_busy(bool busy) { busy_ = busy; }

    // Outputs, as last set.
    unsigned display_light() const { return lights_[0]; }
    unsigned keypad_light() const { return lights_[1]; }
    unsigned vibration() const { return vibration_; }

    // Service side.
    void illuminate(const std::string &module, uint32_t unit, uint32_t level);
    void vibrate(const std::string &module, uint32_t power);
    int cpu_load() const { return cpu_load_; }
    int cpu_clock() const { return cpu_clock_; }
    uint64_t load_meter() const { return load_meter_; }
    void start_load_meter() { load_meter_ = 1; }
    bool keypad_unlocked() const { return keypad_unlocked_; }
    int sensor_reading() const { return 2715 + temperature_tenths_; }
    bool busy() const { return busy_; }
    uint32_t charge_level_address() const { return battery_; }
    uint32_t charger_state_address() const { return battery_ + 2; }

 private:
    Phone &phone_;
    bool music_ = false;
    int cpu_load_ = 10;
    int cpu_clock_ = 52;
    uint64_t load_meter_ = 0;
    bool keypad_unlocked_ = true;
    int temperature_tenths_ = 200;
    bool busy_ = false;
    uint32_t battery_;  // two 16-bit firmware variables: level, charger state
    unsigned lights_[2] = {0, 0};
    unsigned vibration_ = 0;
};

}  // namespace phone
