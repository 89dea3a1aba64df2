/*
 * Reads whole regular files into memory under a size cap, and writes text to a descriptor. Opening
 * and reading are separate steps that readRegularFile joins; its temporary descriptor closes
 * whether the read returns or throws. Failures while opening or reading leave as a Failure with
 * operation, path and reason, while writeAll reports nothing.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/failure.hpp"

namespace addrsync {
namespace {

[[noreturn]] void fileError(const char* operation, const std::string& path, const char* reason) {
  throw Failure(std::string(operation) + " " + path + ": " + reason);
}

}  // namespace

// The descriptors owned here are only ever read from: a failing close loses nothing.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) (void)::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor openRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer, before fstat can
  // refuse it.
  FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));  // NOLINT(*-vararg)
  if (!file.valid()) fileError("open", path, std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fileError("open", path, std::strerror(errno));
  // A directory is reported as reading one always was; anything else that is not a plain file
  // (FIFO, device, socket) could block or never end.
  if (S_ISDIR(status.st_mode)) fileError("read", path, std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) fileError("open", path, "not a regular file");
  return file;
}

std::string readToEnd(const FileDescriptor& file, const std::string& path, std::size_t maxBytes) {
  std::string content;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fileError("read", path, std::strerror(errno));
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
    // Tested after the append, so content may pass the cap by up to one buffer before the throw;
    // exactly maxBytes is accepted.
    if (content.size() > maxBytes) {
      fileError("read", path, ("larger than " + std::to_string(maxBytes) + " bytes").c_str());
    }
  }
  return content;
}

std::string readRegularFile(const std::string& path, std::size_t maxBytes) {
  return readToEnd(openRegularFile(path), path, maxBytes);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    // After a short write only the rest is retried: 3 of 10 bytes taken leaves 7.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace addrsync
