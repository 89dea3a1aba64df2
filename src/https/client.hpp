#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "https/trust_store.hpp"

// The one HTTPS client of the run, over libcurl: certificates verified against the system trust
// store (trust_store.hpp; SSL_CERT_FILE and SSL_CERT_DIR override its location), the proxy from
// HTTPS_PROXY or https_proxy with NO_PROXY or no_proxy exemptions, https only (redirects
// included), at most 10 redirects in a row, HTTP/2 where offered, and connections kept for reuse
// between requests. A POST is followed only through redirects that keep its method and body
// (307, 308).
namespace addrsync::https {

struct Limits {
  std::int64_t maxBodyBytes;  // a larger answer body fails the request
  long idleTimeoutSeconds;    // a request that receives no byte for this long fails
  long runTimeoutSeconds;     // no request goes on past this long after the client was made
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
};

// A POST answered with a redirect that would have turned it into a GET without its body.
struct RefusedRedirect {
  long status = 0;
  std::string target;  // the URL it named
};

// What libcurl's callbacks collect while one request runs.
struct Transfer {
  std::string body;
  bool answerBegun = false;  // the final answer's headers are complete: its body is next
  bool bodyTooLarge = false;
  bool outOfMemory = false;  // the body could not be stored
  std::optional<std::chrono::steady_clock::time_point> handshakeBegan;  // a TLS handshake is on
  bool handshakeTimedOut = false;
  bool trustStoreUnreadable = false;
  std::optional<RefusedRedirect> refusedRedirect;
};

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// Every failure is thrown as a Failure (failure.hpp). An exchange that fails before an answer
// arrives (name resolution, connection, TLS, redirects, the run's time limit) is worded
// `Get "url": reason` or `Post "url": reason`; a POST redirected with 301, 302 or 303 is
// `Post "url": redirected with status N to target`, the target quoted as answers are.
class Client {
 public:
  // Checks the proxy variables and sets libcurl up; a proxy URL libcurl could not use is
  // refused here, before any request, without quoting it.
  explicit Client(const Limits& limits, TrustLoading trustLoading = TrustLoading::onDemand);
  ~Client();

  // libcurl's callbacks hold this object's address for the whole run: it never moves.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  // The answer to a GET of `url` without a body.
  Response get(const std::string& url);

  // The answer to a POST of `body` to `url`.
  Response post(const std::string& url, const PostBody& body);

  // What no report may show: the proxy's user name and password, as given and decoded.
  [[nodiscard]] const std::vector<std::string>& secrets() const { return secrets_; }

  // For the callbacks.
  Transfer& transfer() { return transfer_; }
  [[nodiscard]] const Limits& limits() const { return limits_; }
  [[nodiscard]] CURL* handle() const { return handle_.get(); }
  // The trust store every connection shares.
  TrustStore& trustStore() { return *trustStore_; }
  // Where a TLS context of libcurl's keeps the client it belongs to (SSL_CTX_set_ex_data).
  static int contextDataIndex();

 private:
  Response perform(const char* method, const std::string& url, curl_slist* headers);

  Limits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string> secrets_;
  std::unique_ptr<TrustStore> trustStore_;
  // Declared before the handle, so that it outlives every call into libcurl (closing
  // connections when the handle goes calls back too).
  Transfer transfer_;
  std::unique_ptr<CURL, CurlDeleter> handle_;
};

}  // namespace addrsync::https
