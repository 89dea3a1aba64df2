#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "exchange/exchange.hpp"
#include "failure_of.hpp"

namespace addrsync {
namespace {

https::Response answer(long status, std::string body,
                       std::optional<std::string> readError = std::nullopt) {
  return {status, std::move(body), std::move(readError), {}};
}

TEST(ReadBody, ReturnsTheBodyOfEveryStatusBelow300) {
  EXPECT_EQ(readBody(answer(200, "203.0.113.7\n")), "203.0.113.7\n");
  EXPECT_EQ(readBody(answer(299, "ok")), "ok");
  EXPECT_EQ(readBody(answer(204, "")), "");
}

TEST(ReadBody, ReportsStatusBeforeReadErrors) {
  const std::pair<https::Response, std::string> cases[] = {
      {answer(300, "moved"), "Response failed with status code: 300 and\nbody: moved\n"},
      {answer(404, ""), "Response failed with status code: 404 and\nbody: \n"},
      {answer(500, "oops\n"), "Response failed with status code: 500 and\nbody: oops\n\n"},
      {answer(400, "a\nb"), "Response failed with status code: 400 and\nbody: a\nb\n"},
      {answer(502, "part", "Get \"https://x/\": broken"),
       "Response failed with status code: 502 and\nbody: part\n"},
      {answer(200, "part", "Get \"https://x/\": broken"), "Get \"https://x/\": broken"},
  };
  for (const auto& [response, report] : cases) {
    EXPECT_EQ(failureOf([&input = response] { return readBody(input); }), report) << report;
  }
}

}  // namespace
}  // namespace addrsync
