#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace addrsync {

// Writes one progress line to standard output and flushes it at once, so that every line
// printed before a fatal report is there even when stdout is a pipe or a file.
void printLine(std::string_view line);

// The fatal report entry for `message` made at local time `when`:
// "YYYY/MM/DD HH:MM:SS message", with a line break added unless the message ends with one.
std::string formatReport(const std::tm& when, std::string_view message);

// Ends the run: writes the report for `message`, stamped now in local time, to standard error in
// one piece and exits with status 1. Open connections and unread answers are abandoned.
[[noreturn]] void fatal(std::string_view message);

}  // namespace addrsync
