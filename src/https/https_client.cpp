#include "https/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "exchange/output.hpp"

namespace addrsync::https {
namespace {

using Clock = std::chrono::steady_clock;

// Longest a TLS handshake may take. libcurl has no limit of its own for it (its connect timeout
// covers TCP, proxy tunnel and TLS together), so the trace and progress callbacks enforce it.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one request collects while libcurl runs it.
struct Transfer {
  std::string body;
  bool inRedirect = false;   // the header block being read carries a Location
  bool answerBegun = false;  // the final answer's headers are complete: its body is next
  bool bodyTooLarge = false;
  std::optional<Clock::time_point> handshakeBegan;  // set while a TLS handshake is under way
  bool handshakeTimedOut = false;
};

// libcurl's callbacks get the client itself, and so the one Transfer, which outlives every call
// into libcurl (closing connections at exit traces too): it is declared before the handle, so it
// is destroyed after it.
struct Client {
  Transfer transfer;
  Limits limits{};
  CurlHandle handle;
};

// The one shared client of the run; its handle keeps the connection cache.
Client& sharedClient() {
  static Client client;
  return client;
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) fatal(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Tells the final answer's body from the exchange before it: an error after the final headers
// is a broken body, one before them a failed exchange. Followed redirects carry a Location.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& client = *static_cast<Client*>(userdata);
  Transfer& transfer = client.transfer;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.inRedirect = false;
    transfer.answerBegun = false;
  } else if (startsWithNoCase(line, "location:")) {
    transfer.inRedirect = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(client.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status < 400 && transfer.inRedirect;
    transfer.answerBegun = status >= 200 && !followed;
    // Room for the announced body at once, within the limit: a large answer is then neither
    // copied nor spread over fresh memory again each time the buffer would have grown.
    curl_off_t announced = -1;
    curl_easy_getinfo(client.handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (transfer.answerBegun && announced > 0) {
      transfer.body.reserve(
          static_cast<std::size_t>(std::min<curl_off_t>(announced, client.limits.maxBodyBytes)));
    }
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& client = *static_cast<Client*>(userdata);
  Transfer& transfer = client.transfer;
  const std::size_t length = size * count;
  const auto room = static_cast<std::size_t>(client.limits.maxBodyBytes) - transfer.body.size();
  if (length > room) {
    transfer.body.append(data, room);
    transfer.bodyTooLarge = true;
    return 0;  // anything short of `length` makes libcurl stop with a write error
  }
  transfer.body.append(data, length);
  return length;
}

// The type of the TLS handshake message in `data`, when it holds one. libcurl traces each
// outgoing handshake message whole (a 4-byte header: type and 24-bit length), record headers
// and inner content types apart; application data is never traced.
std::optional<unsigned char> handshakeMessageType(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  const auto byte = [data](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const std::size_t length = std::size_t{byte(1)} << 16 | std::size_t{byte(2)} << 8 | byte(3);
  if (length != data.size() - 4) return std::nullopt;
  return byte(0);
}

// A handshake runs from the client's ClientHello to its Finished, the last message it sends
// in every TLS version. Everything else libcurl traces, request bodies with their keys among
// it, is dropped here and never shown.
int onTrace(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size, void* userdata) {
  constexpr unsigned char kClientHello = 1;
  constexpr unsigned char kFinished = 20;
  if (type != CURLINFO_SSL_DATA_OUT) return 0;
  Transfer& transfer = static_cast<Client*>(userdata)->transfer;
  const auto message = handshakeMessageType(std::string_view(data, size));
  if (message == kClientHello && !transfer.handshakeBegan) transfer.handshakeBegan = Clock::now();
  if (message == kFinished) transfer.handshakeBegan.reset();
  return 0;
}

int onProgress(void* userdata, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  Transfer& transfer = static_cast<Client*>(userdata)->transfer;
  if (!transfer.handshakeBegan || Clock::now() - *transfer.handshakeBegan <= kHandshakeTimeout) {
    return 0;
  }
  transfer.handshakeTimedOut = true;
  return 1;
}

// The value of an environment variable; unset and empty are alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string environment(const char* preferred, const char* fallback) {
  std::string value = environment(preferred);
  return value.empty() ? environment(fallback) : value;
}

std::string failureReason(CURLcode code, const char* errorBuffer, const Client& client) {
  const Transfer& transfer = client.transfer;
  if (transfer.bodyTooLarge) {
    return "answer body larger than " + std::to_string(client.limits.maxBodyBytes) + " bytes";
  }
  if (transfer.handshakeTimedOut) return "TLS handshake timed out";
  std::string reason = *errorBuffer != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

CURL* startedHandle() {
  CURL* handle = sharedClient().handle.get();
  if (handle == nullptr) fatal("the HTTPS client was used before it was started");
  return handle;
}

Response perform(std::string_view method, const std::string& url, curl_slist* headers) {
  CURL* handle = startedHandle();
  Client& client = sharedClient();
  Transfer& transfer = client.transfer;
  transfer = Transfer();
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  setOption(handle, CURLOPT_URL, url.c_str());
  setOption(handle, CURLOPT_HTTPHEADER, headers);
  setOption(handle, CURLOPT_ERRORBUFFER, errorBuffer.data());

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const std::string reason =
      code == CURLE_OK ? std::string() : failureReason(code, errorBuffer.data(), client);

  // Nothing set for this request may dangle into the next one.
  setOption(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  setOption(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  setOption(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  const std::string failure = std::string(method) + " \"" + url + "\": " + reason;
  if (code != CURLE_OK && !transfer.answerBegun) fatal(failure);

  Response response;
  response.status = status;
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) response.readError = failure;
  return response;
}

}  // namespace

void start(const Limits& limits) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("curl_global_init failed");
  Client& client = sharedClient();
  client.handle.reset(curl_easy_init());
  if (!client.handle) fatal("curl_easy_init failed");
  client.limits = limits;
  CURL* handle = client.handle.get();

  setOption(handle, CURLOPT_NOSIGNAL, 1L);
  setOption(handle, CURLOPT_USERAGENT, ADDRSYNC_USER_AGENT);
  // Keys travel in request bodies: never over plain http, not even after a redirect.
  setOption(handle, CURLOPT_PROTOCOLS_STR, "https");
  setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
  setOption(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  setOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Paths are built segment by segment already; libcurl must not rewrite them.
  setOption(handle, CURLOPT_PATH_AS_IS, 1L);

  setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  setOption(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  setOption(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself; without them its built-in trust store applies.
  if (const std::string file = environment("SSL_CERT_FILE"); !file.empty()) {
    setOption(handle, CURLOPT_CAINFO, file.c_str());
    setOption(handle, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (const std::string dir = environment("SSL_CERT_DIR"); !dir.empty()) {
    setOption(handle, CURLOPT_CAPATH, dir.c_str());
    setOption(handle, CURLOPT_PROXY_CAPATH, dir.c_str());
  }

  // Set explicitly so that the upper-case names win and no other proxy variable applies;
  // an empty proxy turns proxying off.
  const std::string proxy = environment("HTTPS_PROXY", "https_proxy");
  const std::string noProxy = environment("NO_PROXY", "no_proxy");
  setOption(handle, CURLOPT_PROXY, proxy.c_str());
  setOption(handle, CURLOPT_NOPROXY, noProxy.c_str());
  setOption(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  setOption(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(handle, CURLOPT_LOW_SPEED_TIME, limits.idleTimeoutSeconds);

  setOption(handle, CURLOPT_WRITEDATA, &client);
  setOption(handle, CURLOPT_HEADERDATA, &client);
  setOption(handle, CURLOPT_XFERINFODATA, &client);
  setOption(handle, CURLOPT_DEBUGDATA, &client);
  setOption(handle, CURLOPT_HEADERFUNCTION, onHeader);
  setOption(handle, CURLOPT_WRITEFUNCTION, onBody);
  setOption(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  setOption(handle, CURLOPT_NOPROGRESS, 0L);
  // libcurl reports TLS records only to a trace function, and only in verbose mode.
  setOption(handle, CURLOPT_DEBUGFUNCTION, onTrace);
  setOption(handle, CURLOPT_VERBOSE, 1L);
}

Response get(const std::string& url) {
  setOption(startedHandle(), CURLOPT_HTTPGET, 1L);
  return perform("Get", url, nullptr);
}

Response post(const std::string& url, const std::string& contentType, const std::string& body) {
  CURL* handle = startedHandle();
  Slist headers(curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
  if (!headers) fatal("curl_slist_append failed");
  setOption(handle, CURLOPT_POST, 1L);
  setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  setOption(handle, CURLOPT_POSTFIELDS, body.data());
  return perform("Post", url, headers.get());
}

}  // namespace addrsync::https
