#pragma once

#include <string>

namespace addrsync {

// Brings `domain` up to date: every A record whose content is not `serverIp` is edited to carry
// it. Prints "<domain> is up to date" when nothing needed changing, else "UPDATED <name>" per
// edited record. Returns when the domain is done; any failure ends the run.
void syncDns(const std::string& domain, const std::string& apiSecret, const std::string& apiKey,
             const std::string& serverIp);

}  // namespace addrsync
