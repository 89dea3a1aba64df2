#include "dns_sync/provider_api.hpp"

#include "dns_sync/create_body.hpp"
#include "dns_sync/records.hpp"
#include "exchange/read_body.hpp"
#include "https/https_client.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kEndpoint = ADDRSYNC_PROVIDER_ENDPOINT;

bool mayStandInSegment(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

std::string postJson(const std::string& url, const BodyMap& bodyMap) {
  return readBody(https::post(url, "application/json", createBody(bodyMap)));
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

nlohmann::json retrieveRecords(const std::string& domain, const std::string& apiSecret,
                               const std::string& apiKey) {
  const std::string url =
      std::string(kEndpoint) + "/api/json/v3/dns/retrieve/" + pathSegment(domain);
  return parseJsonObject(postJson(url, {{"secretapikey", apiSecret}, {"apikey", apiKey}}),
                         kScannedRecordParts);
}

void editRecord(const std::string& domain, const std::string& recordId,
                const std::string& subdomain, const std::string& apiSecret,
                const std::string& apiKey, const std::string& serverIp) {
  const std::string url = std::string(kEndpoint) + "/api/json/v3/dns/edit/" + pathSegment(domain) +
                          "/" + pathSegment(recordId);
  // The answer says nothing the run needs beyond its status.
  (void)postJson(url, {{"type", "A"},
                       {"ttl", "600"},
                       {"secretapikey", apiSecret},
                       {"apikey", apiKey},
                       {"content", serverIp},
                       {"name", subdomain}});
}

}  // namespace addrsync
