#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/secret_spelling.hpp"

// How a report hides what it must: URL logins and every JSON spelling of a secret. Internal to
// exchange/, for report.cpp.
namespace addrsync {

// The secrets a report hides, ready to be matched.
struct SecretList {
  std::vector<SecretCharacters> secrets;
  // How far past the cut a spelling of a secret that starts before it may reach.
  std::size_t lookahead = 0;
};

// The non-empty entries of `secrets`, ready to be matched; empty entries are skipped.
SecretList secretList(const std::vector<std::string>& secrets);

// What a report shows of a text, and how many bytes of that text it stands for.
struct Shown {
  std::string text;
  std::size_t end;
};

// What a report shows of `text`: the bytes before `cut`, less URL logins, with every spelling of
// a secret replaced by "[redacted]", in one pass, so that no mark is itself redacted; secrets
// that overlap share one mark. A secret that starts before the cut is replaced whole. Only the
// bytes that can be shown are looked at, so the cost does not grow with the text.
Shown redactedPart(std::string_view text, std::size_t cut, const SecretList& list);

}  // namespace addrsync
