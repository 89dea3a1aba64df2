// reportMessage on texts the oracle writes itself: short secrets, each character in one of the
// spellings a JSON encoder or a URL may give it (itself, \u escapes of either case, a surrogate
// pair, a short escape, its bytes percent-encoded in either case, U+FFFD for a byte that is not
// UTF-8 in any of those), set between filler that shares no byte with them, in the lead, the
// quoted text and the tail, and across the 4096-byte cut. No spelling and no part of one may
// reach the report: with each mark taken out, what is left must be exactly the filler, the quoted
// text's up to where the cut rules end it, and the count of bytes not shown must be the cut
// rules' count.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "exchange/exchange.hpp"
#include "fuzz_support.hpp"

namespace {

using addrsync::fuzz::require;

// A character a secret may hold: its bytes, and its code point (U+FFFD for a byte that is not
// UTF-8).
struct Character {
  std::string_view bytes;
  char32_t codePoint;
};

// Bytes that neither the filler nor the marks nor the escapes of the report contain, but for the
// backslash and the hex digits of an escape, which the filler leaves out as well.
constexpr std::array<Character, 20> kCharacters = {{
    {"K", 'K'},
    {"Q", 'Q'},
    {"Z", 'Z'},
    {"_", '_'},
    {"/", '/'},
    {"\\", '\\'},
    {"\"", '"'},
    {"\b", '\b'},
    {"\f", '\f'},
    {"\n", '\n'},
    {"\r", '\r'},
    {"\t", '\t'},
    {"\x01", 0x01},
    {"\x7f", 0x7f},
    {"\xc2\x9f", 0x9f},
    {"\xc3\xa9", 0xe9},
    {"\xe2\x82\xac", 0x20ac},
    {"\xf0\x9f\x98\x80", 0x1f600},
    {"\xff", 0xfffd},
    {"\x80", 0xfffd},
}};

// No byte of a spelling, nor of "[redacted]": no backslash, "%", quote, hex digit, escape letter,
// control, '[' or byte from 0x80 on, and no ':', so that no URL login appears.
constexpr std::string_view kFiller = ".,;!?- ghijklmopqsvwxyzGHIJ";

std::string unicodeEscape(char32_t value, bool upper) {
  std::array<char, 8> text{};
  (void)std::snprintf(text.data(), text.size(), upper ? "\\u%04X" : "\\u%04x",  // NOLINT
                      static_cast<unsigned>(value));
  return text.data();
}

// JSON's short escapes, written out again on purpose: the oracle spells secrets on its own, so
// that a wrong letter in the product's table (base/text.cpp) cannot hide itself.
char shortEscape(char32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// `bytes` percent-encoded, as a URL spells them.
std::string percentEncoded(std::string_view bytes, bool upper) {
  std::string text;
  for (const char byte : bytes) {
    std::array<char, 4> escape{};
    (void)std::snprintf(escape.data(), escape.size(), upper ? "%%%02X" : "%%%02x",  // NOLINT
                        static_cast<unsigned>(static_cast<unsigned char>(byte)));
    text += escape.data();
  }
  return text;
}

// One spelling of `c`, as `choice` picks among those it has.
std::string spelling(const Character& c, unsigned choice) {
  const bool upper = (choice & 1U) != 0;
  switch (choice % 6) {
    case 0:
      return std::string(c.bytes);
    case 4:
      return percentEncoded(c.bytes, upper);
    case 5:
      if (c.codePoint == 0xfffd) return percentEncoded("\xef\xbf\xbd", upper);
      return percentEncoded(c.bytes, !upper);
    case 1:
      if (c.codePoint == 0xfffd) return "\xef\xbf\xbd";  // the bytes of U+FFFD
      if (const char letter = shortEscape(c.codePoint); letter != 0) return {'\\', letter};
      [[fallthrough]];
    default:
      if (c.codePoint < 0x10000) return unicodeEscape(c.codePoint, upper);
      const char32_t offset = c.codePoint - 0x10000;
      return unicodeEscape(0xd800 + (offset >> 10U), upper) +
             unicodeEscape(0xdc00 + (offset & 0x3ffU), !upper);
  }
}

// A text being written, with its filler and the spellings of secrets in it.
struct Text {
  std::string bytes;
  std::string filler;                  // the filler alone, in order
  std::vector<std::size_t> fillerEnd;  // for each filler byte, its offset in `bytes` plus one
  std::vector<std::string> spellings;
  // Where a character of two bytes or more stands as itself: its first byte and its length.
  std::vector<std::pair<std::size_t, std::size_t>> multiByte;
};

// Filler bytes as the input picks them, or in turn where `picked` is false (the long runs, which
// would use up the input).
void addFiller(Text& text, FuzzedDataProvider& input, std::size_t length, bool picked = true) {
  for (std::size_t i = 0; i < length; ++i) {
    const char byte =
        picked ? kFiller[input.ConsumeIntegralInRange<std::size_t>(0, kFiller.size() - 1)]
               : kFiller[i % kFiller.size()];
    text.bytes += byte;
    text.filler += byte;
    text.fillerEnd.push_back(text.bytes.size());
  }
}

// A spelling of `secret`, each character spelt as the input picks.
void addSecret(Text& text, FuzzedDataProvider& input, const std::vector<std::size_t>& secret) {
  std::string spelt;
  for (const std::size_t index : secret) {
    const Character& c = kCharacters.at(index);
    const std::string piece = spelling(c, input.ConsumeIntegral<std::uint8_t>());
    if (static_cast<unsigned char>(piece.front()) >= 0xc0) {
      text.multiByte.emplace_back(text.bytes.size() + spelt.size(), piece.size());
    }
    spelt += piece;
  }
  text.bytes += spelt;
  text.spellings.push_back(std::move(spelt));
}

// Filler and secrets, the input deciding which and how long.
void addPieces(Text& text, FuzzedDataProvider& input,
               const std::vector<std::vector<std::size_t>>& secrets, std::size_t pieces) {
  for (std::size_t i = 0; i < pieces; ++i) {
    if (input.ConsumeBool()) {
      addFiller(text, input, input.ConsumeIntegralInRange<std::size_t>(0, 8));
    } else {
      addSecret(text, input,
                secrets.at(input.ConsumeIntegralInRange<std::size_t>(0, secrets.size() - 1)));
    }
  }
}

// The filler of `text` before byte `end`.
std::string fillerBefore(const Text& text, std::size_t end) {
  std::size_t count = 0;
  while (count < text.fillerEnd.size() && text.fillerEnd[count] <= end) ++count;
  return text.filler.substr(0, count);
}

std::string withoutMarks(std::string_view text) {
  static constexpr std::string_view kMark = "[redacted]";
  std::string left;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(kMark)) {
      at += kMark.size();
    } else {
      left += text[at++];
    }
  }
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::vector<std::size_t>> secrets(input.ConsumeIntegralInRange<std::size_t>(1, 3));
  std::vector<std::string> secretBytes;
  for (auto& secret : secrets) {
    secret.resize(input.ConsumeIntegralInRange<std::size_t>(1, 5));
    std::string bytes;
    for (std::size_t& index : secret) {
      index = input.ConsumeIntegralInRange<std::size_t>(0, kCharacters.size() - 1);
      bytes += kCharacters.at(index).bytes;
    }
    secretBytes.push_back(std::move(bytes));
  }
  if (input.ConsumeBool()) secretBytes.emplace_back();  // an empty secret hides nothing

