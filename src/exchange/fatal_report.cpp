#include "exchange/exchange.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.hpp"
#include "exchange/secret_spelling.hpp"

namespace addrsync {
namespace {

constexpr std::string_view kMark = "[redacted]";

struct SecretList {
  std::vector<SecretCharacters> secrets;
  // How far past the cut a spelling of a secret that starts before it may reach.
  std::size_t lookahead = 0;
};

SecretList prepared(const std::vector<std::string>& secrets) {
  SecretList list;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    list.secrets.push_back(charactersOf(secret));
    list.lookahead = std::max(list.lookahead, longestSpelling(secret));
  }
  return list;
}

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

// The bytes of `region` that are not the user info of a URL ("scheme://user:password@host", as
// library texts quote proxy URLs), each with its offset in `region`.
struct Kept {
  std::string bytes;
  std::vector<std::size_t> offsets;
};

// One character of `text` at byte `at` as a JSON string may spell it: the byte itself, a short
// escape or a \uXXXX escape; a URL quoted in a JSON answer may have its "/" written "\/".
struct Spelled {
  char32_t character;
  std::size_t length;
};

Spelled spelledAt(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first != '\\' || at + 1 >= text.size()) return {static_cast<unsigned char>(first), 1};
  static constexpr std::string_view kShort = "\"\\/bfnrt";
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t index = kShort.find(text[at + 1]); index != std::string_view::npos) {
    return {static_cast<unsigned char>(kMeant[index]), 2};
  }
  if (text[at + 1] != 'u' || at + 6 > text.size()) return {'\\', 1};
  char32_t value = 0;
  for (const char digit : text.substr(at + 2, 4)) {
    const auto lower = static_cast<char>(digit | 0x20);
    if (digit >= '0' && digit <= '9') {
      value = value * 16 + static_cast<char32_t>(digit - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      value = value * 16 + static_cast<char32_t>(lower - 'a' + 10);
    } else {
      return {'\\', 1};
    }
  }
  return {value, 6};
}

// Where the authority after a "://" at byte `at` of `text` begins, in any JSON spelling of those
// three characters; npos when none is there.
std::size_t authorityAfter(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (const char32_t expected : {U':', U'/', U'/'}) {
    if (i >= text.size()) return std::string_view::npos;
    const Spelled c = spelledAt(text, i);
    if (c.character != expected) return std::string_view::npos;
    i += c.length;
  }
  return i;
}

// `region` is the start of a longer text when `whole` is false: an authority that begins before
// `cut` and is still open at the region's end may be a login whose "@" lies further on, so it is
// left out as if it were one.
Kept withoutUserInfo(std::string_view region, std::size_t cut, bool whole) {
  static constexpr std::u32string_view kEndsAuthority = U"/?#'\" \t\r\n";
  std::vector<std::pair<std::size_t, std::size_t>> logins;  // [begin, end) of each
  for (std::size_t scheme = 0; scheme < region.size(); ++scheme) {
    if (region[scheme] != ':' && region[scheme] != '\\') continue;
    const std::size_t start = authorityAfter(region, scheme);
    if (start == std::string_view::npos) continue;
    std::size_t end = start;
    std::optional<std::size_t> afterAt;  // just past the last "@" of the authority
    while (end < region.size()) {
      const Spelled c = spelledAt(region, end);
      if (kEndsAuthority.find(c.character) != std::u32string_view::npos) break;
      end += c.length;
      if (c.character == '@') afterAt = end;
    }
    if (afterAt) {
      logins.emplace_back(start, *afterAt);
    } else if (!whole && end == region.size() && start < cut) {
      logins.emplace_back(start, end);
    }
    // The next "://" can only come after this one's slashes.
    scheme = start - 1;
  }
  Kept kept;
  kept.bytes.reserve(region.size());
  kept.offsets.reserve(region.size());
  auto login = logins.begin();
  for (std::size_t i = 0; i < region.size();) {
    if (login != logins.end() && i == login->first) {
      i = login->second;
      ++login;
      continue;
    }
    kept.bytes += region[i];
    kept.offsets.push_back(i);
    ++i;
  }
  return kept;
}

// What a report shows of `text`: the bytes before `cut`, less URL logins, with every spelling of
// a secret as the mark, in one pass, so that no mark is itself redacted; secrets that overlap
// share one mark. A secret that starts before the cut is replaced whole. Only the bytes that can
// be shown are looked at, so the cost does not grow with the text.
struct Shown {
  std::string text;
  std::size_t end;  // bytes of `text` the shown part stands for
};

Shown shownPart(std::string_view text, std::size_t cut, const SecretList& list) {
  const std::size_t regionEnd = std::min(text.size(), cut + list.lookahead);
  const Kept kept = withoutUserInfo(text.substr(0, regionEnd), cut, regionEnd == text.size());
  Shown shown{.text = {}, .end = cut};
  shown.text.reserve(cut);
  const auto matchEnd = [&kept, &list](std::size_t at) {
    std::size_t end = at;
    for (const SecretCharacters& secret : list.secrets) {
      end = std::max(end, at + spelledLength(kept.bytes, at, secret));
    }
    return end;
  };
  for (std::size_t i = 0; i < kept.bytes.size() && kept.offsets[i] < cut;) {
    std::size_t end = matchEnd(i);
    if (end == i) {
      shown.text += kept.bytes[i++];
      continue;
    }
    // A secret that overlaps this one goes under the same mark.
    for (std::size_t j = i + 1; j < end; ++j) end = std::max(end, matchEnd(j));
    shown.text += kMark;
    shown.end = std::max(shown.end, kept.offsets[end - 1] + 1);
    i = end;
  }
  return shown;
}

// `text` with its tabs and line breaks written as \xNN, as a progress line has them.
std::string withBreaksEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      appendHexByte(out, "\\x", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string readBody(https::Response res) {
  // The body has already been read to its end (or to the failure) by the client; nothing is left
  // open, so there is nothing to close here.
  if (res.status >= 300) {
    throw Failure(ReportParts{
        .lead = "Response failed with status code: " + std::to_string(res.status) + " and\nbody: ",
        .quoted = std::move(res.body),
        .tail = "\n"});
  }
  if (res.readError) throw Failure(*res.readError);
  return std::move(res.body);
}

std::string escapeUnprintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    const bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    // U+0080 to U+009F are controls too: some terminals take U+009B for ESC [.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    const bool printable =
        (length > 1 && !c1) ||
        (length == 1 && (byte >= 0x20 || byte == '\t' || byte == '\n' || crlf) && byte != 0x7F);
    if (printable) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    appendHexByte(out, "\\x", byte);
    ++i;
  }
  return out;
}

std::string reportMessage(const Failure& failure, const std::vector<std::string>& secrets) {
  const SecretList list = prepared(secrets);
  const auto whole = [&list](std::string_view text) {
    return shownPart(text, text.size(), list).text;
  };
  std::string_view quoted = failure.quoted();
  // A redirect target is redacted as received, then resolved, which may spell it anew
  // (re-encoded), and redacted again below.
  std::string resolved;
  if (!failure.quoting().redirectFrom.empty()) {
    resolved = https::resolvedRedirect(failure.quoting().redirectFrom, whole(quoted));
    quoted = resolved;
  }
  Shown shown = shownPart(quoted, cutPoint(quoted), list);
  if (failure.quoting().oneLine) shown.text = withBreaksEscaped(shown.text);
  if (shown.end < quoted.size()) {
    shown.text += " \u2026 (" + std::to_string(quoted.size() - shown.end) + " more bytes)";
  }
  return escapeUnprintable(whole(failure.lead()) + shown.text + whole(failure.tail()));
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
