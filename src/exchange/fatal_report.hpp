#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

// The one report a failed run makes. Whatever a failure carries may have come from outside (an
// error page, a library's text quoting a URL), so it is made safe here, in one place.
namespace addrsync {

// Longest part of an answer body a report quotes.
inline constexpr std::size_t kQuotedBytes = 4096;

// The message for `failure`: every spelling of a non-empty entry of `secrets` replaced by
// "[redacted]", any user:password@ of a URL removed, the quoted part cut after kQuotedBytes of its
// own bytes with " … (N more bytes)", N counting the bytes not shown, and bytes that could forge
// log lines or drive a terminal escaped. Its cost grows with what it shows, not with the quoted
// text.
std::string reportMessage(const Failure& failure, const std::vector<std::string>& secrets);

// `text` with every byte that is not printable written as \xNN: C0 controls other than TAB and
// LF, a CR not followed by LF, DEL, the C1 controls U+0080 to U+009F (as their two bytes, e.g.
// \xc2\x9b), and bytes that are not part of valid UTF-8.
std::string escapeUnprintable(std::string_view text);

// The report entry for `message` made at local time `when`:
// "YYYY/MM/DD HH:MM:SS message", with a line break added unless the message ends with one.
std::string formatReport(const std::tm& when, std::string_view message);

// Writes the entry for `message`, stamped now in local time, to standard error in one piece.
void writeReport(std::string_view message);

}  // namespace addrsync
