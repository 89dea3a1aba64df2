#pragma once

#include <string>

#include "dns_sync/credentials.hpp"
#include "https/client.hpp"

namespace addrsync {

// Brings `domain` up to date: every A record whose content is not `serverIp` is edited to carry
// it. Prints "<domain> is up to date" when nothing needed changing, else "UPDATED <name>" per
// edited record. Returns when the domain is done; any failure is thrown as a Failure.
void syncDns(https::Client& client, const std::string& domain, const Credentials& credentials,
             const std::string& serverIp);

}  // namespace addrsync
