#pragma once

#include <string_view>

namespace addrsync {

// Writes one progress line to standard output and flushes it at once, so that every line
// printed before a fatal report is there even when stdout is a pipe or a file. Names in it come
// from the configuration and the provider: what a report escapes is escaped (escapeUnprintable),
// and so are tab, line feed and carriage return, so that it is one line that cannot drive a
// terminal; any other text is written byte for byte.
void printLine(std::string_view line);

// Writes all of `text` to descriptor `fd` with as few write(2) calls as it takes, normally one;
// errors are not examined.
void writeAll(int fd, std::string_view text);

}  // namespace addrsync
