#include "public_address.hpp"

#include <gtest/gtest.h>

namespace addrsync {
namespace {

TEST(PublicIpv4, AcceptsAPublicDottedQuadWithoutSurroundingSpace) {
  const std::pair<std::string, std::string> accepted[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7\n", "203.0.113.7"},
      {" \t203.0.113.7 \r\n", "203.0.113.7"},
      {"1.0.0.0", "1.0.0.0"},
      {"223.255.255.255", "223.255.255.255"},
      {"169.253.1.1", "169.253.1.1"},
      {"10.1.2.3", "10.1.2.3"},  // private ranges are not among the refused ones
  };
  for (const auto& [answer, address] : accepted) EXPECT_EQ(publicIpv4(answer), address) << answer;
}

TEST(PublicIpv4, RejectsAnythingElse) {
  const std::string rejected[] = {
      "",
      " ",
      "<html>captive portal</html>",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "01.2.3.4",
      "1.2.3.04",
      "256.1.1.1",
      "1.2.3.1000",
      "1..3.4",
      "+1.2.3.4",
      "1.2.3.4 5",
      "2001:db8::1",
      "0.1.2.3",
      "127.0.0.1",
      "169.254.1.1",
      "224.0.0.1",
      "239.255.255.255",
      "240.0.0.1",
      "255.255.255.255",
      std::string("1.2.3.4\0", 8),
  };
  for (const std::string& answer : rejected) EXPECT_EQ(publicIpv4(answer), std::nullopt) << answer;
}

TEST(QuotedPrefix, EscapesAndCuts) {
  EXPECT_EQ(quotedPrefix("plain text", 64), R"("plain text")");
  EXPECT_EQ(quotedPrefix("a\"b\\c\nd\xff", 64), R"("a\"b\\c\x0ad\xff")");
  EXPECT_EQ(quotedPrefix(std::string(100, 'x'), 64), '"' + std::string(64, 'x') + '"');
  EXPECT_EQ(quotedPrefix("", 64), R"("")");
}

}  // namespace
}  // namespace addrsync
