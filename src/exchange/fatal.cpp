// `fatal` lives alone in this file so that a build can supply its own, e.g. the fuzz targets,
// which must not end the process.

#include "exchange/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace addrsync {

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