  Text lead;
  addPieces(lead, input, secrets, input.ConsumeIntegralInRange<std::size_t>(0, 6));
  Text tail;
  addPieces(tail, input, secrets, input.ConsumeIntegralInRange<std::size_t>(0, 6));

  // The quoted text: pieces, filler up to near the cut, a secret that may cross it between filler
  // on both sides, and pieces past it that are never shown.
  Text quoted;
  addPieces(quoted, input, secrets, input.ConsumeIntegralInRange<std::size_t>(0, 12));
  std::size_t crossingStart = 0;
  std::size_t crossingEnd = 0;
  if (input.ConsumeBool()) {
    const std::size_t before = input.ConsumeIntegralInRange<std::size_t>(1, 40);
    if (quoted.bytes.size() + before < addrsync::kQuotedBytes) {
      addFiller(quoted, input, addrsync::kQuotedBytes - before - quoted.bytes.size(), false);
    }
    crossingStart = quoted.bytes.size();
    addSecret(quoted, input,
              secrets.at(input.ConsumeIntegralInRange<std::size_t>(0, secrets.size() - 1)));
    crossingEnd = quoted.bytes.size();
    // Filler on past the cut, so that nothing after the secret starts before it.
    addFiller(quoted, input,
              std::max(quoted.bytes.size() + 1, addrsync::kQuotedBytes + 1) - quoted.bytes.size(),
              false);
    addPieces(quoted, input, secrets, input.ConsumeIntegralInRange<std::size_t>(0, 6));
  }

  const std::string message =
      addrsync::reportMessage(addrsync::Failure(addrsync::ReportParts{
                                  .lead = lead.bytes, .quoted = quoted.bytes, .tail = tail.bytes}),
                              secretBytes);

  // Where the cut rules end the shown part: at kQuotedBytes, or before a character of the text
  // whose bytes span it; past the end of a secret that starts before that.
  std::size_t cut = quoted.bytes.size();
  if (cut > addrsync::kQuotedBytes) {
    cut = addrsync::kQuotedBytes;
    for (const auto& [start, length] : quoted.multiByte) {
      if (start < cut && start + length > cut) cut = start;
    }
  }
  std::size_t shownEnd = cut;
  if (crossingEnd > crossingStart && crossingStart < cut && crossingEnd > cut) {
    shownEnd = crossingEnd;
  }
  const bool cutShort = shownEnd < quoted.bytes.size();
  const std::string more =
      cutShort ? " \u2026 (" + std::to_string(quoted.bytes.size() - shownEnd) + " more bytes)" : "";

  for (const Text* text : {&lead, &quoted, &tail}) {
    for (const std::string& spelt : text->spellings) {
      require(message.find(addrsync::escapeUntrusted(spelt, addrsync::Escaping::oneLine)) ==
                  std::string::npos,
              "a spelling of a secret is shown");
    }
  }
  std::string_view shown = message;
  std::string_view after;
  if (cutShort) {
    const std::size_t at = message.rfind(more);
    require(at != std::string::npos, "the count of bytes not shown is not the cut rules' count");
    shown = std::string_view(message).substr(0, at);
    after = std::string_view(message).substr(at + more.size());
  }
  const std::string expected = cutShort ? lead.filler + fillerBefore(quoted, shownEnd)
                                        : lead.filler + quoted.filler + tail.filler;
  require(withoutMarks(shown) == expected && withoutMarks(after) == (cutShort ? tail.filler : ""),
          "the report shows other than the filler before the cut");
  return 0;
}
