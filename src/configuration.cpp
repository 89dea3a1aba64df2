#include "configuration.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "exchange/output.hpp"
#include "exchange/read_body.hpp"

namespace addrsync {
namespace {

struct FileCloser {
  // Only ever read from, so a failing close loses nothing.
  void operator()(std::FILE* file) const noexcept {
    (void)std::fclose(file);  // NOLINT(cppcoreguidelines-owning-memory): this deleter is the owner
  }
};

[[noreturn]] void fileError(const char* operation, const std::string& path) {
  fatal(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

[[noreturn]] void badMember(std::string_view what) {
  fatal(std::string(kConfigurationFile) + ": " + std::string(what));
}

std::string stringMember(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) {
    badMember("\"" + std::string(name) + "\" must be a string");
  }
  return member->get<std::string>();
}

}  // namespace

std::string readFile(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) fileError("open", path);
  std::string content;
  std::array<char, 8192> buffer{};
  while (true) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
    content.append(buffer.data(), count);
    if (count < buffer.size()) break;
  }
  if (std::ferror(file.get()) != 0) fileError("read", path);
  return content;
}

Configuration parseConfiguration(std::string_view bytes) {
  const nlohmann::json object = parseJsonObject(bytes);
  Configuration configuration;
  configuration.apiSecret = stringMember(object, "secretapikey");
  configuration.apiKey = stringMember(object, "apikey");
  const auto domains = object.find("domains");
  if (domains == object.end() || !domains->is_array()) badMember("\"domains\" must be an array");
  configuration.domains = *domains;
  return configuration;
}

std::string domainAt(const nlohmann::json& domains, std::size_t index) {
  const nlohmann::json& entry = domains.at(index);
  if (!entry.is_string()) {
    badMember("\"domains\" entry " + std::to_string(index + 1) + " must be a string");
  }
  return entry.get<std::string>();
}

}  // namespace addrsync
