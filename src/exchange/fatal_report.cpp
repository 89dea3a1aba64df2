#include "exchange/fatal_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "exchange/output.hpp"
#include "utf8.hpp"

namespace addrsync {
namespace {

// One pass, longest secret first where several match, so that no mark is itself redacted.
std::string redacted(std::string_view text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[redacted]";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t longest = 0;
    for (const std::string& secret : secrets) {
      if (secret.size() > longest && text.substr(i).starts_with(secret)) longest = secret.size();
    }
    if (longest > 0) {
      out += kMark;
      i += longest;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Library texts quote URLs whole, a proxy's login included: "scheme://user:password@host".
std::string withoutUserInfo(std::string text) {
  static constexpr std::string_view kEndsAuthority = "/?#'\" \t\r\n";
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(text.find_first_of(kEndsAuthority, start), text.size());
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  }
  return text;
}

// At most kQuotedBytes of `text`, ending on a whole UTF-8 character where it is one, and how
// much was left out.
std::string cut(const std::string& text) {
  if (text.size() <= kQuotedBytes) return text;
  std::size_t end = 0;
  while (end < kQuotedBytes) {
    const std::size_t length = std::max<std::size_t>(utf8SequenceLength(text, end), 1);
    if (end + length > kQuotedBytes) break;
    end += length;
  }
  return text.substr(0, end) + " \u2026 (" + std::to_string(text.size() - end) + " more bytes)";
}

}  // namespace

std::string escapeUnprintable(std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    const bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool printable =
        length > 1 ||
        (length == 1 && (byte >= 0x20 || byte == '\t' || byte == '\n' || crlf) && byte != 0x7F);
    if (printable) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
    ++i;
  }
  return out;
}

std::string reportMessage(const Failure& failure, const std::vector<std::string>& secrets) {
  const auto clean = [&secrets](std::string text) {
    return redacted(withoutUserInfo(std::move(text)), secrets);
  };
  return escapeUnprintable(clean(failure.lead()) + cut(clean(failure.quoted())) +
                           clean(failure.tail()));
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
