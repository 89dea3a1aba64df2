#pragma once

#include <string>
#include <vector>

namespace addrsync {

// The provider account's keys. They travel in the body of every provider request and are never
// printed: a report that would hold one shows "[redacted]" instead.
struct Credentials {
  std::string apiKey;
  std::string apiSecret;
};

// What of them no report may show. Reports match every JSON spelling of them, the request body's
// own included.
inline std::vector<std::string> secretsOf(const Credentials& credentials) {
  return {credentials.apiKey, credentials.apiSecret};
}

}  // namespace addrsync
