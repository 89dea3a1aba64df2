/*
 * Feeds escapeUntrusted mostly the same texts under different Escaping modes, so that neighbouring
 * rows show where the modes differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "exchange/exchange.hpp"

namespace addrsync {
namespace {

TEST(EscapeUntrusted, KeepsWhatEachEscapingAllowsAndWritesTheRestAsHex) {
  using enum Escaping;
  using namespace std::string_literals;
  // A line feed, or a carriage return right before one, counts as a line break; a lone \r does not
  // and becomes \x0d even under keepLineBreaks. U+009B is valid UTF-8 but a control character, so
  // its two bytes are written out, while U+00A0 stays. "del" is a separate literal because d and e
  // would extend the escape \x1b.
  const std::vector<std::tuple<std::string, Escaping, std::string>> cases = {
      {"tab\tand\nline", keepLineBreaks, "tab\tand\nline"},
      {"tab\tand\nline", oneLine, R"(tab\x09and\x0aline)"},
      {"crlf\r\n, lone\r", keepLineBreaks, "crlf\r\n, lone\\x0d"},
      {"crlf\r\n, lone\r", oneLine, R"(crlf\x0d\x0a, lone\x0d)"},
      {"nul\0esc\x1b"
       "del\x7f"s,
       keepLineBreaks, R"(nul\x00esc\x1bdel\x7f)"},
      {"nul\0esc\x1b"
       "del\x7f"s,
       oneLine, R"(nul\x00esc\x1bdel\x7f)"},
      {"csi \xc2\x9b, nbsp \xc2\xa0", keepLineBreaks, "csi \\xc2\\x9b, nbsp \xc2\xa0"},
      {"csi \xc2\x9b, nbsp \xc2\xa0", oneLine, "csi \\xc2\\x9b, nbsp \xc2\xa0"},
      {"stray \xff, cut \xe2\x82", keepLineBreaks, R"(stray \xff, cut \xe2\x82)"},
      {"\xc3\xa9 \"q\" \\", keepLineBreaks, "\xc3\xa9 \"q\" \\"},
      {"\xc3\xa9 \"q\" \\", asciiInQuotes, R"(\xc3\xa9 \"q\" \\)"},
      {"tab\tcrlf\r\n\x7f\xc2\x9b", asciiInQuotes, R"(tab\x09crlf\x0d\x0a\x7f\xc2\x9b)"},
      {"", oneLine, ""},
  };
  for (const auto& [text, escaping, expected] : cases) {
    EXPECT_EQ(escapeUntrusted(text, escaping), expected) << static_cast<int>(escaping) << text;
  }
}

}  // namespace
}  // namespace addrsync
