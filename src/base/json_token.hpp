#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// JSON's token kinds as nlohmann/json 3.11's lexer tells them apart and names them in its errors.
namespace addrsync {

enum class JsonToken {
  uninitialized,
  literalTrue,
  literalFalse,
  literalNull,
  string,
  number,
  beginArray,
  beginObject,
  endArray,
  endObject,
  nameSeparator,
  valueSeparator,
  parseError,
  endOfInput,
  literalOrValue,
};

// The names, in JsonToken's order: nlohmann's lexer_base::token_type_name.
inline constexpr std::array<std::string_view, 15> kJsonTokenNames = {"<uninitialized>",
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

// A token kind as nlohmann names it in its errors ("'['", "string literal", ...).
constexpr std::string_view jsonTokenName(JsonToken token) {
  return kJsonTokenNames.at(static_cast<std::size_t>(token));
}

}  // namespace addrsync
