#include "base/json_tree.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/json_token.hpp"

namespace addrsync {
namespace {

// What nlohmann/json (3.11) names after "; expected ": token kinds only, never input.
bool isTokenKindList(std::string_view text) {
  return std::ranges::find(kJsonTokenNames, text) != kJsonTokenNames.end();
}

}  // namespace

std::string jsonErrorText(const nlohmann::json::exception& error) {
  const std::string_view what = error.what();
  // A number too large for a double is quoted whole: "... number overflow parsing '1e999'".
  if (error.id == 406) return std::string(what.substr(0, what.find(" '")));

  static constexpr std::string_view quoted = "; last read: '";
  static constexpr std::string_view expected = "; expected ";
  const std::size_t quoteAt = what.find(quoted);
  if (quoteAt == std::string_view::npos) return std::string(what);

  std::string text(what.substr(0, quoteAt));
  const std::size_t expectedAt = what.rfind(expected);
  if (expectedAt != std::string_view::npos && expectedAt > quoteAt &&
      isTokenKindList(what.substr(expectedAt + expected.size()))) {
    text += what.substr(expectedAt);
  }
  return text;
}

void refuseNulBytes(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos) return;
  // Read again with a byte in its place that the reader refuses at that position (inside a
  // string the reader refuses NUL itself), keeping nothing of what it reads.
  std::string copy(bytes);
  std::ranges::replace(copy, '\0', '\x01');
  const nlohmann::json nothing =
      nlohmann::json::parse(copy, [](int /*depth*/, nlohmann::json::parse_event_t /*event*/,
                                     nlohmann::json& /*value*/) { return false; });
}

nlohmann::json parseJsonObject(std::string_view bytes) {
  try {
    nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end());
    refuseNulBytes(bytes);
    if (document.is_null()) return nlohmann::json::object();
    // The reader words the kind mismatch itself ("type must be object, but is array").
    if (!document.is_object()) (void)document.get<nlohmann::json::object_t>();
    return document;
  } catch (const nlohmann::json::exception& error) {
    throw Failure(jsonErrorText(error));
  }
}

}  // namespace addrsync
