// Tessaly on the phone: loading it with settings, feeding it samples, reading
// its ring from guest memory, and the plain rendering of that ring that every
// picture it draws must equal.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "firmware/display.h"
#include "firmware/idle.h"
#include "support/phone_fixture.h"

namespace phone::testing {

inline constexpr uint32_t kReconfigure = 0xDEAF;
inline constexpr uint32_t kLoadSample = 0xDEAD;
inline constexpr uint64_t kFirstSample = 4320;
inline constexpr uint16_t kClear = 0xE000;
inline constexpr uint16_t kWhitePixel = 0xFFFF;
inline constexpr uint16_t kDefaultBar = 0xC000;  // red 24 of 31, at 52 and at 104 MHz
inline constexpr int kDefaultX = 65;
inline constexpr int kDefaultY = 108;

// The module's state as it holds it in guest memory.
struct TessalyState {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t hhh = 0;
    uint8_t cop = 0;
    uint32_t update_time = 0;
    uint32_t pixels_address = 0;
    std::vector<uint8_t> loads;
    std::vector<uint8_t> clocks;
    std::vector<uint16_t> pixels;  // the picture's buffer, row by row
};

// The colour settings as the settings file holds them.
struct BarColours {
    uint32_t r104 = 24, g104 = 0, b104 = 0;
    uint32_t r52 = 24, g52 = 0, b52 = 0;

    std::vector<std::pair<std::string, uint32_t>> items() const {
        return {{"Red Value (104 MHz)", r104}, {"Green Value (104 MHz)", g104}, {"Blue Value (104 MHz)", b104},
                {"Red Value (52 MHz)", r52},   {"Green Value (52 MHz)", g52},   {"Blue Value (52 MHz)", b52}};
    }
};

inline uint16_t Rgb(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>((r & 31) << 11 | (g & 63) << 5 | (b & 31));
}

// A bar's colour by the clock of its slot, from the table of clocks and
// colours.
inline uint16_t ExpectedColour(uint8_t mhz, const BarColours &c) {
    if (mhz == 26) return kClear;
    if (mhz == 52) return Rgb(c.r52, c.g52, c.b52);
    if (mhz == 104) return Rgb(c.r104, c.g104, c.b104);
    return kWhitePixel;
}

// The plain rendering, pixel by pixel: column i shows slot (hhh + i) mod
// width; in row height - 1 - j the pixel is the slot's colour when j is below
// its bar height, else transparent.
inline std::vector<uint16_t> ReferenceGraph(const TessalyState &s, const BarColours &colours) {
    std::vector<uint16_t> pixels(size_t{s.width} * s.height);
    for (uint32_t i = 0; i < s.width; ++i) {
        const uint32_t g = (s.hhh + i) % s.width;
        for (uint32_t j = 0; j < s.height; ++j) {
            pixels[size_t{s.height - 1 - j} * s.width + i] = j < s.loads[g] ? ExpectedColour(s.clocks[g], colours) : kClear;
        }
    }
    return pixels;
}

// The address of a module-level variable, from the ELF file's symbol table.
inline uint32_t SymbolOffset(const ElfImage &elf, const std::string &name) {
    const std::vector<uint8_t> &bytes = elf.bytes;
    auto at = [&](auto &out, size_t offset) { std::memcpy(&out, bytes.data() + offset, sizeof out); };
    Elf32_Ehdr header;
    at(header, 0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf32_Shdr section;
        at(section, header.e_shoff + i * sizeof(Elf32_Shdr));
        if (section.sh_type != SHT_SYMTAB) continue;
        Elf32_Shdr names;
        at(names, header.e_shoff + section.sh_link * sizeof(Elf32_Shdr));
        for (uint32_t k = 0; k < section.sh_size / sizeof(Elf32_Sym); ++k) {
            Elf32_Sym symbol;
            at(symbol, section.sh_offset + k * sizeof(Elf32_Sym));
            if (ELF32_ST_TYPE(symbol.st_info) != STT_OBJECT) continue;
            if (name == reinterpret_cast<const char *>(bytes.data() + names.sh_offset + symbol.st_name)) {
                return symbol.st_value - elf.link_base;
            }
        }
    }
    throw std::runtime_error("no symbol " + name + " in " + elf.path.string());
}

class TessalyTest : public PhoneTest {
 protected:
    TessalyTest() { keep_draw_log = true; }
    // Writes Tessaly's settings file on drive 4 with these items changed,
    // then loads the module.
    Module &start(const std::vector<std::pair<std::string, uint32_t>> &values = {}) {
        settings_ = values;
        write_settings(4, "Tessaly", settings_);
        module = &load("Tessaly");
        return *module;
    }

    // Loads the module on a 320 x 320 screen with a graph of this size and
    // these colours, its top left corner at (x, y).
    Module &start_graph(uint32_t width, uint32_t height, int x, int y, const BarColours &colours) {
        config.screen_width = 320;
        config.screen_height = 320;
        std::vector<std::pair<std::string, uint32_t>> values = {
            {"Width", width}, {"Height", height}, {"X Position", uint32_t(x)}, {"Y Position", uint32_t(y)}};
        for (const auto &item : colours.items()) values.push_back(item);
        return start(values);
    }

