#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/credentials.hpp"

namespace addrsync {

// Despite its name the file holds JSON: {"secretapikey": "...", "apikey": "...", "domains": [...]}.
inline constexpr const char* kConfigurationFile = ".env";

// Largest configuration file read; a few hundred domains fit in a small part of it.
inline constexpr std::size_t kMaxConfigurationBytes = std::size_t{1024} * 1024;

struct Configuration {
  Credentials credentials;
  // The "domains" entries in order, up to the first that is not a string, if any: the domains
  // before it are processed first, then the run ends with `domainsFault`.
  std::vector<std::string> domains;
  std::optional<std::string> domainsFault;  // e.g. `.env: "domains" entry 3 must be a string`
};

// The configuration in `bytes`, or a Failure naming what is wrong (never a value).
Configuration parseConfiguration(std::string_view bytes);

}  // namespace addrsync
