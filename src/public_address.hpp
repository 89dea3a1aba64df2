#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace addrsync {

// The address in a public-address `answer`: the answer without surrounding white space, when
// that is a dotted-quad IPv4 address a host can have on the internet (not in 0/8, 127/8,
// 169.254/16, 224/4 or 240/4). Anything else, such as a captive portal's page, gives nothing.
std::optional<std::string> publicIpv4(std::string_view answer);

// At most the first `limit` bytes of `bytes`, quoted for a one-line report: printable ASCII
// stays, '"' and '\' are escaped, every other byte is written as \xNN.
std::string quotedPrefix(std::string_view bytes, std::size_t limit);

// Asks the public-address service at `url` for this machine's address, or makes a fatal report.
std::string lookUpPublicAddress(const std::string& url);

}  // namespace addrsync
