#pragma once

#include <string>

#include "https/client.hpp"

namespace addrsync {

// The body of `res`, or a Failure: an answer with status 300 or more is reported with its
// status and body (as much as arrived), before a body that broke off part-way is reported.
std::string readBody(https::Response res);

}  // namespace addrsync
