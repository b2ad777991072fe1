// What the screen tests share: a phone that keeps its drawing log, Painter
// run with a case and a box, and ways to see what changed on the screen.
#pragma once

#include <png.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "firmware/display.h"
#include "modules/painter_cases.h"
#include "support/phone_fixture.h"

namespace phone::testing {

inline constexpr uint16_t kWhite = 0xFFFF, kBlack = 0x0000, kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F;

// An inclusive box of the screen, or none.
struct Area {
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    bool empty() const { return right < left; }
    void add(int x, int y) {
        left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
    bool inside(int l, int t, int r, int b) const { return empty() || (left >= l && top >= t && right <= r && bottom <= b); }
};

inline std::ostream &operator<<(std::ostream &out, const Area &a) {
    if (a.empty()) return out << "(nothing)";
    return out << "(" << a.left << ", " << a.top << ")-(" << a.right << ", " << a.bottom << ")";
}

// Reads a PNG file as 8-bit RGB; empty when it is not one.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
inline Image ReadPngFile(const std::filesystem::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image out;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

inline std::string Bytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class DisplayTest : public PhoneTest {
 protected:
    DisplayTest() { keep_draw_log = true; }
    Display &display() { return phone().display(); }

    // Runs Painter's main with a case and a box.
    void paint(uint32_t test_case, int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0) {
        write_settings(4, "Painter",
                       {{"case", test_case},
                        {"x1", static_cast<uint32_t>(x1)},
                        {"y1", static_cast<uint32_t>(y1)},
                        {"x2", static_cast<uint32_t>(x2)},
                        {"y2", static_cast<uint32_t>(y2)}});
        load("Painter");
    }

    // The values Painter reported, in order.
    std::vector<int64_t> marks() const {
        std::vector<int64_t> out;
        for (const Event &e : events("vibration")) out.push_back(e.number("power"));
        return out;
    }

    // Where the screen now differs from before.
    Area changed(const std::vector<uint16_t> &before) {
        Area area;
        const auto &now = display().pixels();
        for (int y = 0; y < display().height(); ++y) {
            for (int x = 0; x < display().width(); ++x) {
                if (now[y * display().width() + x] != before[y * display().width() + x]) area.add(x, y);
            }
        }
        return area;
    }

    // The colours of the pixels that changed.
    std::set<uint16_t> new_colours(const std::vector<uint16_t> &before) {
        std::set<uint16_t> colours;
        const auto &now = display().pixels();
        for (size_t k = 0; k < now.size(); ++k) {
            if (now[k] != before[k]) colours.insert(now[k]);
        }
        return colours;
    }

    // A byte-string path in firmware memory, as a module would pass it.
    uint32_t guest_path(const std::string &path) {
        const uint32_t address = phone().firmware_data(static_cast<uint32_t>(path.size() + 1));
        phone().memory().write(address, path.c_str(), static_cast<uint32_t>(path.size() + 1));
        return address;
    }
};

// Writes a PNG in one of the forms phones meet: RGBA, palette, grey.
inline void WritePng(const std::filesystem::path &file, int width, int height, const std::vector<uint8_t> &rgba,
                     png_uint_32 format) {
    std::filesystem::create_directories(file.parent_path());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> colour_map;
    std::vector<uint8_t> data = rgba;
    if (format == PNG_FORMAT_GRAY) {
        image.format = PNG_FORMAT_GRAY;
        data.clear();
        for (size_t k = 0; k < rgba.size(); k += 4) data.push_back(rgba[k]);
    } else if (format & PNG_FORMAT_FLAG_COLORMAP) {
        // Index by first appearance.
        image.format = PNG_FORMAT_RGBA_COLORMAP;
        data.clear();
        for (size_t k = 0; k < rgba.size(); k += 4) {
            size_t index = 0;
            while (index * 4 < colour_map.size() && !std::equal(&rgba[k], &rgba[k] + 4, &colour_map[index * 4])) ++index;
            if (index * 4 == colour_map.size()) colour_map.insert(colour_map.end(), &rgba[k], &rgba[k] + 4);
            data.push_back(static_cast<uint8_t>(index));
        }
        image.colormap_entries = static_cast<png_uint_32>(colour_map.size() / 4);
    }
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, data.data(), 0,
                                        colour_map.empty() ? nullptr : colour_map.data()))
        << image.message;
}

}  // namespace phone::testing
