#include "dns_sync/provider_api.hpp"

#include <optional>

#include "config.hpp"
#include "dns_sync/create_body.hpp"
#include "dns_sync/edit_scan.hpp"
#include "exchange/read_body.hpp"
#include "failure.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kEndpoint = config::kProviderEndpoint;

bool mayStandInSegment(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

std::string postJson(https::Client& client, const std::string& url, const BodyMap& bodyMap) {
  return readBody(
      client.post(url, {.contentType = "application/json", .content = createBody(bodyMap)}));
}

// A refusal ends the run with the provider's own words, e.g.
// "edit example.com record 7: the provider answered ERROR: Invalid API key."
void checkStatus(const std::string& operation, const std::optional<std::string>& status,
                 const std::optional<std::string>& message) {
  if (!status || *status == "SUCCESS") return;
  throw Failure(ReportParts{.lead = operation + ": the provider answered ",
                            .quoted = *status + (message ? ": " + *message : ""),
                            .tail = ""});
}

}  // namespace

std::string pathSegment(std::string_view text) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  const bool dotSegment = text == "." || text == "..";
  std::string segment;
  for (const char c : text) {
    if (mayStandInSegment(c) && !dotSegment) {
      segment += c;
    } else {
      const unsigned byte = static_cast<unsigned char>(c);
      segment += '%';
      segment += hex[byte >> 4];
      segment += hex[byte & 0xF];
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
  const std::string answer = postJson(client, url,
                                      {{"type", "A"},
                                       {"ttl", "600"},
                                       {"secretapikey", credentials.apiSecret},
                                       {"apikey", credentials.apiKey},
                                       {"content", serverIp},
                                       {"name", record.subdomain}});
  // Beyond its status, the answer only matters when it is the provider's refusal.
  const EditAnswer scanned = scanEditAnswer(answer);
  checkStatus("edit " + domain + " record " + record.id, scanned.status, scanned.message);
}

}  // namespace addrsync
