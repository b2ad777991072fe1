/*
 * Formats printf-style text for guest modules and keeps the firmware's wide string objects in
 * guest memory. FormatPrintf walks the format. For each '%' it has ReadConversion parse flags,
 * width and precision, then Convert build the text, then Pad apply the width. All of them pull
 * arguments in format order from one next_word source: a '*' width first, then a '*' precision,
 * then the value. Strings records each wide string it allocates in live_, and check refuses any
 * other address before a read, write or release. The services functions map ServiceCall arguments
 * onto these.
 */
#include "strings.h"

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"
#include "../text.h"
#include "heap.h"

namespace phone {

namespace {

// A wide string's header: word 0 points at the characters, capacity sits at offset 4 and length at
// offset 6, so the UTF-16 units start 8 bytes in.
constexpr uint32_t kWideHeader = 8;
constexpr size_t kStringLimit = 1024;  // the longest byte string an argument may give
// The widest field and the longest precision a conversion may ask for, written
// in the format or taken from the arguments: a module cannot make one call
// build gigabytes of padding.
constexpr int kFieldLimit = 4096;

// A width or precision taken from the arguments, as a signed word; its
// magnitude is computed in 64 bits so that INT_MIN does not overflow.
int64_t Magnitude(int32_t value) { return value < 0 ? -int64_t{value} : int64_t{value}; }

// Example: body "-42", fill '0', width 6 gives "-00042". With left set it gives "-42   ", because
// left padding always uses blanks.
std::string Pad(std::string body, bool left, char fill, int width) {
    if (width <= 0 || body.size() >= static_cast<size_t>(width)) return body;
    const size_t n = static_cast<size_t>(width) - body.size();
    if (left) return body + std::string(n, ' ');
    // A sign stays in front of the zeros rather than after them.
    if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
        return body.substr(0, 1) + std::string(n, '0') + body.substr(1);
    }
    return std::string(n, fill) + body;
}

}  // namespace

namespace {

// What stands between '%' and the conversion: flags, width and precision.
struct Conversion {
    bool left = false, plus = false, space = false;
    char fill = ' ';
    int width = 0, precision = -1;  // -1: none given
};

// A width or precision in digits, or '*' for the next argument.
int ReadCount(std::string_view format, size_t &i, const std::function<uint32_t()> &next_word, int32_t &given, bool &star) {
    // A '*' takes one word from the arguments at once, before the value the conversion prints.
    star = i < format.size() && format[i] == '*';
    if (star) {
        given = static_cast<int32_t>(next_word());
        ++i;
        return 0;
    }
    int count = 0;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        // Clamping at every digit keeps count at or below kFieldLimit and out of int overflow:
        // "99999" ends as 4096.
        count = std::min(count * 10 + (format[i++] - '0'), kFieldLimit);
    }
    return count;
}

// Reads from just after '%' up to the conversion letter, where i stops.
Conversion ReadConversion(std::string_view format, size_t &i, const std::function<uint32_t()> &next_word) {
    Conversion c;
    for (; i < format.size(); ++i) {
        const char flag = format[i];
        if (flag == '-') c.left = true;
        else if (flag == '0') c.fill = '0';
        else if (flag == '+') c.plus = true;
        else if (flag == ' ') c.space = true;
        else break;
    }
    // given and star are shared by the width read and the precision read; each read sets them
    // again.
    int32_t given = 0;
    bool star = false;
    c.width = ReadCount(format, i, next_word, given, star);
    if (star) {
        // A negative width is a minus flag and the width's magnitude, as in C.
        if (given < 0) c.left = true;
        // Example: -5 gives left alignment and width 5; INT_MIN gives 2147483648, which is clamped
        // to 4096.
        c.width = static_cast<int>(std::min<int64_t>(Magnitude(given), kFieldLimit));
    }
    if (i < format.size() && format[i] == '.') {
        ++i;
        // A '.' with no digits gives precision 0, so "%.s" prints nothing.
        c.precision = ReadCount(format, i, next_word, given, star);
        // A negative precision is taken as if none were given, as in C.
        if (star) c.precision = given < 0 ? -1 : std::min<int>(given, kFieldLimit);
    }
    while (i < format.size() && (format[i] == 'l' || format[i] == 'h')) ++i;
    // i is now on the conversion letter. Any l or h modifiers were skipped, since every argument
    // is one 32-bit word.
    return c;
}

