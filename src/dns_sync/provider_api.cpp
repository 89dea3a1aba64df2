#include "dns_sync/provider_api.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/built_in.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "dns_sync/edit_scan.hpp"
#include "dns_sync/record_scan.hpp"
#include "exchange/exchange.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kEndpoint = built_in::kProviderEndpoint;

bool mayStandInSegment(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

std::string postJson(https::Client& client, const std::string& url, const BodyMap& bodyMap) {
  return readBody(
      client.post(url, {.contentType = "application/json", .content = createBody(bodyMap)}));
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

std::string pathSegment(std::string_view text) {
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

OutdatedRecords retrieveRecords(https::Client& client, const Credentials& credentials,
                                const std::string& domain, const std::string& serverIp) {
  const std::string url =
      std::string(kEndpoint) + "/api/json/v3/dns/retrieve/" + pathSegment(domain);
  const std::string answer = postJson(
      client, url, {{"secretapikey", credentials.apiSecret}, {"apikey", credentials.apiKey}});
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

void editRecord(https::Client& client, const Credentials& credentials, const std::string& domain,
                const OutdatedRecord& record, const std::string& serverIp) {
  const std::string url = std::string(kEndpoint) + "/api/json/v3/dns/edit/" + pathSegment(domain) +
                          "/" + pathSegment(record.id);
  const BodyMap bodyMap = {{"type", "A"},
                           {"ttl", "600"},
                           {"secretapikey", credentials.apiSecret},
                           {"apikey", credentials.apiKey},
                           {"content", serverIp},
                           {"name", record.subdomain}};
  https::Response response =
      client.post(url, {.contentType = "application/json", .content = createBody(bodyMap)});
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
