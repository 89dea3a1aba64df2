#include "exchange/secret_spelling.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace addrsync {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// The value of the \uXXXX escape at byte `at` of `text`, of hex digits in either case.
std::optional<char32_t> unicodeEscapeAt(std::string_view text, std::size_t at) {
  if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hexQuad(text.substr(at + 2, 4));
}

// Length of the \u spelling of `c` at byte `at` of `text` (one escape, or a surrogate pair), or 0.
std::size_t escapedLength(char32_t c, std::string_view text, std::size_t at) {
  const std::optional<char32_t> first = unicodeEscapeAt(text, at);
  if (!first) return 0;
  if (c < 0x10000) return *first == c ? 6 : 0;
  const char32_t offset = c - 0x10000;
  const std::optional<char32_t> second = unicodeEscapeAt(text, at + 6);
  const bool pair = *first == 0xD800 + (offset >> 10U) && second == 0xDC00 + (offset & 0x3FFU);
  return pair ? 12 : 0;
}

// Length of `bytes` percent-encoded, each byte as %XX (hex digits of either case), at byte `at`
// of `text`, or 0.
std::size_t percentEncodedLength(std::string_view bytes, std::string_view text, std::size_t at) {
  if (text.size() < at + 3 * bytes.size()) return 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t p = at + 3 * i;
    const int high = hexDigitValue(static_cast<unsigned char>(text[p + 1]));
    const int low = hexDigitValue(static_cast<unsigned char>(text[p + 2]));
    if (text[p] != '%' || high < 0 || low < 0 ||
        high * 16 + low != static_cast<unsigned char>(bytes[i])) {
      return 0;
    }
  }
  return 3 * bytes.size();
}

// Appends to `ends` where each spelling of `c` that starts at byte `at` of `text` ends.
void addSpellingEnds(std::string_view text, std::size_t at, const SecretCharacter& c,
                     std::vector<std::size_t>& ends) {
  const auto add = [&ends, at](std::size_t length) {
    if (length > 0 && std::find(ends.begin(), ends.end(), at + length) == ends.end()) {
      ends.push_back(at + length);
    }
  };
  const std::string_view rest = text.substr(at);
  if (rest.starts_with(c.bytes)) add(c.bytes.size());
  const bool invalidByte = c.codePoint == kReplacement && c.bytes != kReplacementBytes;
  if (invalidByte && rest.starts_with(kReplacementBytes)) add(kReplacementBytes.size());
  // As a URL spells it: percent-encoded, a space in a query also as "+".
  if (rest.starts_with('%')) {
    add(percentEncodedLength(c.bytes, text, at));
    if (invalidByte) add(percentEncodedLength(kReplacementBytes, text, at));
  }
  if (c.codePoint == ' ' && rest.starts_with('+')) add(1);
  if (rest.empty() || rest.front() != '\\') return;
  const char letter = jsonEscapeLetter(c.codePoint);
  if (letter != 0 && rest.size() >= 2 && rest[1] == letter) add(2);
  add(escapedLength(c.codePoint, text, at));
}

}  // namespace

SecretCharacters charactersOf(std::string_view secret) {
  SecretCharacters characters;
  for (std::size_t i = 0; i < secret.size();) {
    const std::size_t length = utf8SequenceLength(secret, i);
    if (length == 0) {
      characters.push_back({.bytes = std::string(secret.substr(i, 1)), .codePoint = kReplacement});
      ++i;
      continue;
    }
    const std::string_view bytes = secret.substr(i, length);
    characters.push_back({.bytes = std::string(bytes), .codePoint = utf8CodePoint(bytes)});
    i += length;
  }
  return characters;
}

std::size_t spelledLength(std::string_view text, std::size_t at, const SecretCharacters& secret) {
  if (secret.empty() || at >= text.size()) return 0;
  // Most positions fail on the first byte: decide those without allocating.
  const SecretCharacter& first = secret.front();
  if (text[at] != '\\' && text[at] != '%' && text[at] != '+' && text[at] != first.bytes.front() &&
      text[at] != kReplacementBytes[0]) {
    return 0;
  }
  // Every place a spelling of the characters so far can end: a backslash in the secret can make
  // two spellings of different lengths match the same text.
  std::vector<std::size_t> ends{at};
  std::vector<std::size_t> next;
  for (const SecretCharacter& c : secret) {
    next.clear();
    for (const std::size_t end : ends) addSpellingEnds(text, end, c, next);
    if (next.empty()) return 0;
    ends.swap(next);
  }
  return *std::max_element(ends.begin(), ends.end()) - at;
}

JsonCharacter jsonCharacterAt(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first != '\\' || at + 1 >= text.size()) return {static_cast<unsigned char>(first), 1};
  if (const std::optional<char> escaped = jsonEscaped(text[at + 1])) {
    return {static_cast<unsigned char>(*escaped), 2};
  }
  if (const std::optional<char32_t> value = unicodeEscapeAt(text, at)) return {*value, 6};
  return {'\\', 1};
}

}  // namespace addrsync
