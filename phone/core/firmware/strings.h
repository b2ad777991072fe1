// Byte strings, the firmware's wide string objects, and the printf-style
// formatting both kinds use.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace phone {

class Phone;
class ServiceCall;
class StateStream;

// Formats a byte-string format with arguments pulled one word at a time.
// %d %i %u %x %X %c %p %%, and %s and %t for a byte string, with the flags
// - 0 + space, a width and a precision (either may be *). The result is
// Windows-1251 bytes, cut at limit.
std::string FormatPrintf(Phone &phone, std::string_view format, const std::function<uint32_t()> &next_word,
                         size_t limit = 4096);

class Strings {
 public:
    explicit Strings(Phone &phone) : phone_(phone) {}

    // A wide string object in firmware memory: word 0 points at its UTF-16
    // characters, then 16 bits of capacity and 16 bits of length.
    uint32_t make_wide(uint32_t capacity, std::string owner);
    void release_wide(uint32_t wide);
    void set_wide(uint32_t wide, std::u16string_view text);  // cut at capacity
    // Throws ServiceFault unless wide is a live wide string.
    std::u16string read_wide(uint32_t wide);

    void walk_state(StateStream &s);

 private:
    void check(uint32_t wide) const;
    Phone &phone_;
    std::set<uint32_t> live_;
};

}  // namespace phone
