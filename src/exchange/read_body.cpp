#include "exchange/read_body.hpp"

#include "failure.hpp"

namespace addrsync {

std::string readBody(https::Response res) {
  // The body has already been read to its end (or to the failure) by the client; nothing is left
  // open, so there is nothing to close here.
  if (res.status >= 300) {
    throw Failure(
        "Response failed with status code: " + std::to_string(res.status) + " and\nbody: ",
        std::move(res.body), "\n");
  }
  if (res.readError) throw Failure(*res.readError);
  return std::move(res.body);
}

}  // namespace addrsync
