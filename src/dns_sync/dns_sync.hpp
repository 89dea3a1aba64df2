#pragma once

#include <string>

#include "base/credentials.hpp"
#include "dns_sync/pacer.hpp"
#include "https/client.hpp"

// One domain's A records brought to the public address through the provider's JSON API v3.
namespace addrsync {

// The way to the provider: the run's client, and the pacer of the run's key, which every
// provider request waits for.
struct Provider {
  https::Client& client;
  Pacer& pacer;
};

// Brings `domain` up to date: every A record whose content is not `serverIp` is edited to carry
// it. Prints "<domain> is up to date" when nothing needed changing, else "UPDATED <name>" per
// edited record. Returns when the domain is done; any failure is thrown as a Failure.
void syncDns(const Provider& provider, const std::string& domain, const Credentials& credentials,
             const std::string& serverIp);

}  // namespace addrsync
