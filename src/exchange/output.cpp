#include "exchange/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace addrsync {

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);  // write errors are not examined: there is nobody to tell
}

std::string formatReport(const std::tm& when, std::string_view message) {
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &when);
  std::string entry(stamp, length);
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
  const char* data = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  std::_Exit(1);
}

}  // namespace addrsync
