#include "dns_sync/provider_api.hpp"

#include <gtest/gtest.h>

namespace addrsync {
namespace {

// The pairs go in unsorted and come out from "apikey" to "type". Values stay strings ("600" keeps
// its quotes), and an empty value is still written.
TEST(CreateBody, OrdersMembersByNameAndWritesCompactly) {
  EXPECT_EQ(createBody({}), "{}");
  EXPECT_EQ(createBody({{"type", "A"},
                        {"ttl", "600"},
                        {"secretapikey", "sk"},
                        {"apikey", "pk"},
                        {"content", "203.0.113.7"},
                        {"name", ""}}),
            R"({"apikey":"pk","content":"203.0.113.7","name":"","secretapikey":"sk",)"
            R"("ttl":"600","type":"A"})");
}

// Names are written as values are: each case stands as both in one body.
TEST(CreateBody, EscapesNamesAndValuesAlike) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain.example.com", R"("plain.example.com")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      // Each byte that is not part of well-formed UTF-8 becomes one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createBody({{c.text, c.text}}), "{" + c.written + ":" + c.written + "}") << c.written;
  }
}

}  // namespace
}  // namespace addrsync
