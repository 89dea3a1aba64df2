// addrsync: points the A records of the configured domains at this machine's public IPv4
// address. One run is one pass; scheduling it is left to cron or a systemd timer.

#include <cstddef>
#include <string>

#include "configuration.hpp"
#include "dns_sync/sync_dns.hpp"
#include "exchange/output.hpp"
#include "https/https_client.hpp"
#include "public_address.hpp"

int main() {
  using namespace addrsync;
  https::start({.maxBodyBytes = ADDRSYNC_MAX_BODY_BYTES,
                .idleTimeoutSeconds = ADDRSYNC_IDLE_TIMEOUT_SECONDS});

  const Configuration configuration = parseConfiguration(readFile(kConfigurationFile));

  const std::string ip = lookUpPublicAddress(ADDRSYNC_ADDRESS_URL);
  printLine("SERVER IP: " + ip);

  for (std::size_t index = 0; index < configuration.domains.size(); ++index) {
    const std::string domain = domainAt(configuration.domains, index);
    printLine("checking " + domain);
    syncDns(domain, configuration.apiSecret, configuration.apiKey, ip);
  }
  return 0;
}
