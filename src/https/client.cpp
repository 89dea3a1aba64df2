#include "https/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

#include "base/built_in.hpp"
#include "base/deadline.hpp"
#include "base/failure.hpp"
#include "https/trust_store.hpp"

namespace addrsync::https {

// A redirect answer, as its headers tell of it.
struct Redirect {
  enum class Kind {
    follow,            // one Location: the program sends the request on to it
    turnsPostIntoGet,  // a POST answered 301, 302 or 303: not followed, the run ends
    ambiguous,         // more than one Location header, some not blank: not followed either
  };
  Kind kind = Kind::follow;
  long status = 0;
  std::string location;       // the one Location as received, white space around it taken off
  std::size_t locations = 0;  // how many Location headers the answer has
  std::string from;           // the URL it answered
};

// What libcurl's callbacks collect while one request runs.
struct Transfer {
  std::string body;
  bool answerBegun = false;  // the final answer's headers are complete: its body is next
  bool bodyTooLarge = false;
  bool outOfMemory = false;  // the body could not be stored
  Deadline run;              // the run's deadline when the request began
  // The deadline of the TLS handshake under way, if one is: its own limit or the run's.
  std::optional<Deadline> handshake;
  // The deadline the trust store was last given, which its chain check may have passed.
  std::optional<Deadline> chainCheck;
  std::optional<Limit> expired;  // the limit that made the program end the transfer itself
  bool trustStoreUnreadable = false;
  std::optional<Redirect> redirect;  // the answer redirects; its body is not kept
};

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// libcurl's global set-up, for as long as the client lives.
class CurlGlobal {
 public:
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Failure("curl_global_init failed");
  }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CurlGlobal(CurlGlobal&&) = delete;
  CurlGlobal& operator=(CurlGlobal&&) = delete;
};

// Everything of the client that libcurl's callbacks reach, at one address for the whole run.
// Members are destroyed in the reverse of the order they are declared in: the handle goes
// first, and libcurl's global set-up goes last.
struct ClientState {
  CurlGlobal global;
  Limits limits{};
  const RunLimit* run = nullptr;
  std::vector<std::string> secrets;
  std::unique_ptr<TrustStore> trustStore;
  // Declared before the handle, so that it outlives every call into libcurl (closing
  // connections when the handle goes calls back too).
  Transfer transfer;
  std::unique_ptr<CURL, CurlDeleter> handle;
};

namespace {

// The longest that a TLS handshake may take. libcurl has no limit of its own for it: its connect
// timeout covers TCP, the proxy tunnel and TLS together. OpenSSL's state callback sets the
// handshake's deadline when it begins; the trust store and the progress callback keep to it.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// The longest that setting up a connection may take (TCP, a proxy's tunnel, TLS).
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kMaxRedirects = 10;

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw Failure(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
}

// A URL part as a string, or "" when the URL has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string copy(value);
  curl_free(value);
  return copy;
}

// The statuses that redirect a request (RFC 9110); a 300, 304 or other 3xx answer is an answer
// of its status, with or without a Location.
bool redirects(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `text` without the white space around it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";  // Debian 12's libcurl keeps a blank one's "\r"
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// What the answer whose headers have just ended makes of the request: none when it is no
// redirect, or its Location headers are all blank (no target, an answer of its status like any
// other). Every Location header counts, not only the first, so that none is hidden behind
// another; a POST is followed only with the method and body kept (307, 308).
std::optional<Redirect> redirectOf(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (!redirects(status)) return std::nullopt;
  Redirect redirect{
      .kind = Redirect::Kind::follow, .status = status, .location = {}, .locations = 0, .from = {}};
  bool blankOnly = true;
  curl_header* header = nullptr;
  while (curl_easy_header(handle, "Location", redirect.locations, CURLH_HEADER, -1, &header) ==
         CURLHE_OK) {
    ++redirect.locations;
    const std::string_view location = trimmed(header->value);
    if (location.empty()) continue;
    blankOnly = false;
    redirect.location = location;
  }
  if (blankOnly) return std::nullopt;
  char* method = nullptr;  // libcurl's own strings, not to be freed
  char* here = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_METHOD, &method);
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &here);
  redirect.from = here != nullptr ? here : "";
  if (redirect.locations != 1) {
    redirect.kind = Redirect::Kind::ambiguous;
  } else if (status != 307 && status != 308 && method != nullptr &&
             std::string_view(method) == "POST") {
    redirect.kind = Redirect::Kind::turnsPostIntoGet;
  }
  return redirect;
}

