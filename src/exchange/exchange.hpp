#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "https/client.hpp"

// Reading answers, and what a run writes: its progress lines and the one report that a failed run
// makes. Whatever a failure carries may have come from outside (an error page, or a library's
// text quoting a URL), so it is made safe here, in one place.
namespace addrsync {

// The body of `res`, or a Failure: an answer with status 300 or more is reported with its
// status and body (as much as arrived), before a body that broke off part-way is reported.
std::string readBody(https::Response res);

// The longest part of an answer body that a report quotes.
inline constexpr std::size_t kQuotedBytes = 4096;

// The message for `failure`, safe to write to a log. Every spelling of a non-empty entry of
// `secrets` is replaced by "[redacted]", and any user:password@ of a URL is removed. The quoted
// part is cut after kQuotedBytes of its own bytes and ends with " … (N more bytes)", where N
// counts the bytes not shown. Bytes that could forge log lines or drive a terminal are escaped,
// tabs and line breaks too unless the failure keeps them (Quoting::keepsLineBreaks), so that the
// message is one line. The cost grows with what is shown, not with the quoted text.
std::string reportMessage(const Failure& failure, const std::vector<std::string>& secrets);

// How escapeUntrusted treats text from outside.
enum class Escaping {
  // Valid UTF-8 stays, but not the controls; TAB, LF and a CR before LF stay too (the status
  // report).
  keepLineBreaks,
  // The same, but TAB, LF and CR are escaped too, so that the text stays on one line.
  oneLine,
  // Printable ASCII only, with '"' and '\' escaped by a backslash: text set between quotes.
  asciiInQuotes,
};

// `text` with every byte that `escaping` does not keep written as \xNN: C0 controls, DEL, the C1
// controls U+0080 to U+009F (as their two bytes, e.g. \xc2\x9b) and bytes that are not part of
// valid UTF-8.
std::string escapeUntrusted(std::string_view text, Escaping escaping = Escaping::keepLineBreaks);

// The report entry for `message` made at local time `when`:
// "YYYY/MM/DD HH:MM:SS message", with a line break added unless the message ends with one.
std::string formatReport(const std::tm& when, std::string_view message);

// Writes the entry for `message`, stamped now in local time, to standard error in one piece.
void writeReport(std::string_view message);

// Writes one progress line to standard output and flushes it at once, so that every line
// printed before a fatal report is there even when stdout is a pipe or a file. Names in it come
// from the configuration and the provider, so the line is escaped as one line
// (escapeUntrusted's oneLine): it cannot drive a terminal or forge another line.
void printLine(std::string_view line);

}  // namespace addrsync
