// The pictures the drawing services draw: the firmware's own, by number,
// and PNG files from the drives.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "display.h"

namespace phone::drawing {

// The firmware's own pictures by number (kPicturePhoneMemory, ...).
std::map<uint32_t, Picture> FirmwarePictures();

// Reads any PNG (palette, grey, with or without alpha, 16-bit) through
// libpng's conversion to 8-bit RGBA. Nothing for a file it cannot read.
// A picture larger than any phone screen is refused as unreadable rather
// than decoded: it could only cost memory and time.
std::optional<Picture> ReadPng(const std::filesystem::path &file);

}  // namespace phone::drawing
