#include "configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "base/json_tree.hpp"

namespace addrsync {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) (void)::close(fd_);  // only ever read from: a failing close loses nothing
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fileError(const char* operation, const std::string& path, const char* reason) {
  throw Failure(std::string(operation) + " " + path + ": " + reason);
}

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

std::string readFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer does not wait for one.
  const FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));  // NOLINT(*-vararg)
  if (file.get() < 0) fileError("open", path, std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fileError("open", path, std::strerror(errno));
  // A directory is reported as reading one always was; anything else that is not a plain file
  // (FIFO, device, socket) could block or never end.
  if (S_ISDIR(status.st_mode)) fileError("read", path, std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) fileError("open", path, "not a regular file");

  std::string content;
  std::array<char, 8192> buffer{};
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fileError("read", path, std::strerror(errno));
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
    if (content.size() > maxBytes) {
      fileError("read", path, ("larger than " + std::to_string(maxBytes) + " bytes").c_str());
    }
  }
  return content;
}

Configuration parseConfiguration(std::string_view bytes) {
  const nlohmann::json object = parseJsonObject(bytes);
  Configuration configuration;
  configuration.credentials.apiSecret = stringMember(object, "secretapikey");
  configuration.credentials.apiKey = stringMember(object, "apikey");
  const auto domains = object.find("domains");
  if (domains == object.end() || !domains->is_array()) badMember("\"domains\" must be an array");
  for (const nlohmann::json& entry : *domains) {
    if (!entry.is_string()) {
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
