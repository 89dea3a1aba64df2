#include "exchange/exchange.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/file.hpp"
#include "base/text.hpp"
#include "exchange/redaction.hpp"

namespace addrsync {
namespace {

// Where the shown part of a quoted text ends: after at most kQuotedBytes, on a whole UTF-8
// character where it is one.
std::size_t cutPoint(std::string_view text) {
  if (text.size() <= kQuotedBytes) return text.size();
  std::size_t end = 0;
  while (end < kQuotedBytes) {
    const std::size_t length = std::max<std::size_t>(utf8SequenceLength(text, end), 1);
    if (end + length > kQuotedBytes) break;
    end += length;
  }
  return end;
}

}  // namespace

std::string reportMessage(const Failure& failure, const std::vector<std::string>& secrets) {
  const SecretList list = secretList(secrets);
  const auto whole = [&list](std::string_view text) {
    return redactedPart(text, text.size(), list).text;
  };
  std::string_view quoted = failure.quoted();
  // A redirect target is redacted as received, then resolved, which may spell it anew
  // (re-encoded), and redacted again below.
  std::string resolved;
  if (!failure.quoting().redirectFrom.empty()) {
    resolved = https::resolvedRedirect(failure.quoting().redirectFrom, whole(quoted));
    quoted = resolved;
  }
  Shown shown = redactedPart(quoted, cutPoint(quoted), list);
  if (shown.end < quoted.size()) {
    shown.text += " \u2026 (" + std::to_string(quoted.size() - shown.end) + " more bytes)";
  }
  // Escaped after redaction, so that a secret is matched in the spelling it came in.
  return escapeUntrusted(
      whole(failure.lead()) + shown.text + whole(failure.tail()),
      failure.quoting().keepsLineBreaks ? Escaping::keepLineBreaks : Escaping::oneLine);
}

std::string formatReport(const std::tm& when, std::string_view message) {
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &when);
  std::string entry(stamp.data(), length);
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

void writeReport(std::string_view message) {
  tzset();  // localtime_r need not read TZ by itself
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  writeAll(STDERR_FILENO, formatReport(local, message));
}

}  // namespace addrsync