// Marks where the final answer's body begins: an error after the final headers is a broken body,
// and an error before them is a failed exchange. A redirect to follow is no final answer, and a
// redirect not to follow ends the transfer. No exception may cross libcurl's C frames, so a
// failed allocation ends the transfer instead.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
  auto& client = *static_cast<ClientState*>(userdata);
  Transfer& transfer = client.transfer;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.answerBegun = false;
  } else if (line == "\r\n" || line == "\n") {
    try {
      transfer.redirect = redirectOf(client.handle.get());
    } catch (const std::bad_alloc&) {
      transfer.outOfMemory = true;
      return 0;
    }
    if (transfer.redirect && transfer.redirect->kind != Redirect::Kind::follow) return 0;
    long status = 0;
    curl_easy_getinfo(client.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.answerBegun = status >= 200 && !transfer.redirect;
    // Room for the announced body at once, within the limit: a large answer is then neither
    // copied nor spread over fresh memory again each time the buffer would have grown.
    curl_off_t announced = -1;
    curl_easy_getinfo(client.handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (transfer.answerBegun && announced > 0) {
      try {
        transfer.body.reserve(
            static_cast<std::size_t>(std::min<curl_off_t>(announced, client.limits.maxBodyBytes)));
      } catch (const std::bad_alloc&) {
        transfer.outOfMemory = true;
        return 0;
      }
    }
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
  auto& client = *static_cast<ClientState*>(userdata);
  Transfer& transfer = client.transfer;
  const std::size_t length = size * count;
  if (transfer.redirect) return length;  // a followed redirect's body is read and dropped
  const auto room = static_cast<std::size_t>(client.limits.maxBodyBytes) - transfer.body.size();
  try {
    if (length > room) {
      transfer.body.append(data, room);
      transfer.bodyTooLarge = true;
      return 0;  // anything short of `length` makes libcurl stop with a write error
    }
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.outOfMemory = true;
    return 0;
  }
  return length;
}

// Where a TLS context of libcurl's keeps the client state it belongs to (SSL_CTX_set_ex_data).
int contextDataIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Times each TLS handshake from OpenSSL's start of it to its end. A TLS 1.3 session ticket that
// comes after a handshake counts as a short handshake of its own.
void onTlsState(const SSL* ssl, int where, int /*ret*/) noexcept {
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  auto* client = static_cast<ClientState*>(SSL_CTX_get_ex_data(context, contextDataIndex()));
  if (client == nullptr) return;
  Transfer& transfer = client->transfer;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !transfer.handshake) {
    transfer.handshake =
        earliest({.at = Clock::now() + kHandshakeTimeout, .limit = Limit::handshake}, transfer.run);
    // The chain check runs inside the handshake, where no progress callback comes.
    transfer.chainCheck = transfer.handshake;
    client->trustStore->setDeadline(transfer.handshake->at, transfer.run.at);
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) transfer.handshake.reset();
}

// Called by libcurl for each new connection's TLS context, before the handshake. It hands the
// context the run's one trust store, so that the CA files are not read again, and the callback
// that times the handshake.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): libcurl's callback type
CURLcode onTlsContext(CURL* /*handle*/, void* sslContext, void* userdata) noexcept {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  auto& client = *static_cast<ClientState*>(userdata);
  if (!client.trustStore->attach(context)) {
    client.transfer.trustStoreUnreadable = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (SSL_CTX_set_ex_data(context, contextDataIndex(), &client) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(context, onTlsState);
  return CURLE_OK;
}

int onProgress(void* userdata, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) noexcept {
  Transfer& transfer = static_cast<ClientState*>(userdata)->transfer;
  if (!transfer.handshake || !passed(*transfer.handshake, Clock::now())) return 0;
  transfer.expired = transfer.handshake->limit;
  return 1;
}

// The value of an environment variable; unset and empty are alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first of `names` that is set, and its value; the upper-case name comes first, so it wins.
std::pair<const char*, std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string value = environment(name); !value.empty()) return {name, std::move(value)};
  }
  return {*names.begin(), ""};
}

