#pragma once

#include <string>
#include <string_view>

namespace drv {

// Windows-1251 bytes to UTF-8 and back. Every byte has a character, so a name survives the
// round trip; a character Windows-1251 has no place for becomes '?'.
std::string Cp1251ToUtf8(std::string_view bytes);
std::string Utf8ToCp1251(std::string_view text);
// True for a UTF-8 continuation byte (10xxxxxx).
bool IsContinuation(unsigned char byte);
// Whether the bytes are well-formed UTF-8 (no overlong two-byte leads, no stray continuations).
bool IsValidUtf8(std::string_view text);
bool HasNonAscii(std::string_view text);

}  // namespace drv
