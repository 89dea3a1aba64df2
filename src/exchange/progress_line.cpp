#include "exchange/exchange.hpp"

#include <cstdio>
#include <string>

namespace addrsync {

void printLine(std::string_view line) {
  std::string text = escapeUntrusted(line, Escaping::oneLine);
  text += '\n';
  // Write errors are not examined: there is nobody to tell, and a reader that went away must
  // not stop the DNS work half-way.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace addrsync