// Digits widened with zeros to a given precision, which then pads with blanks.
void ToPrecision(std::string &digits, Conversion &c) {
    if (c.precision < 0) return;
    // Example: "7" at precision 3 becomes "007". The fill turns to blanks, so with a precision the
    // 0 flag no longer zero-pads.
    digits = std::string(std::max<int>(0, c.precision - static_cast<int>(digits.size())), '0') + digits;
    c.fill = ' ';
}

// The text of one conversion, before padding to its width.
std::string Convert(Phone &phone, char conversion, Conversion &c, const std::function<uint32_t()> &next_word) {
    switch (conversion) {
        case 'd':
        case 'i': {
            const int32_t value = static_cast<int32_t>(next_word());
            // The magnitude is taken in 64 bits so INT_MIN prints as "2147483648"; the sign is
            // added afterwards.
            std::string body = std::to_string(value < 0 ? -int64_t{value} : int64_t{value});
            ToPrecision(body, c);
            // A negative value always gets '-'; otherwise the '+' flag wins over the space flag.
            return (value < 0 ? "-" : c.plus ? "+" : c.space ? " " : "") + body;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uint32_t value = next_word();
            std::string body = conversion == 'u' ? std::to_string(value)
                               : conversion == 'x' ? fmt::format("{:x}", value)
                                                   : fmt::format("{:X}", value);
            ToPrecision(body, c);
            return body;
        }
        // Always eight uppercase hex digits; precision is ignored, but a width still pads.
        case 'p': return fmt::format("{:08X}", next_word());
        case 'c': c.fill = ' '; return std::string(1, static_cast<char>(next_word()));
        case 's':
        case 't': {
            const uint32_t address = next_word();
            // Address 0 prints "(null)"; otherwise at most kStringLimit bytes are read from guest
            // memory.
            std::string body = address ? phone.memory().read_cstring(address, kStringLimit) : "(null)";
            // A precision cuts the string: "%.3s" of "hello" gives "hel".
            if (c.precision >= 0 && body.size() > static_cast<size_t>(c.precision)) body.resize(c.precision);
            c.fill = ' ';
            return body;
        }
        // Width is zeroed so "%%" and unknown conversions are never padded.
        case '%': c.width = 0; return "%";
        // An unknown letter is echoed, e.g. "%q" stays "%q"; any '*' words read for it stay
        // consumed.
        default: c.width = 0; return std::string("%") + conversion;
    }
}

}  // namespace

