#include "exchange/output.hpp"

#include <cstdio>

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

}  // namespace addrsync
