#include "dns_sync/dns_sync.hpp"

#include <string>

#include "dns_sync/provider_api.hpp"
#include "exchange/exchange.hpp"

namespace addrsync {

void syncDns(const Provider& provider, const std::string& domain, const Credentials& credentials,
             const std::string& serverIp) {
  const OutdatedRecords outdatedRecords = retrieveRecords(provider, credentials, domain, serverIp);
  if (outdatedRecords.empty()) {
    printLine(domain + " is up to date");
    return;
  }
  for (const auto& [recordName, record] : outdatedRecords) {
    editRecord(provider, credentials, domain, record, serverIp);
    printLine("UPDATED " + recordName);
  }
}

}  // namespace addrsync