// Checks `proxy` as libcurl will read it (a URL without a scheme means http) and returns its
// user name and password, as written and decoded. libcurl's own complaint quotes the URL whole,
// login included, so a proxy it could not use is refused here by the variable's name alone.
std::vector<std::string> checkProxy(const char* variable, const std::string& proxy) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  const std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  const bool parsed =
      curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  const std::string scheme = parsed ? urlPart(url.get(), CURLUPART_SCHEME) : "";
  const std::string path = parsed ? urlPart(url.get(), CURLUPART_PATH) : "";
  const bool usable =
      parsed && std::ranges::find(kSchemes, scheme) != kSchemes.end() &&
      !urlPart(url.get(), CURLUPART_HOST).empty() && (path.empty() || path == "/") &&
      urlPart(url.get(), CURLUPART_QUERY).empty() && urlPart(url.get(), CURLUPART_FRAGMENT).empty();
  if (!usable) throw Failure(std::string(variable) + ": not a usable proxy URL");
  std::vector<std::string> secrets;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    secrets.push_back(urlPart(url.get(), part));
    secrets.push_back(urlPart(url.get(), part, CURLU_URLDECODE));
  }
  return secrets;
}

// Where the run's CA certificates are: SSL_CERT_FILE in place of libcurl's built-in CA file and
// SSL_CERT_DIR in place of its CA directory, each where it is set.
std::pair<std::string, std::string> trustLocations(CURL* handle) {
  const auto builtIn = [handle](CURLINFO info) {
    char* path = nullptr;  // libcurl's own string, not to be freed
    curl_easy_getinfo(handle, info, &path);
    return std::string(path != nullptr ? path : "");
  };
  std::string file = environment("SSL_CERT_FILE");
  std::string directory = environment("SSL_CERT_DIR");
  return {file.empty() ? builtIn(CURLINFO_CAINFO) : std::move(file),
          directory.empty() ? builtIn(CURLINFO_CAPATH) : std::move(directory)};
}

// The reason a request fails with once the run time limit is reached.
std::string overTimeReason(const RunLimit& run) {
  return "run time limit of " + std::to_string(run.limit().count()) + " seconds reached";
}

// The words for a limit the program met itself (libcurl words the connect and idle limits).
std::string limitReason(const ClientState& state, Limit limit) {
  return limit == Limit::run ? overTimeReason(*state.run) : "TLS handshake timed out";
}

// How a transfer that libcurl did not finish with CURLE_OK ended.
struct Finished {
  CURLcode code;
  std::string_view curlError;  // libcurl's error buffer; "" when it wrote nothing
  bool trustWasUsable;         // whether the trust store was usable when the transfer began
};

// The words for how `finished` failed: the first of the client's own findings that holds (the
// trust store's deadline or file, memory, the body limit, the handshake limit, the run limit),
// else libcurl's text without its line break.
std::string failureReason(const ClientState& state, const Finished& finished) {
  const Transfer& transfer = state.transfer;
  const TrustStore& trust = *state.trustStore;
  if (trust.timedOut()) {
    // The chain check passed the deadline it was given: the handshake's or the run's.
    return limitReason(state, transfer.chainCheck ? transfer.chainCheck->limit : Limit::handshake);
  }
  if (transfer.trustStoreUnreadable || (finished.trustWasUsable && !trust.usable())) {
    return trust.error();
  }
  if (transfer.outOfMemory) return "out of memory for the answer body";
  if (transfer.bodyTooLarge) {
    return "answer body larger than " + std::to_string(state.limits.maxBodyBytes) + " bytes";
  }
  if (transfer.expired) return limitReason(state, *transfer.expired);
  // libcurl was told to stop at the run's deadline, rounded up: when it stopped for time with
  // the deadline passed, the run limit ended the request.
  if (finished.code == CURLE_OPERATION_TIMEDOUT && passed(transfer.run, Clock::now())) {
    return overTimeReason(*state.run);
  }
  if (finished.code == CURLE_OPERATION_TIMEDOUT &&
      finished.curlError.starts_with("Operation too slow")) {
    // libcurl's own words ("Less than 1 bytes/sec transferred") read as if nothing arrived,
    // where header bytes may have come all along: its limit counts body bytes only.
    return "idle limit reached: less than 1 body byte per second for " +
           std::to_string(state.limits.idleTimeoutSeconds) + " seconds";
  }
  std::string reason(!finished.curlError.empty() ? finished.curlError
                                                 : curl_easy_strerror(finished.code));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

// Where a redirect to `location` from `from` goes, resolved as RFC 3986 says and re-encoded
// where it needs it (a space as "%20"), as libcurl resolves the targets it follows itself.
struct Resolved {
  CURLUcode code = CURLUE_OK;  // CURLUE_OK, or why `location` could not be resolved
  std::string url;
};

Resolved resolve(const std::string& from, const std::string& location) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return {.code = CURLUE_OUT_OF_MEMORY, .url = {}};
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                        CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  if (code != CURLUE_OK) return {.code = code, .url = {}};
  std::string target = urlPart(url.get(), CURLUPART_URL);
  if (target.empty()) return {.code = CURLUE_OUT_OF_MEMORY, .url = {}};
  return {.code = CURLUE_OK, .url = std::move(target)};
}

