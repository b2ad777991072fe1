/*
 * Models the phone's devices for modules and scenarios: the battery words in firmware memory,
 * lights, vibrator, music, keypad lock, call state and a processor load that is either set or
 * walks. Setters change the state and record a "phone" event, and the services functions read or
 * drive the same Devices through Phone. LoadWalk yields seeded per-second load and clock steps,
 * which load_at maps from ticks. LoadSampler pulls those seconds in order, averages them into
 * stretches and batches them into "cpu_load" events. Any change of load first calls sample_load,
 * so the seconds already past are taken under the old load. walk_state saves and restores all of
 * this, and revive schedules pending charge-ramp steps again.
 */
#include "devices.h"

#include <algorithm>

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"
#include "../trace_kinds.h"

namespace phone {

// battery_ is the address returned by firmware_data(4). The level word at that address starts at
// 80 and the charger word after it starts at 0.
Devices::Devices(Phone &phone) : phone_(phone), battery_(phone.firmware_data(4)) {
    phone_.memory().write16(battery_, 80);
    phone_.memory().write16(battery_ + 2, 0);
}

Devices::~Devices() = default;

// "locked" is the inverse of keypad_unlocked_. While the load walks, the load and clock come
// through walk_step, which samples first.
void Devices::record_state() {
    phone_.record("phone", "devices", "the devices as the run starts",
                  {{"battery", int64_t{charge_level()}},
                   {"charger", int64_t{charger()}},
                   {"tenths", int64_t{temperature_tenths_}},
                   {"music", music_},
                   {"locked", !keypad_unlocked_},
                   {"busy", busy_},
                   {"display_light", int64_t{lights_[0]}},
                   {"keypad_light", int64_t{lights_[1]}},
                   {"vibration", int64_t{vibration_}},
                   {"load", int64_t{cpu_load()}},
                   {"clock", int64_t{cpu_clock()}}});
}

// This replaces any earlier sampler, and the new one starts taking seconds from tick 0.
void Devices::start_load_samples(uint64_t step) { sampler_ = std::make_unique<LoadSampler>(step); }

void Devices::sample_load(uint64_t until) const {
    if (sampler_) sampler_->sample(phone_, *this, until);
}

void Devices::finish_load() {
    if (sampler_) sampler_->finish(phone_, *this);
}

void Devices::set_music(bool playing) {
    music_ = playing;
    phone_.record("phone", "music", playing ? "music playing" : "music stopped", {{"playing", playing}});
}

namespace {

// The walk's shape, in tenths of a per cent: each second the level moves a
// random step of at most kNoise either way and an eighth of the way back to
// the mean; about one second in kBurstOdds starts a burst of work, a few
// seconds at a high load, as when a page loads or a message arrives.
constexpr int kNoise = 60;
constexpr int kPull = 8;
constexpr uint32_t kBurstOdds = 50;
constexpr int kShortestBurst = 2, kLongestBurst = 12;      // seconds
constexpr int kLowestBurst = 600, kHighestBurst = 1000;    // tenths of a per cent

// The governor steps the clock up as soon as the load calls for it and down
// only once the load has fallen well below, so it does not flap between two
// clocks on a load near one threshold.
constexpr int kUpTo104 = 70, kDownFrom104 = 50;  // per cent
constexpr int kUpFrom26 = 20, kDownTo26 = 10;

}  // namespace

// Levels are kept in tenths, so a mean of 30 % starts mean_ and level_ at 300.
LoadWalk::LoadWalk(uint64_t seed, int mean_percent) : mean_(mean_percent * 10), level_(mean_percent * 10) {
    // PCG32: a 64-bit linear congruential state, a permuted 32-bit output.
    state_ = 0;
    next();
    state_ += seed;
    next();
    // The first second is a step from the mean like every other.
    step_ = {mean_percent, 52};
    advance();
    // Resetting second_ after the first advance makes at(0) return that first step.
    second_ = 0;
}

// The state moves by the LCG step. The output is taken from the old state: its high bits are
// xor-shifted down to 32 bits and rotated by the state's top 5 bits. The & 31 keeps the shift
// below 32 when the rotation is 0.
uint32_t LoadWalk::next() {
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<uint32_t>(old >> 59);
    return (shifted >> rotation) | (shifted << ((32 - rotation) & 31));
}

// Every step draws the same three numbers whatever it does with them, so a
// second's load depends on the seed and the second alone.
void LoadWalk::advance() {
    const uint32_t noise = next(), burst = next(), shape = next();
    // The noise spans -60..60 and the pull truncates toward zero. For example, at level 500 with
    // mean 300 and a noise draw of 60 % 121, the level becomes 500 + 0 + (-200/8) = 475.
    level_ += static_cast<int>(noise % (2 * kNoise + 1)) - kNoise + (mean_ - level_) / kPull;
    level_ = level_ < 0 ? 0 : level_ > 1000 ? 1000 : level_;
    // A burst started with n seconds covers this second and n - 1 more, counting down one each
    // later second. Its length is 2..12 seconds and its level is 600..1000 tenths, both drawn from
    // the shape number.
    if (burst_left_ > 0) {
        --burst_left_;
    } else if (burst % kBurstOdds == 0) {
        burst_left_ = kShortestBurst + static_cast<int>(shape % (kLongestBurst - kShortestBurst + 1));
        burst_level_ = kLowestBurst + static_cast<int>((shape >> 8) % (kHighestBurst - kLowestBurst + 1));
    }
    // A burst only raises the load; a walk already above the burst level keeps its own value.
    const int tenths = burst_left_ > 0 && burst_level_ > level_ ? burst_level_ : level_;
    // The load is rounded to a whole per cent, so 675 tenths becomes 68 %.
    step_.load = (tenths + 5) / 10;
    // The last rule overrides the others, so any load under 10 % runs at 26 MHz. From 26 MHz a
    // load of 70 % or more jumps straight to 104 MHz. A load of 60 % leaves 104 MHz at 104 and 52
    // MHz at 52.
    if (step_.load >= kUpTo104) step_.clock = 104;
    else if (step_.clock == 104 && step_.load < kDownFrom104) step_.clock = 52;
    else if (step_.clock == 26 && step_.load >= kUpFrom26) step_.clock = 52;
    if (step_.load < kDownTo26) step_.clock = 26;
    ++second_;
}

// A second before second_ returns the current step, because earlier steps are not kept.
LoadWalk::Step LoadWalk::at(uint64_t second) {
    while (second_ < second) advance();
    return step_;
}

void LoadSampler::sample(Phone &phone, const Devices &devices, uint64_t until) {
    // Each pass takes one second, and next_ then moves to the start of the following second. When
    // next_ reaches a stretch boundary, the stretch under way is closed before this second is
    // counted. With a 5 s step, seconds 0 to 4 add up and are closed at 5 s.
    for (; next_ < until; next_ += kTicksPerSecond - next_ % kTicksPerSecond) {
        if (next_ % step_ == 0 && seconds_ > 0) close_stretch(phone, next_);
        if (seconds_ == 0) from_ = next_ - next_ % step_;
        const LoadWalk::Step step = devices.load_at(next_);
        walked_ = walked_ || devices.load_walks();
        total_ += step.load;
        ++seconds_;
        ++clocks_[step.clock];
    }
}

// The partial stretch is closed at now and the batch is then flushed, so nothing stays held back.
void LoadSampler::finish(Phone &phone, const Devices &devices) {
    sample(phone, devices, phone.now());
    if (seconds_ > 0) close_stretch(phone, phone.now());
    record(phone, phone.now());
}

// A stretch ends: its average, and the clock most of its seconds ran at (a
// tie goes to the faster clock); kept when the load walked in it or when
// it differs from the stretch before.
void LoadSampler::close_stretch(Phone &phone, uint64_t tick) {
    // The average is rounded to the nearest: 23 over 5 seconds gives (23 + 2)/5 = 5. The map runs
    // in rising MHz and >= lets a later entry win, so a 3-to-3 tie between 52 and 104 picks 104.
    Step step{static_cast<int>((total_ + seconds_ / 2) / seconds_), 0};
    int most = 0;
    for (const auto &[mhz, count] : clocks_) {
        if (count >= most) step.clock = mhz, most = count;
    }
    const bool kept = walked_ || !last_ || !(*last_ == step);
    // A kept stretch joins the batch only when it starts right where the batch ends. A dropped
    // stretch leaves a gap, so the next kept one starts a new batch.
    const bool follows = batch_from_ + batch_loads_.size() * step_ == from_;
    if (!kept || batch_loads_.size() == kBatch || !follows) record(phone, tick);
    if (kept) {
        if (batch_loads_.empty()) batch_from_ = from_;
        batch_loads_.push_back(step.load);
        batch_clocks_.push_back(step.clock);
    }
    // last_ is set even for a dropped stretch, so comparisons are with the stretch just before,
    // not the last one recorded.
    last_ = step;
    total_ = seconds_ = 0;
    clocks_.clear();
    walked_ = false;
}

void LoadSampler::record(Phone &phone, uint64_t tick) {
    if (batch_loads_.empty()) return;
    const size_t stretches = batch_loads_.size();
    phone.trace().add(Event{tick, "phone", "cpu_load",
                            fmt::format("processor load over {} {} of {} s", stretches,
                                        stretches == 1 ? "stretch" : "stretches", step_ / kTicksPerSecond),
                            {{"from", static_cast<int64_t>(batch_from_)},
                             {"step", static_cast<int64_t>(step_)},
                             {"load", std::move(batch_loads_)},
                             {"clock", std::move(batch_clocks_)}}});
    // The vectors were moved into the event, so they are cleared to leave them empty.
    batch_loads_.clear();
    batch_clocks_.clear();
}

// Sampling first makes the seconds before now count under the old load. Only after that is the
// walk ended and the new values set.
void Devices::set_cpu(int load_percent, int clock_mhz) {
    sample_load(phone_.now());
    walk_.reset();
    cpu_load_ = load_percent;
    cpu_clock_ = clock_mhz;
    phone_.record("phone", "cpu", fmt::format("processor load {} %, clock {} MHz", load_percent, clock_mhz),
                  {{"load", int64_t{load_percent}}, {"clock", int64_t{clock_mhz}}});
}

void Devices::walk_cpu(uint64_t seed, int mean_percent) {
    sample_load(phone_.now());
    walk_.emplace(seed, mean_percent);
    // Walk second 0 is the second that starts at this tick.
    walk_start_ = phone_.now();
    const LoadWalk::Step first = walk_step();
    phone_.record("phone", "cpu",
                  fmt::format("processor load walking about {} % (seed {}): load {} %, clock {} MHz", mean_percent,
                              seed, first.load, first.clock),
                  {{"load", int64_t{first.load}},
                   {"clock", int64_t{first.clock}},
                   {"pattern", std::string("walk")},
                   {"seed", static_cast<int64_t>(seed)},
                   {"mean", int64_t{mean_percent}}});
}

LoadWalk::Step Devices::load_at(uint64_t tick) const {
    if (!walk_) return {cpu_load_, cpu_clock_};
    // For example, a tick 2.5 seconds after walk_start_ reads walk second 2.
    return walk_->at((tick - walk_start_) / kTicksPerSecond);
}

// The walk only moves forward: the trace's samples take the seconds before
// now from it first.
LoadWalk::Step Devices::walk_step() const {
    sample_load(phone_.now());
    return load_at(phone_.now());
}

// These are const yet advance the walk, which is possible because walk_ is mutable.
int Devices::cpu_load() const { return walk_ ? walk_step().load : cpu_load_; }
int Devices::cpu_clock() const { return walk_ ? walk_step().clock : cpu_clock_; }

void Devices::set_keypad_unlocked(bool unlocked) {
    keypad_unlocked_ = unlocked;
    phone_.record("phone", "keypad", unlocked ? "keypad unlocked" : "keypad locked", {{"locked", !unlocked}});
}

// These read the firmware words themselves, so a module's write to them shows here.
uint16_t Devices::charge_level() const { return phone_.memory().read16(battery_); }
uint16_t Devices::charger() const { return phone_.memory().read16(battery_ + 2); }

void Devices::write_charge_level(uint16_t percent) {
    phone_.memory().write16(battery_, percent);
    phone_.record("phone", "battery", fmt::format("battery {} %", percent), {{"level", int64_t{percent}}});
}

void Devices::set_charge_level(uint16_t percent) {
    // Bumping ramp_ makes steps still scheduled from an earlier ramp do nothing.
    ++ramp_;
    write_charge_level(percent);
}

void Devices::ramp_charge_level(uint16_t percent, uint64_t ticks) {
    const uint16_t from = charge_level();
    const uint64_t ramp = ++ramp_;
    // There is one step per per cent of difference, each at start + ticks*step/steps. For example,
    // 80 to 77 over 300 ticks gives 79 at 100, 78 at 200 and 77 at 300. An equal level schedules
    // nothing but still cancels an older ramp.
    const uint64_t steps = from > percent ? from - percent : percent - from;
    const uint64_t start = phone_.now();
    for (uint64_t step = 1; step <= steps; ++step) {
        const auto level = static_cast<uint16_t>(from > percent ? from - step : from + step);
        // The tag key packs the ramp number above the level's 16 bits, and revive unpacks it.
        phone_.scheduler().schedule(start + ticks * step / steps, [this, ramp, level] { ramp_step(ramp, level); },
                                    {Scheduler::Owner::kChargeRamp, ramp << 16 | level});
    }
}

void Devices::ramp_step(uint64_t ramp, uint16_t level) {
    if (ramp_ == ramp) write_charge_level(level);
}

void Devices::set_charger(uint16_t state) {
    phone_.memory().write16(battery_ + 2, state);
    const std::string shown = ChargerName(state);
    phone_.record("phone", "charger", "charger " + shown, {{"state", int64_t{state}}, {"name", shown}});
}

void Devices::set_temperature_tenths(int tenths_celsius) {
    temperature_tenths_ = tenths_celsius;
    // The sign is written apart from the magnitude so that -5 prints as "-0.5".
    const int magnitude = tenths_celsius < 0 ? -tenths_celsius : tenths_celsius;
    phone_.record("phone", "temperature",
                  fmt::format("temperature {}{}.{} °C", tenths_celsius < 0 ? "-" : "", magnitude / 10, magnitude % 10),
                  {{"tenths", int64_t{tenths_celsius}}, {"reading", int64_t{sensor_reading()}}});
}

void Devices::set_call(bool active) {
    busy_ = active;
    phone_.record("phone", "call", active ? "call started" : "call ended", {{"busy", active}});
}

void Devices::illuminate(const std::string &module, uint32_t unit, uint32_t level) {
    // Only units 0 and 1 exist. Any other unit is traced as no such light, and no light is stored.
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

uint64_t StartLoadMeter(Phone &phone, ServiceCall &) {
    phone.devices().start_load_meter();
    return 0;
}

uint64_t IsKeypadUnlocked(Phone &phone, ServiceCall &) { return phone.devices().keypad_unlocked() ? 1 : 0; }
uint64_t ChargeLevelAddress(Phone &phone, ServiceCall &) { return phone.devices().charge_level_address(); }
uint64_t ChargerStateAddress(Phone &phone, ServiceCall &) { return phone.devices().charger_state_address(); }
uint64_t IsPhoneBusy(Phone &phone, ServiceCall &) { return phone.devices().busy() ? 1 : 0; }

// Only the battery's temperature channel (1, 3) is wired.
uint64_t ReadBatterySensor(Phone &phone, ServiceCall &call) {
    // Any other channel reads 0.
    if (call.arg(0) != 1 || call.arg(1) != 3) return 0;
    return static_cast<uint32_t>(phone.devices().sensor_reading());
}

}  // namespace services


// The same order serves both saving and restoring. The ranges are checked after reading, and
// step_.clock is not checked.
void LoadWalk::walk_state(StateStream &s) {
    s.field(state_);
    s.field(mean_);
    s.field(second_);
    s.field(level_);
    s.field(burst_left_);
    s.field(burst_level_);
    s.field(step_.load);
    s.field(step_.clock);
    const auto tenths = [](int value) { return value >= 0 && value <= 1000; };
    s.check(tenths(mean_) && tenths(level_) && tenths(burst_level_) && burst_left_ >= 0 && burst_left_ <= kLongestBurst &&
                step_.load >= 0 && step_.load <= 100,
            "the processor's load walk is damaged");
}

void LoadSampler::walk_state(StateStream &s) {
    s.field(step_);
    // The stretch length is read and checked before the rest, so a zero length never reaches the %
    // and / uses above.
    s.check(step_ != 0 && step_ % kTicksPerSecond == 0, "the load's samples are damaged");
    s.field(next_);
    s.field(from_);
    s.field(total_);
    s.field(seconds_);
    s.entries(clocks_, 8, [&s](int &clock, int &seconds) {
        s.field(clock);
        s.field(seconds);
    });
    s.field(walked_);
    s.optional(last_, [&s](Step &last) {
        s.field(last.load);
        s.field(last.clock);
    });
    s.field(batch_from_);
    s.field(batch_loads_);
    s.field(batch_clocks_);
    s.check(seconds_ >= 0 && batch_loads_.size() == batch_clocks_.size() && batch_loads_.size() <= kBatch,
            "the load's samples are damaged");
}

void Devices::walk_state(StateStream &s) {
    s.section("devices");
    s.field(music_);
    s.field(cpu_load_);
    s.field(cpu_clock_);
    s.optional(walk_, [&s](LoadWalk &walk) { walk.walk_state(s); });
    s.field(walk_start_);
    // Only whether a sampler exists is stored, so a restore knows whether to build one.
    bool sampled = sampler_ != nullptr;
    s.field(sampled);
    // A sampler's length is its first field, read over this one's.
    if (s.restoring()) sampler_ = sampled ? std::make_unique<LoadSampler>(0) : nullptr;
    if (sampler_) sampler_->walk_state(s);
    s.field(load_meter_);
    s.field(keypad_unlocked_);
    s.field(temperature_tenths_);
    s.field(busy_);
    s.check(cpu_load_ >= 0 && cpu_load_ <= 100 && cpu_clock_ >= 1 && cpu_clock_ <= 1000 &&
                temperature_tenths_ >= -10'000 && temperature_tenths_ <= 10'000,
            "the devices' state is damaged");
    s.same(battery_, "the battery's variables lie elsewhere in this phone");
    s.field(ramp_);
    s.field(lights_[0]);
    s.field(lights_[1]);
    s.field(vibration_);
}

// This unpacks the tag written in ramp_charge_level. A revived step from a superseded ramp is
// still dropped by ramp_step's check.
void Devices::revive(const Scheduler::Saved &entry) {
    const uint64_t ramp = entry.tag.key >> 16;
    const auto level = static_cast<uint16_t>(entry.tag.key);
    phone_.scheduler().restore(entry, [this, ramp, level] { ramp_step(ramp, level); });
}

}  // namespace phone
