#include "exchange/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace addrsync {

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Write errors are not examined: there is nobody to tell.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

std::string formatReport(const std::tm& when, std::string_view message) {
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &when);
  std::string entry(stamp.data(), length);
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

[[noreturn]] void fatal(std::string_view message) {
  tzset();  // localtime_r need not read TZ by itself
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string entry = formatReport(local, message);

  // One write(2) carries the whole entry; the loop only resumes after a signal or a short write.
  std::string_view left = entry;
  while (!left.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  std::_Exit(1);
}

}  // namespace addrsync
