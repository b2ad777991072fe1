// Text encodings the firmware deals in: byte strings in Windows-1251, wide
// strings in UTF-16, and UTF-8 for everything the host prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace phone {

std::u16string Cp1251ToUtf16(std::string_view bytes);
std::string Cp1251ToUtf8(std::string_view bytes);
std::string Utf16ToUtf8(std::u16string_view text);
// Characters without a Windows-1251 byte, and bytes that are no UTF-8,
// become '?'.
std::string Utf8ToCp1251(std::string_view text);
// A code point as UTF-8, at the end of out.
void AppendUtf8(std::string &out, uint32_t cp);

// The text with every control character spelled as an escape (\n, \t, \x01),
// so an error line that quotes a file's contents stays one line.
std::string OneLine(std::string_view text);

// Each code point of text in order, as UTF-8 decodes it: a byte that starts
// no well-formed sequence (cut short, overlong, a surrogate, past U+10FFFF)
// is one U+FFFD. Every writer of XML, HTML or JSON takes its strings
// through this, so whatever a file name or a module's text holds, its
// output is valid UTF-8.
template <typename Each>
void ForEachCodePoint(std::string_view text, Each each);
// The text with each ill-formed byte as U+FFFD (see ForEachCodePoint).
std::string ValidUtf8(std::string_view text);

// The text as XML or HTML text or attribute value: valid UTF-8, each
// character XML 1.0 forbids (the control characters but tab, line feed
// and carriage return; U+FFFE, U+FFFF) as U+FFFD, and &, <, >, " and ' as
// entities, so no text can start markup or leave the document unreadable.
std::string MarkupText(std::string_view text);

template <typename Each>
void ForEachCodePoint(std::string_view text, Each each) {
    constexpr uint32_t kReplacement = 0xFFFD;
    for (size_t i = 0; i < text.size();) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char c = byte(i);
        size_t length = 1;
        uint32_t cp = c, least = 0;
        if (c >= 0xC2 && c <= 0xDF) length = 2, cp = c & 0x1F, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, cp = c & 0x0F, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, cp = c & 0x07, least = 0x10000;
        else if (c >= 0x80) length = 0;
        size_t k = 1;
        for (; length > 0 && k < length && i + k < text.size() && (byte(i + k) & 0xC0) == 0x80; ++k) {
            cp = cp << 6 | (byte(i + k) & 0x3F);
        }
        if (length == 0 || k < length || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            each(kReplacement);
            ++i;
            continue;
        }
        each(cp);
        i += length;
    }
}

}  // namespace phone
