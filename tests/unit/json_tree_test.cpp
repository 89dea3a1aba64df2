/*
 * Covers the helpers around nlohmann/json's tree parser. jsonErrorText shortens a library
 * exception to a text fit for a report, and parseJsonObject parses a document that has to be an
 * object. Since documents may hold API keys, the expected texts contain the error's kind and
 * position but nothing quoted from the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"
#include "failure_of.hpp"

namespace addrsync {
namespace {

using namespace std::string_literals;

TEST(JsonErrorText, KeepsDescriptionAndPositionButNeverTheInput) {
  // Columns count from 1 and name the offending character: the first document has 28 characters,
  // so its missing quote is noticed at column 29. The last document carries the words of the
  // overflow message inside its own string, so a search for those words must not be misled into
  // keeping the key that follows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"secretapikey": "sk1_SECRET)",
       "[json.exception.parse_error.101] parse error at line 1, column 29: syntax error while "
       "parsing value - invalid string: missing closing quote"},
      {R"({"apikey": sk1_SECRET})",
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while "
       "parsing value - invalid literal"},
      {R"({"a": 1} sk1_SECRET)",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while "
       "parsing value - invalid literal; expected end of input"},
      {R"({sk1_SECRET: 1})",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - invalid literal; expected string literal"},
      {R"({"a" 1})",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
       "parsing object separator - unexpected number literal; expected ':'"},
      {R"({"apikey": 12345e99999})", "[json.exception.out_of_range.406] number overflow parsing"},
      {R"({"apikey": "number overflow parsing 'sk1_SECRET)",
       "[json.exception.parse_error.101] parse error at line 1, column 48: syntax error while "
       "parsing value - invalid string: missing closing quote"},
  };
  for (const auto& [document, text] : cases) {
    try {
      const nlohmann::json parsed = nlohmann::json::parse(document);
      // Without this, a document that parses would skip the catch block and the row would pass
      // unchecked.
      ADD_FAILURE() << "parsed: " << parsed;
    } catch (const nlohmann::json::exception& error) {
      EXPECT_EQ(jsonErrorText(error), text) << error.what();
    }
  }
}

// A lone null counts as an empty object, and of two members with the same name the later one
// stays.
TEST(ParseJsonObject, AcceptsOneObjectOrNullOnly) {
  EXPECT_EQ(parseJsonObject(" null "), nlohmann::json::object());
  EXPECT_EQ(parseJsonObject(R"({"a":1,"a":2})"), (nlohmann::json{{"a", 2}}));
  // After "{}" the NUL is refused at column 3, its own position, although the library alone would
  // stop there and accept. A NUL at the very start reads as empty input.
  const std::pair<std::string, std::string> refused[] = {
      {"[1]", "[json.exception.type_error.302] type must be object, but is array"},
      {R"("sk1_SECRET)",
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while "
       "parsing value - invalid string: missing closing quote"},
      {"{}\0{"s,
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
       "parsing value - invalid literal; expected end of input"},
      {"\0"s,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& [document, report] : refused) {
    // failureOf catches nothing but Failure, so this also requires parseJsonObject to turn the
    // library's exceptions into that type; any other type would escape and fail the test.
    EXPECT_EQ(failureOf([&input = document] { return parseJsonObject(input); }), report)
        << document;
  }
}

}  // namespace
}  // namespace addrsync
