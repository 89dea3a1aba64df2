#include "dns_sync/sync_dns.hpp"

#include "dns_sync/provider_api.hpp"
#include "dns_sync/records.hpp"
#include "exchange/output.hpp"

namespace addrsync {

void syncDns(const std::string& domain, const std::string& apiSecret, const std::string& apiKey,
             const std::string& serverIp) {
  const OutdatedRecords outdatedRecords =
      findOutdatedRecords(retrieveRecords(domain, apiSecret, apiKey), domain, serverIp);
  if (outdatedRecords.empty()) {
    printLine(domain + " is up to date");
    return;
  }
  for (const auto& [recordName, recordId] : outdatedRecords) {
    // The scan has already made sure every stored name lies within the domain.
    const std::string subdomain = subdomainOf(recordName, domain).value();
    editRecord(domain, recordId, subdomain, apiSecret, apiKey, serverIp);
    printLine("UPDATED " + recordName);
  }
}

}  // namespace addrsync