// Clears what a request set on the handle when it ends, however it ends, so that nothing of it
// dangles into the next one.
class RequestOptions {
 public:
  explicit RequestOptions(CURL* handle) : handle_(handle) {}
  ~RequestOptions() {
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  }
  RequestOptions(const RequestOptions&) = delete;
  RequestOptions& operator=(const RequestOptions&) = delete;
  RequestOptions(RequestOptions&&) = delete;
  RequestOptions& operator=(RequestOptions&&) = delete;

 private:
  CURL* handle_;
};

// One request as the caller made it, whichever URL a redirect sends it on to.
struct Request {
  std::string failure;          // how its failures begin: `Get "url": ` or `Post "url": `
  std::string overTime;         // `failure` with the run limit's words
  char* errorBuffer = nullptr;  // libcurl's, CURL_ERROR_SIZE bytes
};

// Sends `request` to `target`, follows no redirect, and returns the answer; a redirect not to be
// followed, and every failure before an answer, is thrown.
Response exchange(ClientState& state, const Request& request, const std::string& target) {
  CURL* handle = state.handle.get();
  Transfer& transfer = state.transfer;
  // What libcurl may do is decided here, from the deadline, before it is called.
  const Deadline run = state.run->deadline();
  const auto timeLeft = left(run, Clock::now());
  if (timeLeft.count() <= 0) throw Failure(request.overTime);

  transfer = Transfer();
  transfer.run = run;
  // A CA file first decoded in this request's handshake and found unusable fails it.
  const bool trustUsable = state.trustStore->usable();
  setOption(handle, CURLOPT_URL, target.c_str());
  // libcurl counts elapsed time in whole milliseconds rounded up, so it may stop up to 1 ms
  // before the timeout it is given: told 1 ms more, it stops at the deadline or after it.
  setOption(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()) + 1);
  const CURLcode code = curl_easy_perform(handle);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  Response response{
      .status = status, .body = std::move(transfer.body), .readError = {}, .headers = {}};
  for (curl_header* field = curl_easy_nextheader(handle, CURLH_HEADER, -1, nullptr);
       field != nullptr; field = curl_easy_nextheader(handle, CURLH_HEADER, -1, field)) {
    response.headers.emplace_back(field->name, field->value);
  }
  if (transfer.redirect && transfer.redirect->kind == Redirect::Kind::turnsPostIntoGet) {
    throw Failure(
        ReportParts{.lead = request.failure + "redirected with status " +
                            std::to_string(transfer.redirect->status) + " to ",
                    .quoted = std::move(transfer.redirect->location),
                    .tail = ""},
        Quoting{.keepsLineBreaks = false, .redirectFrom = std::move(transfer.redirect->from)});
  }
  if (transfer.redirect && transfer.redirect->kind == Redirect::Kind::ambiguous) {
    throw Failure(request.failure + "redirect with status " +
                  std::to_string(transfer.redirect->status) + " has " +
                  std::to_string(transfer.redirect->locations) + " Location headers");
  }
  if (code == CURLE_OK) return response;

  const std::string reason = failureReason(
      state, {.code = code, .curlError = request.errorBuffer, .trustWasUsable = trustUsable});
  if (!transfer.answerBegun) throw Failure(request.failure + reason);
  response.readError = request.failure + reason;
  return response;
}

// Makes one request on the run's handle, following its redirects; a failure is worded with
// `method` and `url`.
Response perform(ClientState& state, const char* method, const std::string& url,
                 curl_slist* headers) {
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  const RequestOptions options(state.handle.get());
  const std::string failure = std::string(method) + " \"" + url + "\": ";
  const Request request{.failure = failure,
                        .overTime = failure + overTimeReason(*state.run),
                        .errorBuffer = errorBuffer.data()};
  state.run->nowDoing(request.overTime);
  setOption(state.handle.get(), CURLOPT_HTTPHEADER, headers);
  setOption(state.handle.get(), CURLOPT_ERRORBUFFER, errorBuffer.data());

  // Followed here, not by libcurl, so that every Location counts (libcurl follows the first that
  // is not blank) and no request changes its method or loses its body on the way.
  std::string target = url;
  for (long followed = 0;; ++followed) {
    Response response = exchange(state, request, target);
    if (!state.transfer.redirect) return response;
    if (followed == kMaxRedirects) {
      throw Failure(request.failure + "Maximum (" + std::to_string(kMaxRedirects) +
                    ") redirects followed");
    }
    Resolved next = resolve(target, state.transfer.redirect->location);
    if (next.code != CURLUE_OK) {
      throw Failure(request.failure +
                    "The redirect target URL could not be parsed: " + curl_url_strerror(next.code));
    }
    target = std::move(next.url);
  }
}

}  // namespace

