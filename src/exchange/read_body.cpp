#include "exchange/read_body.hpp"

#include <algorithm>
#include <array>

#include "exchange/output.hpp"

namespace addrsync {

std::string readBody(https::Response res) {
  // The body has already been read to its end (or to the failure) by the client; nothing is left
  // open, so there is nothing to close here.
  if (res.status >= 300) {
    fatal("Response failed with status code: " + std::to_string(res.status) +
          " and\nbody: " + res.body + "\n");
  }
  if (res.readError) fatal(*res.readError);
  return std::move(res.body);
}

namespace {

// What nlohmann/json names after "; expected ": token kinds only, never input.
bool isTokenKindList(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kinds = {"<uninitialized>",
                                                             "true literal",
                                                             "false literal",
                                                             "null literal",
                                                             "string literal",
                                                             "number literal",
                                                             "'['",
                                                             "'{'",
                                                             "']'",
                                                             "'}'",
                                                             "':'",
                                                             "','",
                                                             "<parse error>",
                                                             "end of input",
                                                             "'[', '{', or a literal"};
  return std::ranges::find(kinds, text) != kinds.end();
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

namespace {

template <typename Parse>
nlohmann::json parseObjectWith(Parse parse) {
  try {
    nlohmann::json document = parse();
    if (document.is_null()) return nlohmann::json::object();
    // The reader words the kind mismatch itself ("type must be object, but is array").
    if (!document.is_object()) (void)document.get<nlohmann::json::object_t>();
    return document;
  } catch (const nlohmann::json::exception& error) {
    fatal(jsonErrorText(error));
  }
}

}  // namespace

nlohmann::json parseJsonObject(std::string_view bytes) {
  return parseObjectWith([bytes] { return nlohmann::json::parse(bytes); });
}

nlohmann::json parseJsonObject(std::string_view bytes, const Pruning& pruning) {
  return parseObjectWith([&] { return parsePruned(bytes, pruning); });
}

}  // namespace addrsync
