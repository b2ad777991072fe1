// The phone's devices as the modules see them: lights, vibrator, music
// player, processor, keypad and battery. Outputs are traced with their tick;
// inputs are set by the scenario's timeline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../scheduler.h"

namespace phone {

class Phone;
class StateStream;

// A processor load that changes by itself, one step a second: a random walk
// pulled towards a mean, with now and then a burst of work, and the clock a
// governor picks for it. The steps come from the seed alone, through a
// generator of our own, so a seed gives the same load on every machine.
class LoadWalk {
 public:
    LoadWalk(uint64_t seed, int mean_percent);

    struct Step {
        int load;   // per cent
        int clock;  // MHz: 26, 52 or 104
    };
    // The load and clock in the given second from the start. Seconds are
    // asked for in order, as time passes; a walk only ever moves forward.
    Step at(uint64_t second);

    // An empty walk, for a state to be read into.
    LoadWalk() = default;
    void walk_state(StateStream &s);

 private:
    uint32_t next();
    void advance();

    uint64_t state_ = 0;
    int mean_ = 0;              // tenths of a per cent, as are the levels
    uint64_t second_ = 0;       // the step the fields below describe
    int level_ = 0;
    int burst_left_ = 0;        // seconds of the burst still to come
    int burst_level_ = 0;
    Step step_{};
};

class Devices;

// The processor's load over a run as the trace tells it: the load of every
// second, averaged over stretches of a fixed length, the clock of each
// stretch the one of most of its seconds. A stretch is recorded while the
// load walks or when it differs from the one before, up to kBatch of them
// in one "cpu_load" event, recorded once the last of them has passed. The
// seconds are read from the devices, which keep the load and its walk.
class LoadSampler {
 public:
    static constexpr size_t kBatch = 60;

    explicit LoadSampler(uint64_t step) : step_(step) {}
    // Takes the seconds before until, recording what is complete by then.
    // The devices' load must not have changed since the last seconds taken.
    void sample(Phone &phone, const Devices &devices, uint64_t until);
    // The stretch under way and what is held back, recorded now.
    void finish(Phone &phone, const Devices &devices);

    void walk_state(StateStream &s);

 private:
    struct Step {
        int load, clock;
        bool operator==(const Step &) const = default;
    };
    void close_stretch(Phone &phone, uint64_t tick);
    void record(Phone &phone, uint64_t tick);

    uint64_t step_;      // ticks a stretch, whole seconds
    uint64_t next_ = 0;  // the next second to take
    // The stretch under way: its first tick, its seconds' loads and clocks.
    uint64_t from_ = 0;
    int64_t total_ = 0, seconds_ = 0;
    std::map<int, int> clocks_;  // seconds at each clock
    bool walked_ = false;
    std::optional<Step> last_;  // the stretch before
    // Stretches not yet recorded, from the first one's tick.
    uint64_t batch_from_ = 0;
    std::vector<int64_t> batch_loads_, batch_clocks_;
};

class Devices {
 public:
    explicit Devices(Phone &phone);
    ~Devices();

    // The devices as they stand, as one "devices" event: the state a run
    // starts from.
    void record_state();
    // From now on, which is before the load first walks, the load is
    // sampled for the trace in stretches of step ticks (whole seconds).
    // Before each event the phone records, the stretches passed by then are
    // recorded (sample_load); at the run's end, finish_load records the rest.
    void start_load_samples(uint64_t step);
    void sample_load(uint64_t until) const;
    void finish_load();
    // The load and clock in the second that holds tick, which lies at or
    // after the last change and, while the load walks, at or after the
    // second last read.
    LoadWalk::Step load_at(uint64_t tick) const;
    bool load_walks() const { return walk_.has_value(); }

    // Inputs.
    void set_music(bool playing);
    bool music() const { return music_; }
    // The processor's load in per cent and its clock in MHz, and the keypad
    // lock; each change is traced as a "phone" event. A set load ends a walk.
    void set_cpu(int load_percent, int clock_mhz);
    // From now on the load walks by itself about mean_percent (LoadWalk),
    // until the next set_cpu or walk.
    void walk_cpu(uint64_t seed, int mean_percent);
    void set_keypad_unlocked(bool unlocked);
    // The battery: its charge level (a 16-bit per cent), the charger state
    // (0 none, 2 charging, 3 full; other values pass as they are), its
    // temperature in tenths of a degree Celsius, and a call, during which
    // the phone reports itself busy. Each change is traced as a "phone"
    // event.
    void set_charge_level(uint16_t percent);
    // Steps the level one per cent at a time from where it stands to
    // percent, evenly over ticks, the last step at the end. A later level
    // or ramp cancels the steps still to come.
    void ramp_charge_level(uint16_t percent, uint64_t ticks);
    void set_charger(uint16_t state);
    void set_temperature_tenths(int tenths_celsius);
    void set_call(bool active);

    // Outputs, as last set.
    unsigned display_light() const { return lights_[0]; }
    unsigned keypad_light() const { return lights_[1]; }
    unsigned vibration() const { return vibration_; }

    // Service side.
    void illuminate(const std::string &module, uint32_t unit, uint32_t level);
    void vibrate(const std::string &module, uint32_t power);
    // As the processor stands now, walking or set.
    int cpu_load() const;
    int cpu_clock() const;
    uint64_t load_meter() const { return load_meter_; }
    void start_load_meter() { load_meter_ = 1; }
    bool keypad_unlocked() const { return keypad_unlocked_; }
    // The battery sensor reads 2715 at 0 °C and counts tenths of a degree.
    int sensor_reading() const { return 2715 + temperature_tenths_; }
    bool busy() const { return busy_; }
    uint16_t charge_level() const;
    uint16_t charger() const;
    uint32_t charge_level_address() const { return battery_; }
    uint32_t charger_state_address() const { return battery_ + 2; }

    void walk_state(StateStream &s);
    // Schedules again a charge ramp's step of a state come back.
    void revive(const Scheduler::Saved &entry);

 private:
    void ramp_step(uint64_t ramp, uint16_t level);
    Phone &phone_;
    bool music_ = false;
    int cpu_load_ = 10;
    int cpu_clock_ = 52;
    // The walk in force and its first tick; its steps are worked out when a
    // module reads the processor, so a walk costs no scheduled entries.
    mutable std::optional<LoadWalk> walk_;
    uint64_t walk_start_ = 0;
    LoadWalk::Step walk_step() const;
    std::unique_ptr<LoadSampler> sampler_;
    uint64_t load_meter_ = 0;
    bool keypad_unlocked_ = true;
    int temperature_tenths_ = 200;
    bool busy_ = false;
    void write_charge_level(uint16_t percent);

    uint32_t battery_;  // two 16-bit firmware variables: level, charger state
    uint64_t ramp_ = 0;  // the ramp in force; steps of another are dropped
    unsigned lights_[2] = {0, 0};
    unsigned vibration_ = 0;
};

}  // namespace phone
