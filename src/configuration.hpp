#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dns_sync/credentials.hpp"

namespace addrsync {

// Despite its name the file holds JSON: {"secretapikey": "...", "apikey": "...", "domains": [...]}.
inline constexpr const char* kConfigurationFile = ".env";

// Largest configuration file read; a few hundred domains fit in a small part of it.
inline constexpr std::size_t kMaxConfigurationBytes = std::size_t{1024} * 1024;

// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept move has an unreachable throw
struct Configuration {
  Credentials credentials;
  nlohmann::json domains;  // an array; each entry is checked when its turn comes
};

// The whole of the regular file at `path`, at most `maxBytes` long, or a Failure
// "open PATH: reason" / "read PATH: reason". Anything else there, such as a FIFO with no writer
// or a device, is refused without waiting on it.
std::string readFile(const std::string& path, std::size_t maxBytes);

// The configuration in `bytes`, or a Failure naming what is wrong (never a value).
Configuration parseConfiguration(std::string_view bytes);

// Entry `index` of the "domains" array, or a Failure when it is not a string.
std::string domainAt(const nlohmann::json& domains, std::size_t index);

}  // namespace addrsync
