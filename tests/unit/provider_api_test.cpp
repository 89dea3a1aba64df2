/*
 * Checks pathSegment, which percent-encodes text so that it stays a single segment of a URL path.
 */
#include "dns_sync/provider_api.hpp"

#include <gtest/gtest.h>

namespace addrsync {
namespace {

TEST(PathSegment, KeepsWhatASegmentMayHoldAndEncodesTheRest) {
  // The percent sign is encoded too, so "50%" gives "50%25" and cannot be taken for the start of
  // an escape. Bytes outside ASCII are encoded one by one, and empty text stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"106926652", "106926652"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a-b_c~d!$&'()*+,;=:@", "a-b_c~d!$&'()*+,;=:@"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"sp ace", "sp%20ace"},
      {"b\xc3\xbc"
       "cher",
       "b%C3%BCcher"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [text, segment] : cases) EXPECT_EQ(pathSegment(text), segment) << text;
}

}  // namespace
}  // namespace addrsync
