#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace addrsync {

// Despite its name the file holds JSON: {"secretapikey": "...", "apikey": "...", "domains": [...]}.
inline constexpr const char* kConfigurationFile = ".env";

// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept move has an unreachable throw
struct Configuration {
  std::string apiSecret;
  std::string apiKey;
  nlohmann::json domains;  // an array; each entry is checked when its turn comes
};

// The whole file, or a fatal report "open PATH: reason" / "read PATH: reason".
std::string readFile(const std::string& path);

// The configuration in `bytes`, or a fatal report naming what is wrong (never a value).
Configuration parseConfiguration(std::string_view bytes);

// Entry `index` of the "domains" array, or a fatal report when it is not a string.
std::string domainAt(const nlohmann::json& domains, std::size_t index);

}  // namespace addrsync