std::string FormatPrintf(Phone &phone, std::string_view format, const std::function<uint32_t()> &next_word,
                         size_t limit) {
    std::string out;
    // Once out reaches limit, no further conversions run, so no more arguments are pulled.
    for (size_t i = 0; i < format.size() && out.size() < limit; ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        ++i;
        Conversion c = ReadConversion(format, i, next_word);
        // A format ending inside a conversion, such as "abc%-5", drops that partial conversion.
        if (i >= format.size()) break;
        std::string body = Convert(phone, format[i], c, next_word);
        out += Pad(std::move(body), c.left, c.fill, c.width);
    }
    // One conversion can push past limit, so the result is cut to exactly limit bytes.
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Capacity must fit the 16-bit field. The block holds the header plus capacity + 1 units, the
// extra one for a terminating 0: capacity 10 takes 8 + 22 = 30 bytes. Returns 0 when refused or
// the heap fails.
uint32_t Strings::make_wide(uint32_t capacity, std::string owner) {
    if (capacity > 0xFFFF) return 0;
    const uint32_t wide = phone_.heap().allocate(kWideHeader + (capacity + 1) * 2, std::move(owner));
    if (!wide) return 0;
    GuestMemory &memory = phone_.memory();
    memory.write32(wide, wide + kWideHeader);
    memory.write16(wide + 4, static_cast<uint16_t>(capacity));
    memory.write16(wide + 6, 0);
    memory.write16(wide + kWideHeader, 0);
    // Only addresses recorded here pass check.
    live_.insert(wide);
    return wide;
}

void Strings::check(uint32_t wide) const {
    if (!live_.count(wide)) {
        throw ServiceFault("bad wide string", fmt::format("0x{:08x} is not a live wide string", wide));
    }
}

void Strings::release_wide(uint32_t wide) {
    // The check comes before erase, so a second release of the same address throws ServiceFault
    // instead of reaching the heap.
    check(wide);
    live_.erase(wide);
    phone_.heap().release(wide);
}

void Strings::set_wide(uint32_t wide, std::u16string_view text) {
    check(wide);
    GuestMemory &memory = phone_.memory();
    const uint16_t capacity = memory.read16(wide + 4);
    // Text longer than the capacity is cut. The terminator at length always fits, because the
    // block has room for capacity + 1 units.
    const size_t length = std::min<size_t>(text.size(), capacity);
    const uint32_t data = wide + kWideHeader;
    for (size_t k = 0; k < length; ++k) memory.write16(data + 2 * static_cast<uint32_t>(k), text[k]);
    memory.write16(data + 2 * static_cast<uint32_t>(length), 0);
    memory.write16(wide + 6, static_cast<uint16_t>(length));
}

std::u16string Strings::read_wide(uint32_t wide) {
    check(wide);
    GuestMemory &memory = phone_.memory();
    // Both fields lie in guest memory, so the stored length is bounded by the capacity before it
    // is read.
    const uint16_t length = std::min(memory.read16(wide + 6), memory.read16(wide + 4));
    std::u16string text(length, u'\0');
    const uint32_t data = wide + kWideHeader;
    for (uint16_t k = 0; k < length; ++k) text[k] = memory.read16(data + 2u * k);
    return text;
}

namespace services {

namespace {
// Arguments of a variadic service, from the given index on.
std::function<uint32_t()> WordsFrom(ServiceCall &call, unsigned first) {
    // The function holds call by reference and must not outlive it; each call returns the next
    // argument and advances index.
    return [&call, index = first]() mutable { return call.arg(index++); };
}
}  // namespace

uint64_t FormatString(Phone &phone, ServiceCall &call) {
    // Argument 0 is the destination, argument 1 the format, and the values start at argument 2.
    const std::string format = phone.memory().read_cstring(call.arg(1), kStringLimit);
    const std::string text = FormatPrintf(phone, format, WordsFrom(call, 2));
    // The text and its terminator are written; the return value is the length without the
    // terminator.
    phone.memory().write(call.arg(0), text.c_str(), static_cast<uint32_t>(text.size() + 1));
    call.moved(format.size() + text.size());
    return text.size();
}

uint64_t AppendString(Phone &phone, ServiceCall &call) {
    GuestMemory &memory = phone.memory();
    // Both strings are read up to 65536 bytes before anything is written.
    const std::string head = memory.read_cstring(call.arg(0), 1 << 16);
    const std::string tail = memory.read_cstring(call.arg(1), 1 << 16);
    // The tail goes over head's terminator, with a new terminator after it.
    memory.write(call.arg(0) + static_cast<uint32_t>(head.size()), tail.c_str(), static_cast<uint32_t>(tail.size() + 1));
    // head is scanned once; tail is read once and written once.
    call.moved(head.size() + 2 * tail.size());
    return call.arg(0);
}

uint64_t CopyString(Phone &phone, ServiceCall &call) {
    const std::string text = phone.memory().read_cstring(call.arg(1), 1 << 16);
    phone.memory().write(call.arg(0), text.c_str(), static_cast<uint32_t>(text.size() + 1));
    call.moved(2 * text.size());
    return call.arg(0);
}

uint64_t NewWideString(Phone &phone, ServiceCall &call) {
    return phone.strings().make_wide(call.arg(0), call.module_name());
}

uint64_t FormatWideString(Phone &phone, ServiceCall &call) {
    const uint32_t wide = call.arg(0);
    const std::string format = phone.memory().read_cstring(call.arg(1), kStringLimit);
    // The formatted bytes are Windows-1251 and are decoded to UTF-16 before storing.
    const std::u16string text = Cp1251ToUtf16(FormatPrintf(phone, format, WordsFrom(call, 2)));
    phone.strings().set_wide(wide, text);
    call.moved(format.size() + 2 * text.size());
    // Returns the stored length, which is the text's length cut at the capacity.
    return phone.memory().read16(wide + 6);
}

uint64_t FreeWideString(Phone &phone, ServiceCall &call) {
    phone.strings().release_wide(call.arg(0));
    return 0;
}

}  // namespace services


// Saving live_ lets check accept the same addresses after a state is restored.
void Strings::walk_state(StateStream &s) {
    s.section("strings");
    s.field(live_);
}

}  // namespace phone
