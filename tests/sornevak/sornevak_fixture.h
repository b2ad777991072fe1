// Sornevak on the phone: prompt files on drive 0, settings by label, and
// what a user hears (the player's plays) and feels (the vibrator), by tick.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "firmware/display.h"
#include "firmware/idle.h"
#include "firmware/sound.h"
#include "support/phone_fixture.h"

namespace phone::testing {

// Settings labels, as the editor shows them.
inline constexpr const char *kFolder = "Путь к звукам";
inline constexpr const char *kVolume = "Громкость";
inline constexpr const char *kSayUp = "Озв. пром-е уровни зарядки";
inline constexpr const char *kSayDown = "Озв. пром-е уровни разрядки";
inline constexpr const char *kBeginFrom = "если уровень менее, %";
inline constexpr const char *kWarnTemp = "Сообщать о низкой темп. аккум-ра";
inline constexpr const char *kWarnBelow = "при значении менее, °C";
inline constexpr const char *kVibraCount = "Кол-во вибраций";
inline constexpr const char *kVibraPower = "Мощность вибраций";
inline constexpr const char *kWarnInterval = "Интервал повтор. предупр., сек";
inline constexpr const char *kFromHour = "Озвучивать с";
inline constexpr const char *kToHour = "до, часов";
inline constexpr const char *kShowIcon = "Показывать иконку";
inline constexpr const char *kIconPosition = "Позиция иконки";
inline constexpr const char *kExtraPause = "Доп. пауза (тиков)";

inline constexpr const char *kDefaultFolder = "0:\\DAze\\sndElfs\\Sornevak\\";

// A RIFF/WAVE file of 16-bit mono PCM, its "fmt " chunk right after the RIFF
// header: RIFF size = file length - 8, byte rate = 2 x sample rate. A soft
// tone, so the player has something to mix.
inline std::vector<uint8_t> Wav(uint32_t sample_rate, uint32_t samples) {
    const uint32_t data = samples * 2;
    std::vector<uint8_t> out(44 + data);
    size_t at = 0;
    auto word = [&out, &at](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    auto tag = [&out, &at](const char *text) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(text[i]);
    };
    tag("RIFF"), word(36 + data, 4), tag("WAVE");
    tag("fmt "), word(16, 4), word(1, 2), word(1, 2), word(sample_rate, 4), word(sample_rate * 2, 4), word(2, 2),
        word(16, 2);
    tag("data"), word(data, 4);
    for (uint32_t i = 0; i < samples; ++i) word(static_cast<uint32_t>(i % 32 < 16 ? 3000 : -3000), 2);
    return out;
}

// The same with the header's two measured words set as given.
inline std::vector<uint8_t> WavWithHeader(uint32_t riff_size, uint32_t byte_rate, uint32_t samples = 8000) {
    std::vector<uint8_t> out = Wav(8000, samples);
    std::memcpy(out.data() + 4, &riff_size, 4);
    std::memcpy(out.data() + 28, &byte_rate, 4);
    return out;
}

class SornevakTest : public PhoneTest {
 public:
    static constexpr uint64_t kFirstPoll = 1080;
    static constexpr uint64_t kPollTicks = 216;
    // The length every prompt of install_prompts() measures with the default
    // pause of 50 ticks: one second at 16000 bytes a second, RIFF size 16036:
    // 216 x 1.00225 + 50 = 266.486.
    static constexpr uint64_t kPromptTicks = 266;

    // The tick of the n-th poll, the first being 0.
    static uint64_t Poll(uint64_t n) { return kFirstPoll + n * kPollTicks; }

 protected:
    SornevakTest() { keep_draw_log = true; }

    std::filesystem::path prompt_file(const std::string &name, const std::string &folder = "DAze/sndElfs/Sornevak") const {
        return drive(0, folder + "/" + name);
    }
    void write_file(const std::filesystem::path &file, const std::vector<uint8_t> &bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    void write_prompt(const std::string &name, const std::vector<uint8_t> &bytes) { write_file(prompt_file(name), bytes); }

    // Every prompt the module names, each one second long at 8000 samples a
    // second (16000 bytes a second).
    void install_prompts(const std::string &folder = "DAze/sndElfs/Sornevak") {
        const std::vector<uint8_t> second = Wav(8000, 8000);
        for (const char *name : {"found", "out", "full", "up", "down", "percent", "temp"}) {
            write_file(prompt_file(std::string(name) + ".wav", folder), second);
        }
        for (int level = 0; level <= 100; ++level) write_file(prompt_file(fmt::format("{}.wav", level), folder), second);
    }

    void settings(const std::vector<std::pair<std::string, uint32_t>> &values) { write_settings(4, "Sornevak", values); }
    void settings_block(const SettingsBlock &block) { block.write(settings_file(4, "Sornevak")); }

    Module &start() { return load("Sornevak"); }

    void at(uint64_t tick, std::function<void()> what) { phone().scheduler().schedule(tick, std::move(what)); }
    void battery_at(uint64_t tick, uint16_t charger, uint16_t level) {
        at(tick, [this, charger, level] {
            phone().devices().set_charger(charger);
            phone().devices().set_charge_level(level);
        });
    }

    // "tick file" for every prompt played from tick from on ("tick file
    // failed" for one the player could not play).
    std::vector<std::string> sounds(uint64_t from = 0) const {
        std::vector<std::string> out;
        for (const Event &e : events("sound")) {
            if (e.tick < from) continue;
            const std::string path = e.string("path");
            std::string line = fmt::format("{} {}", e.tick, path.substr(path.find_last_of('\\') + 1));
            if (const FieldValue *ok = e.field("ok"); ok && !std::get<bool>(*ok)) line += " failed";
            out.push_back(line);
        }
        return out;
    }
    // Just the files, in order.
    std::vector<std::string> prompts(uint64_t from = 0) const {
        std::vector<std::string> out;
        for (const std::string &line : sounds(from)) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    // "tick power" for every vibration change from tick from on.
    std::vector<std::string> vibrations(uint64_t from = 0) const {
        std::vector<std::string> out;
        for (const Event &e : events("vibration")) {
            if (e.tick >= from) out.push_back(fmt::format("{} {}", e.tick, e.number("power")));
        }
        return out;
    }

    // Sornevak's drawing calls, "service arguments text".
    std::vector<std::string> draws() {
        std::vector<std::string> out;
        for (const DrawCall &call : phone().display().log()) {
            if (call.module != "Sornevak") continue;
            std::string line = fmt::format("{} {}", call.service, fmt::join(call.args, " "));
            if (!call.text.empty()) line += " " + call.text;
            out.push_back(line);
        }
        return out;
    }

    // The module's pending timers.
    size_t pending_timers(const Module &module) {
        return phone().timers().pending_in(module.image.base, module.image.base + module.image.size);
    }
    // The tick at which the module's pending timer with this callback fires.
    std::optional<uint64_t> due(const Module &module, std::string_view callback) {
        for (uint32_t at = module.image.base; at + 16 <= module.image.base + module.image.size; at += 4) {
            if (!phone().memory().is_mapped(at, 16) || !phone().timers().pending(at)) continue;
            if (module.symbolize(phone().memory().read32(at + 4)) == callback) return phone().timers().due(at);
        }
        return std::nullopt;
    }
};

}  // namespace phone::testing
