#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The one HTTPS client of the run, over libcurl: certificates verified against the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR override its location), the proxy from HTTPS_PROXY or
// https_proxy with NO_PROXY or no_proxy exemptions, https only (redirects included), at most 10
// redirects in a row, HTTP/2 where offered, and connections kept for reuse between requests.
namespace addrsync::https {

struct Limits {
  std::int64_t maxBodyBytes;  // a larger answer body fails the request
  long idleTimeoutSeconds;    // a request that receives no byte for this long fails
};

// One answer, after any redirects. When the body broke off part-way, `body` holds what arrived
// and `readError` says why.
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> readError;
};

// Sets the client up; once, before the first request.
void start(const Limits& limits);

// The answer to a GET of `url` without a body. An exchange that fails before an answer arrives
// (name resolution, connection, TLS, redirects) ends the run with `Get "url": reason`.
Response get(const std::string& url);

// The answer to a POST of `body` to `url`, reported like get() but as `Post "url": reason`.
Response post(const std::string& url, const std::string& contentType, const std::string& body);

}  // namespace addrsync::https
