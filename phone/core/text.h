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
// Characters without a Windows-1251 byte become '?'.
std::string Utf8ToCp1251(std::string_view text);
// A code point as UTF-8, at the end of out.
void AppendUtf8(std::string &out, uint32_t cp);

// The text with every control character spelled as an escape (\n, \t, \x01),
// so an error line that quotes a file's contents stays one line.
std::string OneLine(std::string_view text);

// The text as XML or HTML text or attribute value: &, <, >, " and ' as
// entities, so no text can start markup.
std::string MarkupText(std::string_view text);

}  // namespace phone
