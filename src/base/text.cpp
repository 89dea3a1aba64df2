#include "base/text.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

unsigned char byteAt(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const unsigned char lead = byteAt(text, i);
  const unsigned char second = byteAt(text, i + 1);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return isContinuation(second) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high || !isContinuation(byteAt(text, i + 2))) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high || !isContinuation(byteAt(text, i + 2)) ||
        !isContinuation(byteAt(text, i + 3))) {
      return 0;
    }
    return 4;
  }
  return 0;
}

char32_t utf8CodePoint(std::string_view sequence) {
  const auto byte = [&sequence](std::size_t i) { return char32_t{byteAt(sequence, i)}; };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1FU) << 6U) | (byte(1) & 0x3FU);
    case 3:
      return ((byte(0) & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
    default:
      return ((byte(0) & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) | ((byte(2) & 0x3FU) << 6U) |
             (byte(3) & 0x3FU);
  }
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
  for (unsigned shift = 12;; shift -= 4) {
    out += kLowerHex[(code >> shift) & 0xFU];
    if (shift == 0) break;
  }
}

}  // namespace addrsync
