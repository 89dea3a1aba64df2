/*
 * Turns the bytes of the JSON configuration into a Configuration. A missing or wrongly typed key,
 * or a "domains" that is not an array, throws through badMember, whose text names the member and
 * not its value. A bad entry inside "domains" does not throw: it is recorded beside the entries
 * already read, so the caller still gets those.
 */
#include "configuration.hpp"

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "base/json_tree.hpp"

namespace addrsync {
namespace {

[[noreturn]] void badMember(std::string_view what) {
  throw Failure(std::string(kConfigurationFile) + ": " + std::string(what));
}

std::string stringMember(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) {
    badMember("\"" + std::string(name) + "\" must be a string");
  }
  return member->get<std::string>();
}

}  // namespace

Configuration parseConfiguration(std::string_view bytes) {
  const nlohmann::json object = parseJsonObject(bytes);
  Configuration configuration;
  configuration.credentials.apiSecret = stringMember(object, "secretapikey");
  configuration.credentials.apiKey = stringMember(object, "apikey");
  const auto domains = object.find("domains");
  if (domains == object.end() || !domains->is_array()) badMember("\"domains\" must be an array");
  for (const nlohmann::json& entry : *domains) {
    if (!entry.is_string()) {
      // The entries stored so far give the position, counted from 1: after two good domains the
      // bad one is entry 3.
      configuration.domainsFault = std::string(kConfigurationFile) + ": \"domains\" entry " +
                                   std::to_string(configuration.domains.size() + 1) +
                                   " must be a string";
      break;
    }
    configuration.domains.push_back(entry.get<std::string>());
  }
  return configuration;
}

}  // namespace addrsync
