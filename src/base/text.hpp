#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Stepping through UTF-8, reading hex digits, writing bytes as hex escapes and JSON's escapes:
// what the request body, the reports, the progress lines, URL paths and the JSON lexer share.
namespace addrsync {

// Byte `i` of `text`, or 0 past its end.
unsigned char byteAt(std::string_view text, std::size_t i);

// The UTF-8 sequence that starts at byte `i` of `text`. `length` is its bytes when it is
// well-formed, else 0 (stray continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, truncation). `fitting` is how many of its bytes fit the rules before the first that
// does not: 0 for a byte that begins no sequence, `length` for a well-formed one.
struct Utf8Sequence {
  std::size_t length;
  std::size_t fitting;
};
Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t i);

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `text`, or 0 when there is
// none.
inline std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  return utf8SequenceAt(text, i).length;
}

// The code point of `sequence`, one well-formed UTF-8 sequence.
char32_t utf8CodePoint(std::string_view sequence);

// The value of one hex digit of either case, or -1 for any other value (a byte, or an end mark).
int hexDigitValue(int c);

// The value of `digits` when they are exactly four hex digits of either case; nothing otherwise.
std::optional<char32_t> hexQuad(std::string_view digits);

enum class HexDigits { lower, upper };

// Appends `prefix` and the two hex digits of `byte`: "\\x1b", "%2F".
void appendHexByte(std::string& out, std::string_view prefix, unsigned char byte,
                   HexDigits digits = HexDigits::lower);

// Appends the JSON escape \uXXXX of `code`, at most U+FFFF, in lower-case hex.
void appendUnicodeEscape(std::string& out, char32_t code);

// JSON's short escapes, \" \\ \/ \b \f \n \r \t: the letter after the backslash for `c`, or 0
// when it has none.
char jsonEscapeLetter(char32_t c);

// The character the short escape of `letter` stands for ('\n' for 'n'), or nothing.
std::optional<char> jsonEscaped(char letter);

// Whether `a` and `b` are the same but for the case of ASCII letters, as DNS names and HTTP
// header names compare.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace addrsync
