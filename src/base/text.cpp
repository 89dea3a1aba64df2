#include "base/text.hpp"

#include <algorithm>

namespace addrsync {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// JSON's short escapes (RFC 8259): each letter, and at the same place the character it stands for.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";

// What must follow a lead byte of UTF-8 (RFC 3629): how many bytes, the first of them in
// [firstLow, firstHigh], the others in [0x80, 0xBF]. None for a byte that begins no sequence.
struct Continuation {
  std::size_t bytes = 0;
  unsigned char firstLow = 0x80;
  unsigned char firstHigh = 0xBF;
};

// The narrowed ranges shut out overlong forms, surrogates and values above U+10FFFF: E0 80 80
// fails because 0x80 is below 0xA0, and ED A0 80 (U+D800) because 0xA0 is above 0x9F. 0xED must be
// tested before the range 0xE1 to 0xEF, which contains it.
Continuation continuationOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {.bytes = 1};
  if (lead == 0xE0) return {.bytes = 2, .firstLow = 0xA0};
  if (lead == 0xED) return {.bytes = 2, .firstHigh = 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {.bytes = 2};
  if (lead == 0xF0) return {.bytes = 3, .firstLow = 0x90};
  if (lead == 0xF4) return {.bytes = 3, .firstHigh = 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {.bytes = 3};
  return {};
}

}  // namespace

unsigned char byteAt(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t i) {
  const unsigned char lead = byteAt(text, i);
  // An index past the end also lands here, since byteAt gives 0, and reports length 1; callers
  // have to bound `i` themselves.
  if (lead < 0x80) return {.length = 1, .fitting = 1};
  const Continuation continuation = continuationOf(lead);
  if (continuation.bytes == 0) return {.length = 0, .fitting = 0};
  std::size_t n = 1;
  for (; n <= continuation.bytes; ++n) {
    // Truncation needs no test of its own: the 0 read past the end is below either lower bound, so
    // E2 82 alone stops at n = 2 with two fitting bytes.
    const unsigned char byte = byteAt(text, i + n);
    const unsigned char low = n == 1 ? continuation.firstLow : 0x80;
    const unsigned char high = n == 1 ? continuation.firstHigh : 0xBF;
    if (byte < low || byte > high) return {.length = 0, .fitting = n};
  }
  return {.length = n, .fitting = n};
}

char32_t utf8CodePoint(std::string_view sequence) {
  const auto byte = [&sequence](std::size_t i) { return char32_t{byteAt(sequence, i)}; };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      // The masks strip the marker bits, and each continuation byte adds six bits: E2 82 AC gives
      // 0x2000 | 0x80 | 0x2C = U+20AC.
      return ((byte(0) & 0x1FU) << 6U) | (byte(1) & 0x3FU);
    case 3:
      return ((byte(0) & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
    default:
      return ((byte(0) & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) | ((byte(2) & 0x3FU) << 6U) |
             (byte(3) & 0x3FU);
  }
}

int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<char32_t> hexQuad(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  char32_t value = 0;
  for (const char digit : digits) {
    const int digitValue = hexDigitValue(static_cast<unsigned char>(digit));
    if (digitValue < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digitValue);
  }
  return value;
}

void appendHexByte(std::string& out, std::string_view prefix, unsigned char byte,
                   HexDigits digits) {
  const std::string_view hex = digits == HexDigits::lower ? kLowerHex : kUpperHex;
  out += prefix;
  out += hex[byte >> 4U];
  out += hex[byte & 0xFU];
}

void appendUnicodeEscape(std::string& out, char32_t code) {
  out += "\\u";
  // The exit test stands inside the loop because `shift` is unsigned: a condition such as shift >=
  // 0 would always hold, and 0 - 4 would wrap.
  for (unsigned shift = 12;; shift -= 4) {
    out += kLowerHex[(code >> shift) & 0xFU];
    if (shift == 0) break;
  }
}

char jsonEscapeLetter(char32_t c) {
  const std::size_t at = c < 0x80 ? kEscaped.find(static_cast<char>(c)) : std::string_view::npos;
  return at == std::string_view::npos ? '\0' : kEscapeLetters[at];
}

std::optional<char> jsonEscaped(char letter) {
  const std::size_t at = kEscapeLetters.find(letter);
  if (at == std::string_view::npos) return std::nullopt;
  return kEscaped[at];
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace addrsync
