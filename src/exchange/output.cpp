#include "exchange/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace addrsync {

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Write errors are not examined: there is nobody to tell, and a reader that went away must
  // not stop the DNS work half-way.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace addrsync
