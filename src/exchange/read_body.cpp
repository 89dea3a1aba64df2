#include "exchange/exchange.hpp"

#include <string>
#include <utility>

#include "base/failure.hpp"

namespace addrsync {

std::string readBody(https::Response res) {
  // The body has already been read to its end (or to the failure) by the client; nothing is left
  // open, so there is nothing to close here.
  if (res.status >= 300) {
    throw Failure(ReportParts{.lead = "Response failed with status code: " +
                                      std::to_string(res.status) + " and\nbody: ",
                              .quoted = std::move(res.body),
                              .tail = "\n"},
                  Quoting{.keepsLineBreaks = true, .redirectFrom = {}});
  }
  if (res.readError) throw Failure(*res.readError);
  return std::move(res.body);
}

}  // namespace addrsync
