/*
 * Checks how the answer of an address service is turned into a public IPv4 address, and how text
 * is quoted for messages. The address tests work at the borders: the addresses just outside each
 * refused range must come back unchanged, and the first and last inside it must give nothing.
 */
#include "public_address.hpp"

#include <gtest/gtest.h>

namespace addrsync {
namespace {

TEST(PublicIpv4, AcceptsAPublicDottedQuadWithoutSurroundingSpace) {
  // Spaces, tabs and line ends are dropped from both ends, so a usual answer ending in a line
  // break is taken.
  const std::pair<std::string, std::string> trimmed[] = {
      {"1.2.3.4\n", "1.2.3.4"},
      {" \t1.2.3.4 \r\n", "1.2.3.4"},
  };
  for (const auto& [answer, address] : trimmed) EXPECT_EQ(publicIpv4(answer), address) << answer;
  const std::string accepted[] = {
      "1.2.3.4",
      // The addresses just outside each refused range.
      "1.0.0.0",
      "9.255.255.255",
      "11.0.0.0",
      "100.63.255.255",
      "100.128.0.0",
      "126.255.255.255",
      "128.0.0.0",
      "169.253.255.255",
      "169.255.0.0",
      "172.15.255.255",
      "172.32.0.0",
      "192.0.1.0",
      "192.0.3.0",
      "192.167.255.255",
      "192.169.0.0",
      "198.17.255.255",
      "198.20.0.0",
      "198.51.99.255",
      "198.51.101.0",
      "203.0.112.255",
      "203.0.114.0",
      "223.255.255.255",
  };
  for (const std::string& address : accepted) EXPECT_EQ(publicIpv4(address), address) << address;
}

TEST(PublicIpv4, RejectsAnythingElse) {
  // Leading zeros, signs and hex digits are refused rather than interpreted. The last case passes
  // its length of 8 so that the NUL stays in the string; it is not trimmed as white space is.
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
      "1.2.3.4.",
      "1.2.3.0x4",
      // Not reachable from the internet: the first and last address of each such range.
      "0.0.0.0",
      "0.255.255.255",
      "10.0.0.0",
      "10.255.255.255",
      "100.64.0.0",
      "100.127.255.255",
      "127.0.0.0",
      "127.255.255.255",
      "169.254.0.0",
      "169.254.255.255",
      "172.16.0.0",
      "172.31.255.255",
      "192.0.0.0",
      "192.0.0.255",
      "192.0.2.0",
      "192.0.2.255",
      "192.168.0.0",
      "192.168.255.255",
      "198.18.0.0",
      "198.19.255.255",
      "198.51.100.0",
      "198.51.100.255",
      "203.0.113.0",
      "203.0.113.255",
      "224.0.0.0",
      "239.255.255.255",
      "240.0.0.0",
      "255.255.255.255",
      std::string("1.2.3.4\0", 8),
  };
  for (const std::string& answer : rejected) EXPECT_EQ(publicIpv4(answer), std::nullopt) << answer;
}

TEST(QuotedPrefix, EscapesAndCuts) {
  EXPECT_EQ(quotedPrefix("plain text", 64), R"("plain text")");
  EXPECT_EQ(quotedPrefix("a\"b\\c\nd\xff", 64), R"("a\"b\\c\x0ad\xff")");
  // The two quotes do not count towards the limit: 100 characters cut to 64 give 66, and nothing
  // marks the cut.
  EXPECT_EQ(quotedPrefix(std::string(100, 'x'), 64), '"' + std::string(64, 'x') + '"');
  EXPECT_EQ(quotedPrefix("", 64), R"("")");
}

}  // namespace
}  // namespace addrsync
