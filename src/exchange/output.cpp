#include "exchange/output.hpp"

#include <array>
#include <cstdio>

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

}  // namespace addrsync
