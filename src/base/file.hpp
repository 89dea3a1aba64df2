#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Files and descriptors: one owner of a descriptor, a whole regular file read without blocking,
// and a text written whole.
namespace addrsync {

// Owns an open file descriptor, closed when the owner goes; -1 when it owns none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The regular file at `path`, opened for reading, or a Failure "open PATH: reason" ("read PATH:
// Is a directory" for a directory). The open does not block, so a FIFO with no writer or a device
// is refused without waiting on it.
FileDescriptor openRegularFile(const std::string& path);

// The rest of `file`, or a Failure "read PATH: reason", also when it holds more than `maxBytes`.
std::string readToEnd(const FileDescriptor& file, const std::string& path, std::size_t maxBytes);

// The whole of the regular file at `path`, at most `maxBytes` long: the two above.
std::string readRegularFile(const std::string& path, std::size_t maxBytes);

// Writes all of `text` to descriptor `fd` with as few write(2) calls as it takes, normally one,
// going on after a short or interrupted write; other errors are not examined. Safe in a signal
// handler: it calls write(2) alone.
void writeAll(int fd, std::string_view text);

}  // namespace addrsync
