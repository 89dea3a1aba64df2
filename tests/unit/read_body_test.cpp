/*
 * Pins what readBody makes of a finished response: the body, or a failure whose text depends on
 * the status first and the read error second.
 */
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
  // The values go by position, so they must keep the order of the response's fields: status, body,
  // read error, headers.
  return {status, std::move(body), std::move(readError), {}};
}

// Below 300 the body comes back; from 300 on the status is reported, before a read error.
TEST(ReadBody, ReturnsTheBodyBelow300AndReportsTheStatusBeforeReadErrors) {
  struct Case {
    https::Response response;
    std::optional<std::string> body;  // what comes back, or nothing when it fails
    // Looked at only when no body is expected.
    std::string report;
  };
  const std::string broken = "Get \"https://x/\": broken";
  // An empty body with status 204 is a success, not a failure. The report adds its own line break
  // whatever the body ends in, so "oops\n" ends in two. A read error below 300 is reported word
  // for word, and the part already read is not returned.
  const Case cases[] = {
      {answer(200, "203.0.113.7\n"), "203.0.113.7\n", ""},
      {answer(299, "ok"), "ok", ""},
      {answer(204, ""), "", ""},
      {answer(300, "moved"), std::nullopt,
       "Response failed with status code: 300 and\nbody: moved\n"},
      {answer(404, ""), std::nullopt, "Response failed with status code: 404 and\nbody: \n"},
      {answer(500, "oops\n"), std::nullopt,
       "Response failed with status code: 500 and\nbody: oops\n\n"},
      {answer(400, "a\nb"), std::nullopt,
       "Response failed with status code: 400 and\nbody: a\nb\n"},
      {answer(502, "part", broken), std::nullopt,
       "Response failed with status code: 502 and\nbody: part\n"},
      {answer(200, "part", broken), std::nullopt, broken},
  };
  for (const Case& c : cases) {
    if (c.body) {
      EXPECT_EQ(readBody(c.response), *c.body) << c.response.status;
    } else {
      EXPECT_EQ(failureOf([&c] { return readBody(c.response); }), c.report) << c.report;
    }
  }
}

}  // namespace
}  // namespace addrsync
