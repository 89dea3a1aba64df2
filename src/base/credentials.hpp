#pragma once

#include <string>

namespace addrsync {

// The provider account's keys. They travel in the body of every provider request and are never
// printed: a report that would hold one shows "[redacted]" instead.
struct Credentials {
  std::string apiKey;
  std::string apiSecret;
};

}  // namespace addrsync
