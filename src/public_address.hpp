#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "https/client.hpp"

namespace addrsync {

// The address in a public-address `answer`: the answer without surrounding white space, when
// that is a dotted-quad IPv4 address that is reachable on the internet: none of the ranges the
// IANA special-purpose registry marks as not globally reachable, nor multicast or reserved
// (0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.168/16,
// 198.18/15, 198.51.100/24, 203.0.113/24, 224/4, 240/4). Anything else, such as a captive
// portal's page or a router's own private address, gives nothing.
std::optional<std::string> publicIpv4(std::string_view answer);

// At most the first `limit` bytes of `bytes`, between quotes, for a one-line report: printable
// ASCII stays, '"' and '\' are escaped, every other byte is written as \xNN (escapeUntrusted's
// asciiInQuotes).
std::string quotedPrefix(std::string_view bytes, std::size_t limit);

// Asks the public-address service at `url` for this machine's address, or throws a Failure.
std::string lookUpPublicAddress(https::Client& client, const std::string& url);

}  // namespace addrsync
