#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"

// The one HTTPS client of the run, over libcurl: certificates verified against the system trust
// store (trust_store.hpp; SSL_CERT_FILE and SSL_CERT_DIR override its location), the proxy from
// HTTPS_PROXY or https_proxy with NO_PROXY or no_proxy exemptions, https only (redirects
// included), HTTP/2 where offered, and connections kept for reuse between requests. The client
// follows redirects itself (301, 302, 303, 307 and 308 with exactly one Location header; one whose
// Location headers are all blank is an answer of its status), at most 10 in a row, with the
// method and body kept; a POST is not followed through a redirect that would make it a GET
// without its body (301, 302, 303).
namespace addrsync::https {

struct Limits {
  std::int64_t maxBodyBytes;  // a larger answer body fails the request
  // A request that moves less than 1 byte of body per second, sent and received together, over
  // this many seconds fails; header bytes are not counted (libcurl's low-speed limit).
  long idleTimeoutSeconds;
};

// What a POST sends.
struct PostBody {
  std::string contentType;
  std::string content;
};

// One answer, after any redirects. When the body broke off part-way, `body` holds what arrived
// and `readError` says why.
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> readError;
  // The answer's header fields, names as received, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The URL a redirect to `location` goes to from `from`, resolved as the client follows it
// (re-encoding what needs it); `location` itself when it cannot be resolved.
std::string resolvedRedirect(const std::string& from, const std::string& location);

// libcurl's handle and all that its callbacks share (client.cpp).
struct ClientState;

// Every failure is thrown as a Failure (failure.hpp). An exchange that fails before an answer
// arrives (name resolution, connection, TLS, redirects, the run's time limit, a redirect with
// more than one Location header) is worded `Get "url": reason` or `Post "url": reason`, naming
// the URL asked for whichever redirect it failed after; a POST redirected with 301, 302 or 303 is
// `Post "url": redirected with status N to target`, the target quoted as answers are (the
// Location as received, which the report resolves: Quoting::redirectFrom).
class Client {
 public:
  // Checks the proxy variables and sets libcurl up; a proxy URL libcurl could not use is
  // refused here, before any request, without quoting it. No request goes on past the deadline
  // of `run`, which must outlive the client; each tells `run` what it would report there.
  Client(const Limits& limits, const RunLimit& run);
  ~Client();

  // One client for the run; what libcurl's callbacks hold lives in `state_`.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  // The answer to a GET of `url` without a body.
  Response get(const std::string& url);

  // The answer to a POST of `body` to `url`.
  Response post(const std::string& url, const PostBody& body);

  // What no report may show: the proxy's user name and password, as given and decoded.
  [[nodiscard]] const std::vector<std::string>& secrets() const;

 private:
  std::unique_ptr<ClientState> state_;
};

}  // namespace addrsync::https
