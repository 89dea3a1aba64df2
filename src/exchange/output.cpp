#include "exchange/exchange.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/text.hpp"

namespace addrsync {
namespace {

// `line` escaped as a report is, and with the tabs and line breaks a report keeps written as
// \xNN too, so that it stays one line.
std::string asOneLine(std::string_view line) {
  static constexpr std::string_view kBreaks = "\t\n\r";
  std::string text;
  for (std::size_t start = 0;;) {
    const std::size_t at = line.find_first_of(kBreaks, start);
    text += escapeUnprintable(line.substr(start, at - start));
    if (at == std::string_view::npos) return text;
    appendHexByte(text, "\\x", static_cast<unsigned char>(line[at]));
    start = at + 1;
  }
}

}  // namespace

void printLine(std::string_view line) {
  std::string text = asOneLine(line);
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
