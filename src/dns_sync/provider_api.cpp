#include "dns_sync/provider_api.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/built_in.hpp"
#include "base/deadline.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "dns_sync/edit_scan.hpp"
#include "dns_sync/record_scan.hpp"
#include "exchange/exchange.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kEndpoint = built_in::kProviderEndpoint;

// "/", "?", "#" and "%" are not in the set, so text cannot open a new segment, start a query or
// fragment, or pass for an escape already made.
bool mayStandInSegment(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// A provider request, in its turn, sent again while its front refuses it and the back-off
// allows.
https::Response postPaced(const Provider& provider, const std::string& url,
                          const BodyMap& bodyMap) {
  const https::PostBody body{.contentType = "application/json", .content = createBody(bodyMap)};
  for (std::size_t refusals = 1;; ++refusals) {
    provider.pacer.waitTurn();
    https::Response response = provider.client.post(url, body);
    const Clock::time_point answered = Clock::now();
    if (!frontRefused(response) || !provider.pacer.refusedAt(answered, refusals)) {
      provider.pacer.answeredAt(answered);
      return response;
    }
  }
}

// A refusal ends the run with the provider's own words, e.g.
// "edit example.com record 7: the provider answered ERROR: Invalid API key.", on one line.
void checkStatus(const std::string& operation, const std::optional<std::string>& status,
                 const std::optional<std::string>& message) {
  if (!status || *status == "SUCCESS") return;
  throw Failure(ReportParts{.lead = operation + ": the provider answered ",
                            .quoted = *status + (message ? ": " + *message : ""),
                            .tail = ""});
}

}  // namespace

bool frontRefused(const https::Response& response) {
  const auto waf = [](const auto& field) {
    return equalsIgnoringAsciiCase(field.first, "x-amzn-waf-action");
  };
  const bool refusal = response.status == 503 || response.status == 429 ||
                       (response.status == 202 && std::ranges::any_of(response.headers, waf));
  return refusal && !scanEditAnswer(response.body).status;
}

std::string pathSegment(std::string_view text) {
  // Only a text that is a dot segment as a whole has its dots encoded: ".." becomes "%2E%2E",
  // while "a.b" keeps its dot.
  const bool dotSegment = text == "." || text == "..";
  std::string segment;
  for (const char c : text) {
    if (mayStandInSegment(c) && !dotSegment) {
      segment += c;
    } else {
      appendHexByte(segment, "%", static_cast<unsigned char>(c), HexDigits::upper);
    }
  }
  return segment;
}

OutdatedRecords retrieveRecords(const Provider& provider, const Credentials& credentials,
                                const std::string& domain, const std::string& serverIp) {
  const std::string url =
      std::string(kEndpoint) + "/api/json/v3/dns/retrieve/" + pathSegment(domain);
  const std::string answer = readBody(postPaced(
      provider, url, {{"secretapikey", credentials.apiSecret}, {"apikey", credentials.apiKey}}));
  const std::string operation = "retrieve " + domain;
  RetrieveAnswer scanned;
  try {
    scanned = scanRetrieveAnswer(answer, {.domain = domain, .serverIp = serverIp});
  } catch (const Failure& failure) {
    throw Failure(operation + ": " + failure.lead());
  }
  checkStatus(operation, scanned.status, scanned.message);
  if (scanned.fault) throw Failure(operation + ": " + *scanned.fault);
  return std::move(scanned.outdated);
}

void editRecord(const Provider& provider, const Credentials& credentials, const std::string& domain,
                const OutdatedRecord& record, const std::string& serverIp) {
  const std::string url = std::string(kEndpoint) + "/api/json/v3/dns/edit/" + pathSegment(domain) +
                          "/" + pathSegment(record.id);
  const BodyMap bodyMap = {{"type", "A"},
                           {"ttl", "600"},
                           {"secretapikey", credentials.apiSecret},
                           {"apikey", credentials.apiKey},
                           {"content", serverIp},
                           {"name", record.subdomain}};
  https::Response response = postPaced(provider, url, bodyMap);
  const long httpStatus = response.status;
  std::string answer = readBody(std::move(response));
  // The answer is read for its status; its message matters only for the provider's refusal.
  const EditAnswer scanned = scanEditAnswer(answer);
  const std::string operation = "edit " + domain + " record " + record.id;
  checkStatus(operation, scanned.status, scanned.message);
  // Only the provider's "SUCCESS" confirms the edit: a challenge page or a proxy's answer with a
  // status below 300 may stand in for the API's, and the record is then unchanged.
  if (!scanned.status) {
    throw Failure(ReportParts{.lead = operation +
                                      ": the provider did not confirm the edit (HTTP status " +
                                      std::to_string(httpStatus) + "): \"",
                              .quoted = std::move(answer),
                              .tail = "\""});
  }
}

}  // namespace addrsync