    // A load sample as TimerProc posts it, stored at the given clock.
    void sample(uint32_t load, int clock_mhz = 52) {
        phone().devices().set_cpu(static_cast<int>(load), clock_mhz);
        message(kLoadSample, load);
    }

    // Any message to the idle screen, delivered now.
    void message(uint32_t code, uint32_t parameter = 0) {
        phone().idle().send(code, parameter);
        phone().run_for(0);
    }

    // Edits the settings file (these items on top of those given to start)
    // and sends the reconfigure message.
    void reconfigure(const std::vector<std::pair<std::string, uint32_t>> &values = {}) {
        settings_.insert(settings_.end(), values.begin(), values.end());
        write_settings(4, "Tessaly", settings_);
        message(kReconfigure);
    }

    uint32_t symbol(const std::string &name) { return module->image.base + SymbolOffset(module->elf, name); }

    TessalyState state() {
        GuestMemory &memory = phone().memory();
        TessalyState s;
        s.width = memory.read32(symbol("uiWidth"));
        s.height = memory.read32(symbol("uiHeight"));
        s.hhh = memory.read8(symbol("hhh"));
        s.cop = memory.read8(symbol("cop"));
        s.update_time = memory.read32(symbol("uiUpdateTime"));
        s.pixels_address = memory.read32(symbol("img1_bmp"));
        const uint32_t loads = memory.read32(symbol("loads"));
        const uint32_t clocks = memory.read32(symbol("clocks"));
        if (loads && clocks && s.pixels_address) {
            s.loads.resize(s.width);
            s.clocks.resize(s.width);
            s.pixels.resize(size_t{s.width} * s.height);
            memory.read(loads, s.loads.data(), s.width);
            memory.read(clocks, s.clocks.data(), s.width);
            memory.read(s.pixels_address, s.pixels.data(), 2 * s.width * s.height);
        }
        return s;
    }

    // The idle screen's wallpaper at (x, y): what shows through a transparent
    // pixel of the graph. Taken from a phone of the same screen.
    uint16_t wallpaper(int x, int y) {
        if (!wallpaper_phone_) {
            PhoneConfig plain;
            plain.screen_width = config.screen_width;
            plain.screen_height = config.screen_height;
            wallpaper_phone_ = std::make_unique<Phone>(plain);
            wallpaper_phone_->display().paint_idle_background(0, 0, plain.screen_width - 1, plain.screen_height - 1);
        }
        return wallpaper_phone_->display().pixel(x, y);
    }

    // Checks that the picture buffer and the screen under the graph (top
    // left at (x, y)) both are the plain rendering of the ring the module now
    // holds. Returns the first difference, or "" when there is none.
    std::string check_graph(int x, int y, const BarColours &colours) {
        const TessalyState s = state();
        if (s.pixels.empty()) return "the module holds no graph";
        return check_graph(s, x, y, colours);
    }
    // The same for the module's state as it was read earlier, against the
    // screen now.
    std::string check_graph(const TessalyState &s, int x, int y, const BarColours &colours) {
        const std::vector<uint16_t> expected = ReferenceGraph(s, colours);
        for (uint32_t row = 0; row < s.height; ++row) {
            for (uint32_t column = 0; column < s.width; ++column) {
                const size_t k = size_t{row} * s.width + column;
                if (s.pixels[k] != expected[k]) {
                    return fmt::format("{} x {}, hhh {}: buffer pixel ({}, {}) is 0x{:04X}, not 0x{:04X}", s.width,
                                       s.height, s.hhh, column, row, s.pixels[k], expected[k]);
                }
                const int sx = x + static_cast<int>(column), sy = y + static_cast<int>(row);
                const uint16_t on_screen = phone().display().pixel(sx, sy);
                const uint16_t want = expected[k] == kClear ? wallpaper(sx, sy) : expected[k];
                if (on_screen != want) {
                    return fmt::format("{} x {}, hhh {}: screen pixel ({}, {}) is 0x{:04X}, not 0x{:04X}", s.width,
                                       s.height, s.hhh, sx, sy, on_screen, want);
                }
            }
        }
        return "";
    }

    // The height, from the bottom, of the run of pixels of colour bar in each
    // screen column of a graph at (x, y).
    std::vector<int> bar_heights(int x, int y, uint32_t width, uint32_t height, uint16_t bar) {
        std::vector<int> heights;
        for (uint32_t column = 0; column < width; ++column) {
            int h = 0;
            while (h < static_cast<int>(height) &&
                   phone().display().pixel(x + static_cast<int>(column), y + static_cast<int>(height) - 1 - h) == bar) {
                ++h;
            }
            heights.push_back(h);
        }
        return heights;
    }

    // The drawing calls of one service since the log was last cleared.
    std::vector<DrawCall> calls(const std::string &service) {
        std::vector<DrawCall> out;
        for (const DrawCall &call : phone().display().log()) {
            if (call.service == service) out.push_back(call);
        }
        return out;
    }

    Module *module = nullptr;

 private:
    std::vector<std::pair<std::string, uint32_t>> settings_;
    std::unique_ptr<Phone> wallpaper_phone_;
};

}  // namespace phone::testing
