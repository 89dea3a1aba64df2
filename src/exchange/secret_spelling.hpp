#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A secret may come back inside an answer in any spelling a JSON encoder gives it: an error page
// that echoes the request, or another program's encoder that escapes "/" or every non-ASCII
// character; or in a URL, percent-encoded, as a redirect may carry it. The report matches all of
// them without building them.
namespace addrsync {

// One character of a secret: its bytes, and the code point a JSON escape of it would carry
// (U+FFFD for a byte that is not valid UTF-8, which is what the request body sent instead).
struct SecretCharacter {
  std::string bytes;
  char32_t codePoint;
};

using SecretCharacters = std::vector<SecretCharacter>;

// `secret` character by character.
SecretCharacters charactersOf(std::string_view secret);

// The longest a spelling of `secret` can be: six bytes a character (\uXXXX), twelve for one
// outside the Basic Multilingual Plane, three a byte percent-encoded, and nine for a byte that is
// not UTF-8 as U+FFFD percent-encoded: never more than nine times its bytes.
inline std::size_t longestSpelling(std::string_view secret) { return 9 * secret.size(); }

// Length of the longest spelling of `secret` that starts at byte `at` of `text`, or 0 when none
// does. Each character may stand as itself or as a \u escape (hex digits of either case, a
// surrogate pair outside the Basic Multilingual Plane), as JSON's short escapes: \" \\ \/ \b \f
// \n \r \t, and as a URL spells it: each of its bytes as %XX (hex digits of either case), a space
// also as "+". So a URL that encodes only some characters (the reserved ones, say) matches too.
// A byte that is not valid UTF-8 also matches U+FFFD in any of those spellings.
std::size_t spelledLength(std::string_view text, std::size_t at, const SecretCharacters& secret);

// One character as a JSON string spells it, and the bytes the spelling takes.
struct JsonCharacter {
  char32_t character;
  std::size_t length;
};

// The character that starts at byte `at` of `text`, as a JSON string may spell it: the byte
// itself, a short escape or a \uXXXX escape. A URL quoted in a JSON answer may have its "/"
// written "\/".
JsonCharacter jsonCharacterAt(std::string_view text, std::size_t at);

}  // namespace addrsync
