#include "exchange/redaction.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace addrsync {
namespace {

constexpr std::string_view kMark = "[redacted]";

// The bytes of `region` that are not the user info of a URL ("scheme://user:password@host", as
// library texts quote proxy URLs), each with its offset in `region`.
struct Kept {
  std::string bytes;
  std::vector<std::size_t> offsets;
};

// Where the authority after a "://" at byte `at` of `text` begins, in any JSON spelling of those
// three characters; npos when none is there.
std::size_t authorityAfter(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (const char32_t expected : {U':', U'/', U'/'}) {
    if (i >= text.size()) return std::string_view::npos;
    const JsonCharacter c = jsonCharacterAt(text, i);
    if (c.character != expected) return std::string_view::npos;
    i += c.length;
  }
  return i;
}

// `region` is the start of a longer text when `whole` is false: an authority that begins before
// `cut` and is still open at the region's end may be a login whose "@" lies further on, so it is
// left out as if it were one.
Kept withoutLogins(std::string_view region, std::size_t cut, bool whole) {
  static constexpr std::u32string_view kEndsAuthority = U"/?#'\" \t\r\n";
  std::vector<std::pair<std::size_t, std::size_t>> logins;  // [begin, end) of each
  for (std::size_t scheme = 0; scheme < region.size(); ++scheme) {
    if (region[scheme] != ':' && region[scheme] != '\\') continue;
    const std::size_t start = authorityAfter(region, scheme);
    if (start == std::string_view::npos) continue;
    std::size_t end = start;
    std::optional<std::size_t> afterAt;  // just past the last "@" of the authority
    while (end < region.size()) {
      const JsonCharacter c = jsonCharacterAt(region, end);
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

}  // namespace

SecretList secretList(const std::vector<std::string>& secrets) {
  SecretList list;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    list.secrets.push_back(charactersOf(secret));
    list.lookahead = std::max(list.lookahead, longestSpelling(secret));
  }
  return list;
}

Shown redactedPart(std::string_view text, std::size_t cut, const SecretList& list) {
  const std::size_t regionEnd = std::min(text.size(), cut + list.lookahead);
  const Kept kept = withoutLogins(text.substr(0, regionEnd), cut, regionEnd == text.size());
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

}  // namespace addrsync
