#include "dns_sync/sync_dns.hpp"

#include "dns_sync/provider_api.hpp"
#include "exchange/output.hpp"

namespace addrsync {

void syncDns(https::Client& client, const std::string& domain, const Credentials& credentials,
             const std::string& serverIp) {
  const OutdatedRecords outdatedRecords = retrieveRecords(client, credentials, domain, serverIp);
  if (outdatedRecords.empty()) {
    printLine(domain + " is up to date");
    return;
  }
  for (const auto& [recordName, record] : outdatedRecords) {
    editRecord(client, credentials, domain, record, serverIp);
    printLine("UPDATED " + recordName);
  }
}

}  // namespace addrsync