std::string resolvedRedirect(const std::string& from, const std::string& location) {
  Resolved resolved = resolve(from, location);
  if (resolved.code != CURLUE_OK) return location;
  return std::move(resolved.url);
}

Client::Client(const Limits& limits, const RunLimit& run) {
  state_ = std::make_unique<ClientState>();
  ClientState& state = *state_;
  state.limits = limits;
  state.run = &run;
  state.handle.reset(curl_easy_init());
  if (!state.handle) throw Failure("curl_easy_init failed");
  CURL* handle = state.handle.get();

  setOption(handle, CURLOPT_NOSIGNAL, 1L);
  setOption(handle, CURLOPT_USERAGENT, built_in::kUserAgent);
  // Keys travel in request bodies: never over plain http, not even after a redirect.
  setOption(handle, CURLOPT_PROTOCOLS_STR, "https");
  // The client follows redirects itself (perform), each to a URL it sets, so the protocols
  // above apply to every one.
  setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
  setOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Paths are built segment by segment already; libcurl must not rewrite them.
  setOption(handle, CURLOPT_PATH_AS_IS, 1L);
  // A resolver thread stuck in a lookup that timed out is left behind rather than waited for.
  setOption(handle, CURLOPT_QUICK_EXIT, 1L);

  setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  setOption(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  setOption(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // One trust store for the run, handed to each connection, an HTTPS proxy's included: libcurl
  // would read the whole CA bundle again for every one (its CA cache does not apply with a CA
  // directory, which Debian's libcurl always has). libcurl loads nothing itself: what it loaded
  // would go into the store the callback gave the context.
  const auto [caFile, caDirectory] = trustLocations(handle);
  state.trustStore = std::make_unique<TrustStore>(caFile, caDirectory);
  for (const CURLoption option :
       {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    setOption(handle, option, static_cast<const char*>(nullptr));
  }
  // libcurl would otherwise keep the store of the first connection's context, ours as the
  // callback left it, and put it in place of the one the callback gives a later connection.
  setOption(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  setOption(handle, CURLOPT_SSL_CTX_DATA, &state);
  // Fails unless libcurl uses OpenSSL, whose contexts the callback works on.
  setOption(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);

  // Set explicitly so that the upper-case names win and no other proxy variable applies;
  // an empty proxy turns proxying off.
  const auto [proxyName, proxy] = firstSet({"HTTPS_PROXY", "https_proxy"});
  if (!proxy.empty()) state.secrets = checkProxy(proxyName, proxy);
  const std::string noProxy = firstSet({"NO_PROXY", "no_proxy"}).second;
  setOption(handle, CURLOPT_PROXY, proxy.c_str());
  setOption(handle, CURLOPT_NOPROXY, noProxy.c_str());
  setOption(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  setOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(handle, CURLOPT_LOW_SPEED_TIME, limits.idleTimeoutSeconds);

  setOption(handle, CURLOPT_WRITEDATA, &state);
  setOption(handle, CURLOPT_HEADERDATA, &state);
  setOption(handle, CURLOPT_XFERINFODATA, &state);
  setOption(handle, CURLOPT_HEADERFUNCTION, onHeader);
  setOption(handle, CURLOPT_WRITEFUNCTION, onBody);
  setOption(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  setOption(handle, CURLOPT_NOPROGRESS, 0L);
}

Client::~Client() = default;

Response Client::get(const std::string& url) {
  setOption(state_->handle.get(), CURLOPT_HTTPGET, 1L);
  return perform(*state_, "Get", url, nullptr);
}

Response Client::post(const std::string& url, const PostBody& body) {
  CURL* handle = state_->handle.get();
  const Slist headers(curl_slist_append(nullptr, ("Content-Type: " + body.contentType).c_str()));
  if (!headers) throw std::bad_alloc();
  setOption(handle, CURLOPT_POST, 1L);
  setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.content.size()));
  setOption(handle, CURLOPT_POSTFIELDS, body.content.data());
  return perform(*state_, "Post", url, headers.get());
}

const std::vector<std::string>& Client::secrets() const { return state_->secrets; }

}  // namespace addrsync::https
