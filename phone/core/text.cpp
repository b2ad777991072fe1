/*
 * Converts between Windows-1251 bytes, UTF-16 and UTF-8, and rewrites text for one-line messages
 * and for markup. Every Windows-1251 path goes through Decode, which maps a single byte to one
 * UTF-16 unit, and every UTF-8 output goes through AppendUtf8. Utf8ToCp1251, ValidUtf8 and
 * MarkupText read their input through ForEachCodePoint, so ill-formed bytes reach them as U+FFFD
 * before any other rule applies. The functions keep no state between calls.
 */
#include "text.h"

#include <cstdint>

namespace phone {

namespace {

// Code points of bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in
// order. 0x98 has no character and maps to U+FFFD.
constexpr char16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// Only 0x80 to 0xBF need the table, since the upper 64 bytes are computed from their offset: byte
// 0xC5, for example, gives 0x0410 + 5 = U+0415.
char16_t Decode(unsigned char byte) {
    if (byte < 0x80) return byte;
    if (byte >= 0xC0) return static_cast<char16_t>(0x0410 + (byte - 0xC0));
    return kHigh[byte - 0x80];
}

}  // namespace

// The output length, one to four bytes, is chosen by the size of the code point. The lead byte
// carries the top bits behind a length marker, and each following byte carries six bits behind 10.
// For example, U+0410 gives 0xD0 (0xC0 | 0x410 >> 6) and 0x90 (0x80 | 0x10). The value is encoded
// as given, with no check for surrogates or range.
void AppendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One byte always gives one UTF-16 unit, so the reserve is exact.
std::u16string Cp1251ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) out += Decode(c);
    return out;
}

// The reserve is only a lower bound, because each byte of 0x80 or above grows to more than one
// UTF-8 byte.
std::string Cp1251ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) AppendUtf8(out, Decode(c));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate followed by a low one joins into one code point: 0xD83D, 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and i then skips the second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view text) {
    std::string out;
    ForEachCodePoint(text, [&out](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            return;
        }
        // Any other code point is looked up by trying every high byte through Decode, at most 128
        // tries, and the first byte that decodes to it wins; if none does, '?' stays.
        char byte = '?';
        for (unsigned b = 0x80; b < 0x100; ++b) {
            if (Decode(static_cast<unsigned char>(b)) == cp) { byte = static_cast<char>(b); break; }
        }
        out += byte;
    });
    return out;
}

std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    // Bytes 0x80 and above are kept as they are, so UTF-8 passes through unchanged; only bytes
    // below 0x20 and 0x7F are spelled out.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else {
            // Other control bytes become two lowercase hex digits, so 0x1B gives \x1b and 0x7F
            // gives \x7f.
            static constexpr char kHex[] = "0123456789abcdef";
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 15];
        }
    }
    return line;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each well-formed sequence is written back as it was and each bad byte as the three bytes of
    // U+FFFD, so the output can be longer than the input.
    ForEachCodePoint(text, [&out](uint32_t cp) { AppendUtf8(out, cp); });
    return out;
}

std::string MarkupText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    ForEachCodePoint(text, [&escaped](uint32_t cp) {
        switch (cp) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: {
                // At 0x20 and above only U+FFFE and U+FFFF are refused, so DEL and the C1 controls
                // pass; below 0x20 only tab, line feed and carriage return do.
                const bool allowed = cp >= 0x20 ? cp != 0xFFFE && cp != 0xFFFF : cp == '\t' || cp == '\n' || cp == '\r';
                AppendUtf8(escaped, allowed ? cp : 0xFFFD);
            }
        }
    });
    return escaped;
}

}  // namespace phone
