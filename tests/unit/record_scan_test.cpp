/*
 * Checks how the provider's list of DNS records is reduced to the ones that need a new address. A
 * fixed domain and address are used throughout, so the cases differ only in the answer scanned.
 * Problems surface in two ways: a record or list that cannot be used is named in the result's
 * fault, while text that is not one JSON object makes the scan throw. The name matching that
 * yields each subdomain is tested on its own first.
 */
#include "dns_sync/record_scan.hpp"

#include <gtest/gtest.h>

#include "failure_of.hpp"

namespace addrsync {
namespace {

TEST(SubdomainOf, IsTheNameInFrontOfTheDomain) {
  // The domain is matched without regard to case, but the part in front keeps its spelling. An
  // empty string means the domain itself, no value a name outside it. The dot is required, which
  // rules out wwwexample.com, and something must stand before it, which rules out .example.com.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"www.example.com", "www"},
      {"example.com", ""},
      {"a.b.example.com", "a.b"},
      {"*.example.com", "*"},
      {"WWW.Example.COM", "WWW"},
      {"EXAMPLE.com", ""},
      {"example.org", std::nullopt},
      {"wwwexample.com", std::nullopt},
      {".example.com", std::nullopt},
      {"com", std::nullopt},
      {"www.example.com.evil.net", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, subdomain] : cases) {
    EXPECT_EQ(subdomainOf(name, "example.com"), subdomain) << name;
  }
}

RetrieveAnswer scan(std::string_view answer) {
  return scanRetrieveAnswer(answer, "example.com", "1.2.3.4");
}

TEST(ScanRetrieveAnswer, CollectsARecordsWhoseContentDiffers) {
  const RetrieveAnswer answer = scan(R"({"status": "SUCCESS", "records": [
      {"id": "1", "name": "example.com", "type": "A", "content": "5.6.7.8", "ttl": "600"},
      {"id": "2", "name": "www.example.com", "type": "A", "content": "1.2.3.4"},
      {"id": "3", "name": "v6.example.com", "type": "AAAA", "content": "2001:db8::1"},
      {"id": "4", "name": "lower.example.com", "type": "a", "content": "5.6.7.8"},
      {"id": "5", "name": "Spaced.example.com", "type": "A", "content": " 1.2.3.4"},
      {"type": "MX", "content": {"nested": [1, {"id": 2}]}, "prio": "10"},
      {"id": "6", "name": "twice.example.com", "type": "A", "content": "5.6.7.8"},
      {"id": "7", "name": "twice.example.com", "type": "A", "content": "5.6.7.9"},
      {"id": "8", "name": "mixed.example.com", "type": "A", "content": "1.2.3.4"},
      {"id": "9", "name": "mixed.example.com", "type": "A", "content": "5.6.7.9"},
      {"id": "x", "id": "10", "type": "TXT", "type": "A", "name": "again.example.com",
       "content": "5.6.7.8"}]})");
  // There is one entry for each name, and a later outdated record replaces an earlier one: "twice"
  // keeps id 7, not 6. A record that is already right does not shield its name, so "mixed" is
  // listed with id 9 although id 8 matches.
  const OutdatedRecords expected = {{"example.com", {.id = "1", .subdomain = ""}},
                                    {"Spaced.example.com", {.id = "5", .subdomain = "Spaced"}},
                                    {"twice.example.com", {.id = "7", .subdomain = "twice"}},
                                    {"mixed.example.com", {.id = "9", .subdomain = "mixed"}},
                                    {"again.example.com", {.id = "10", .subdomain = "again"}}};
  EXPECT_EQ(answer.outdated, expected);
  EXPECT_EQ(answer.status, "SUCCESS");
  EXPECT_EQ(answer.message, std::nullopt);
  EXPECT_EQ(answer.fault, std::nullopt);
}

TEST(ScanRetrieveAnswer, KeepsTheProviderStatusAndMessageWhenTheyAreStrings) {
  const RetrieveAnswer refused = scan(R"({"status":"ERROR","message":"Invalid API key."})");
  EXPECT_EQ(refused.status, "ERROR");
  EXPECT_EQ(refused.message, "Invalid API key.");
  const RetrieveAnswer odd = scan(R"({"status":"ERROR","status":1,"message":["x"],"records":[]})");
  // The later status is a number, and it wipes out the earlier "ERROR" instead of being ignored.
  EXPECT_EQ(odd.status, std::nullopt);
  EXPECT_EQ(odd.message, std::nullopt);
  EXPECT_EQ(odd.fault, std::nullopt);
}

TEST(ScanRetrieveAnswer, NamesTheFirstRecordItCannotUse) {
  // Records are counted from 1, and the members of an A record are reported in the order type,
  // content, name, id. The first bad record wins: in the last case record 2 lacks its content, but
  // record 1 is the one named. A null document is treated like an empty object here, whereas an
  // array or a string makes the scan throw.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"("records" is not an array)"},
      {"null", R"("records" is not an array)"},
      {R"({"records": "none"})", R"("records" is not an array)"},
      {R"({"records": [], "records": {}})", R"("records" is not an array)"},
      {R"({"records": [{"type": "TXT", "content": "x"}, "text"]})", "record 2 is not an object"},
      {R"({"records": [[]]})", "record 1 is not an object"},
      {R"({"records": [{"content": "x"}]})", R"(record 1 has no string "type")"},
      {R"({"records": [{"type": 1}]})", R"(record 1 has no string "type")"},
      {R"({"records": [{"type": "A", "name": "a.example.com"}]})",
       R"(record 1 has no string "content")"},
      {R"({"records": [{"type": "A", "content": "x", "id": "1"}]})",
       R"(record 1 has no string "name")"},
      {R"({"records": [{"type": "A", "content": "x", "name": "example.com", "id": 1}]})",
       R"(record 1 has no string "id")"},
      {R"({"records": [{"type": "A", "content": "x", "name": "www.example.org", "id": "1"},
                       {"type": "A"}]})",
       "record 1 name is outside the domain"},
  };
  for (const auto& [answer, fault] : cases) {
    const RetrieveAnswer scanned = scan(answer);
    EXPECT_EQ(scanned.fault, fault) << answer;
  }
  // A later "records" member replaces an earlier one, faults and all.
  const RetrieveAnswer replaced = scan(
      R"({"records": [1], "records": [{"type":"A","content":"x","name":"example.com","id":"3"}]})");
  // The first list alone would give "record 1 is not an object".
  EXPECT_EQ(replaced.fault, std::nullopt);
  EXPECT_EQ(replaced.outdated.size(), 1U);
}

TEST(ScanRetrieveAnswer, RefusesWhatIsNotOneObjectWithTheReadersWords) {
  // The length of 20 keeps the NUL and the text after it: the object takes 15 bytes, so the NUL is
  // the 16th, the column reported.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "[json.exception.type_error.302] type must be object, but is array"},
      {R"("SUCCESS")", "[json.exception.type_error.302] type must be object, but is string"},
      {"7", "[json.exception.type_error.302] type must be object, but is number"},
      {R"({"records": [)",
       "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {std::string(R"({"records": []})"
                   "\0junk",
                   20),
       "[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while "
       "parsing value - invalid literal; expected end of input"},
  };
  for (const auto& [answer, report] : cases) {
    EXPECT_EQ(failureOf([&input = answer] { return scan(input); }), report) << answer;
  }
}

}  // namespace
}  // namespace addrsync
