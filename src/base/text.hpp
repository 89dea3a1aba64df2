#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Helpers for stepping through UTF-8 and writing bytes as hex escapes, which the request body,
// the reports, the progress lines and URL paths share.
namespace addrsync {

// Byte `i` of `text`, or 0 past its end.
unsigned char byteAt(std::string_view text, std::size_t i);

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `text`, or 0 when there is
// none (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, truncation).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// The code point of `sequence`, one well-formed UTF-8 sequence.
char32_t utf8CodePoint(std::string_view sequence);

enum class HexDigits { lower, upper };

// Appends `prefix` and the two hex digits of `byte`: "\\x1b", "%2F".
void appendHexByte(std::string& out, std::string_view prefix, unsigned char byte,
                   HexDigits digits = HexDigits::lower);

// Appends the JSON escape \uXXXX of `code`, at most U+FFFF, in lower-case hex.
void appendUnicodeEscape(std::string& out, char32_t code);

}  // namespace addrsync
