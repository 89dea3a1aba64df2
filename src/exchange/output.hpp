#pragma once

#include <string_view>

namespace addrsync {

// Writes one progress line to standard output and flushes it at once, so that every line
// printed before a fatal report is there even when stdout is a pipe or a file.
void printLine(std::string_view line);

// Writes all of `text` to descriptor `fd` with as few write(2) calls as it takes, normally one;
// errors are not examined.
void writeAll(int fd, std::string_view text);

}  // namespace addrsync
