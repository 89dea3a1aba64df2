#include "dns_sync/records.hpp"

#include <gtest/gtest.h>

#include "exchange/read_body.hpp"

namespace addrsync {
namespace {

using nlohmann::json;

TEST(SubdomainOf, IsTheNameInFrontOfTheDomain) {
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

json record(const char* id, const char* name, const char* type, const char* content) {
  return {{"id", id}, {"name", name}, {"type", type}, {"content", content}, {"ttl", "600"}};
}

TEST(FindOutdatedRecords, CollectsARecordsWhoseContentDiffers) {
  const json answer = {
      {"status", "SUCCESS"},
      {"records",
       {record("1", "example.com", "A", "198.51.100.1"),
        record("2", "www.example.com", "A", "203.0.113.7"),  // current
        record("3", "v6.example.com", "AAAA", "2001:db8::1"),
        record("4", "lower.example.com", "a", "198.51.100.1"),   // not "A"
        record("5", "spaced.example.com", "A", " 203.0.113.7"),  // compared exactly
        {{"type", "MX"}, {"prio", "10"}},                        // other types are not read further
        record("6", "twice.example.com", "A", "198.51.100.1"),
        record("7", "twice.example.com", "A", "198.51.100.2"),  // the later id wins
        record("8", "mixed.example.com", "A", "203.0.113.7"),
        record("9", "mixed.example.com", "A", "198.51.100.9")}}};
  const OutdatedRecords expected = {{"example.com", "1"},
                                    {"spaced.example.com", "5"},
                                    {"twice.example.com", "7"},
                                    {"mixed.example.com", "9"}};
  EXPECT_EQ(findOutdatedRecords(answer, "example.com", "203.0.113.7"), expected);
}

TEST(FindOutdatedRecords, EmptyWhenNothingNeedsChanging) {
  EXPECT_TRUE(findOutdatedRecords({{"records", json::array()}}, "example.com", "1.2.3.4").empty());
  EXPECT_TRUE(findOutdatedRecords({{"records", {record("1", "example.com", "A", "1.2.3.4")}}},
                                  "example.com", "1.2.3.4")
                  .empty());
}

TEST(FindOutdatedRecords, ReadsTheSameFromAnAnswerReadWithoutUnscannedMembers) {
  const char* answer = R"({"status": "SUCCESS", "records": [
      {"id": "1", "name": "example.com", "type": "A", "content": "198.51.100.1", "ttl": "600",
       "prio": "0", "notes": "a note"},
      {"id": "2", "name": "www.example.com", "type": "A", "content": "203.0.113.7"},
      {"type": "MX", "content": {"nested": [1]}, "prio": "10"}]})";
  const json pruned = parseJsonObject(answer, kScannedRecordParts);
  EXPECT_EQ(
      pruned.at("records").at(0),
      (json{{"id", "1"}, {"name", "example.com"}, {"type", "A"}, {"content", "198.51.100.1"}}));
  EXPECT_EQ(pruned.at("records").at(2), (json{{"type", "MX"}}));
  EXPECT_EQ(findOutdatedRecords(pruned, "example.com", "203.0.113.7"),
            findOutdatedRecords(json::parse(answer), "example.com", "203.0.113.7"));
}

TEST(FindOutdatedRecordsDeathTest, ReportsAnswersItCannotUse) {
  GTEST_FLAG_SET(death_test_style, ADDRSYNC_DEATH_TEST_STYLE);
  const std::pair<json, std::string> cases[] = {
      {json::object(), R"("records" is not an array)"},
      {{{"records", "none"}}, R"("records" is not an array)"},
      {{{"records", {record("1", "a.example.com", "TXT", "x"), "text"}}},
       "record 2 is not an object"},
      {{{"records", {{{"content", "x"}}}}}, R"(record 1 has no string "type")"},
      {{{"records", {{{"type", 1}}}}}, R"(record 1 has no string "type")"},
      {{{"records", {{{"type", "A"}, {"name", "a.example.com"}}}}},
       R"(record 1 has no string "content")"},
      {{{"records", {{{"type", "A"}, {"content", "x"}, {"id", "1"}}}}},
       R"(record 1 has no string "name")"},
      {{{"records", {{{"type", "A"}, {"content", "x"}, {"name", "example.com"}, {"id", 1}}}}},
       R"(record 1 has no string "id")"},
      {{{"records",
         {record("1", "www.example.com", "A", "x"), record("2", "www.example.org", "A", "x")}}},
       "record 2 name is outside the domain"},
  };
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-array-to-pointer-decay): a range-for decays nothing
  for (const auto& [answer, message] : cases) {
    EXPECT_EXIT((void)findOutdatedRecords(answer, "example.com", "203.0.113.7"),
                testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} retrieve example\\.com: " + message + "\n$")
        << message;
  }
}

}  // namespace
}  // namespace addrsync
