#include "dns_sync/edit_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace addrsync {
namespace {

using namespace std::string_literals;

TEST(ScanEditAnswer, ReadsTheTopLevelStatusAndMessageOfAnObjectByJsonsGrammar) {
  using Expected = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  const Expected cases[] = {
      // (answer, status, message)
      {R"({"status":"SUCCESS"})", "SUCCESS", std::nullopt},
      {R"({"status":"ERROR","message":"Edit error: record is locked.","retry_after":1e999})",
       "ERROR", "Edit error: record is locked."},
      {R"({"status":"ERROR","message":"bad name \ud83d."})", "ERROR", "bad name \ufffd."},
      {R"({"trace":["\udc00",-1e99999999999],"message":"\u00e9\ud83d\ude00","status":"ERROR"})",
       "ERROR", "\u00e9\U0001F600"},
      {R"({"status":"SUCCESS","status":"ERROR","message":1,"message":"later"})", "ERROR", "later"},
      {R"({"message":"Done.","status":"SUCCESS"})", "SUCCESS", std::nullopt},  // not needed
      {R"({"status":"ERROR","status":7,"message":"x"})", std::nullopt, std::nullopt},
      {R"({"nested":{"status":"ERROR","message":"inner"},"list":[{"status":"ERROR"}]})",
       std::nullopt, std::nullopt},
      {R"({"status":"SUCCESSFUL","message":"not quite"})", "SUCCESSFUL", "not quite"},
      {"\r\n {\"status\":\"SUCCESS\"} \t\r\n"s, "SUCCESS", std::nullopt},  // JSON's white space
      // Not one JSON object and nothing after it: nothing is said. A NUL byte is a byte like any
      // other, not an end.
      {"{\"status\":\"SUCCESS\"}\0<html>challenge</html>"s, std::nullopt, std::nullopt},
      {"{\"status\":\"ERROR\",\"message\":\"locked\"}\0junk"s, std::nullopt, std::nullopt},
      {"{\"status\":\"SUCCESS\"} \0"s, std::nullopt, std::nullopt},
      {"{\"status\":\"SUCCESS\"}\f"s, std::nullopt, std::nullopt},  // not JSON's white space
      {"<html>maintenance</html>", std::nullopt, std::nullopt},
      {R"({"status":"ERROR"} and more)", std::nullopt, std::nullopt},
      {"{\"status\":\"ERROR\",\"message\":\"locked\"}\n<!-- cache hit -->", std::nullopt,
       std::nullopt},  // a proxy's comment after it: not the provider's answer as it stands
      {R"({"status":"ERROR","message":"cut)", std::nullopt, std::nullopt},
      {R"(["status","ERROR"])", std::nullopt, std::nullopt},
      {R"("ERROR")", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& [answer, status, message] : cases) {
    const EditAnswer scanned = scanEditAnswer(answer);
    EXPECT_EQ(scanned.status, status) << answer;
    EXPECT_EQ(scanned.message, message) << answer;
  }
}

}  // namespace
}  // namespace addrsync
