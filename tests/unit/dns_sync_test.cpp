#include "dns_sync/dns_sync.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "dns_sync/provider_api.hpp"
#include "exchange/exchange.hpp"

namespace addrsync {
namespace {

TEST(PathSegment, KeepsWhatASegmentMayHoldAndEncodesTheRest) {
  // The literal is split before "cher" because a hex escape takes every hex digit that follows, so
  // \xbc would swallow the c. "." and ".." are encoded since they mean this and the parent level
  // in a path; "..." has no such meaning.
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

// Sent again: what the provider's front answers before the API sees a request. Never sent
// again: any answer of the API itself, which is JSON with a status, whatever its HTTP status.
TEST(FrontRefused, TakesTheFrontsRefusalsAndNoAnswerOfTheApi) {
  const std::pair<std::string, std::string> waf = {"X-Amzn-Waf-Action", "challenge"};
  struct Case {
    long status;
    std::string body;
    bool withWafHeader;
    bool refused;
  };
  const Case cases[] = {
      {503, "<html><title>503 Service Temporarily Unavailable</title></html>", false, true},
      {503, "", false, true},
      {429, "Too Many Requests", false, true},
      {202, "<!DOCTYPE html><script>window.awsWafCookieDomainList", true, true},
      {202, "<!DOCTYPE html>", false, false},  // no firewall's header: not its challenge
      {200, "<html>", true, false},
      {500, "<html>", false, false},
      {503, R"({"status":"ERROR","message":"Try again later."})", false, false},
      {429, R"( {"status":"ERROR","message":"Rate limit"})", false, false},
      {202, R"({"status":"SUCCESS"})", true, false},
  };
  for (const auto& [status, body, withWafHeader, refused] : cases) {
    https::Response response{.status = status,
                             .body = body,
                             .readError = {},
                             .headers = {{"Content-Type", "text/html"}}};
    if (withWafHeader) response.headers.push_back(waf);
    EXPECT_EQ(frontRefused(response), refused) << status << " " << body;
  }
}

// A provider that echoes the request body, as error pages do, shows neither key: not as the body
// spells keys that JSON escapes, nor as another encoder would.
TEST(ReportSecrets, HideBothKeysInTheBodysSpellingAndOthers) {
  const Credentials credentials{.apiKey = "pk1_<&\"/\u00e9", .apiSecret = "sk1_\x01\xff"};
  const std::vector<std::string> secrets = secretsOf(credentials);
  const std::pair<std::string, std::string> cases[] = {
      {createBody({{"apikey", credentials.apiKey}, {"secretapikey", credentials.apiSecret}}),
       R"({"apikey":"[redacted]","secretapikey":"[redacted]"})"},
      {R"({"apikey": "pk1_\u003C\u0026\"\/\u00e9", "secretapikey": "sk1_\u0001\ufffd"})",
       R"({"apikey": "[redacted]", "secretapikey": "[redacted]"})"},
  };
  for (const auto& [echoed, shown] : cases) {
    EXPECT_EQ(reportMessage(Failure(echoed), secrets), shown) << echoed;
  }
}

}  // namespace
}  // namespace addrsync
