#include "base/json_stream.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/failure.hpp"
#include "base/json_lexer.hpp"

// The parser follows nlohmann/json 3.11's step for step, so that the position of an error and its
// words are that reader's (records_fuzz compares the two on every input).
namespace addrsync {
namespace {

// A number of JSON's grammar as 0.<digits> times 10 to the power `scale`.
struct Decimal {
  std::string digits;  // significant digits; empty for zero
  std::int64_t scale = 0;
};

// The value of `token` cut to its first 800 significant digits. The least number that rounds to
// infinity (half-way between the largest double and 2^1024) has 309, so a number and its cut lie
// on the same side of it.
Decimal decimalOf(std::string_view token) {
  static constexpr std::size_t kKept = 800;
  Decimal decimal;
  bool inFraction = false;
  for (const char c : token.substr(0, token.find_first_of("eE"))) {
    if (c == '-') continue;
    if (c == '.') {
      inFraction = true;
    } else if (decimal.digits.empty() && c == '0') {
      decimal.scale -= inFraction ? 1 : 0;
    } else {
      decimal.scale += inFraction ? 0 : 1;
      if (decimal.digits.size() < kKept) decimal.digits += c;
    }
  }
  return decimal;
}

// The exponent of `token`, held within a bound far beyond any a double reaches.
std::int64_t exponentOf(std::string_view token) {
  const std::size_t at = token.find_first_of("eE");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = token.substr(at + 1);
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  static constexpr std::int64_t kFarBeyond = 1'000'000'000'000;
  std::int64_t exponent = 0;
  for (const char c : digits) {
    if (exponent >= kFarBeyond) break;
    exponent = exponent * 10 + (c - '0');
  }
  return negative ? -exponent : exponent;
}

// Whether the number `token` (JSON's grammar) rounds to infinity as a double, which the tree
// reader refuses; decided without strtod reading millions of digits.
bool overflowsDouble(std::string_view token) {
  const Decimal decimal = decimalOf(token);
  if (decimal.digits.empty()) return false;
  const std::int64_t scale = decimal.scale + exponentOf(token);
  if (scale > 400) return true;
  if (scale < -400) return false;
  const std::string shortened = "0." + decimal.digits + "e" + std::to_string(scale);
  return std::isinf(std::strtod(shortened.c_str(), nullptr));
}

// What a string token would be to the parser if it came next.
enum class JsonExpect { other, name, value };

class Reader {
 public:
  Reader(std::string_view bytes, JsonHandler& handler, JsonRules rules)
      : handler_(handler),
        rules_(rules),
        lexer_(bytes,
               rules == JsonRules::lenient ? LoneSurrogate::replaced : LoneSurrogate::refused) {}

  void read() {
    std::vector<bool> open;  // per open array (true) or object (false), innermost last
    nextToken(JsonExpect::value);
    while (true) {
      if (!beginValue(open)) continue;  // an array or object opened: its first token is read
      while (true) {
        if (open.empty()) return finish();
        if (afterValue(open)) break;  // a separator: the next value's first token is read
      }
    }
  }

 private:
  // The next token; a string in it is decoded when the handler wants it.
  JsonToken nextToken(JsonExpect expect) {
    const bool decode = expect != JsonExpect::other && handler_.wants(expect == JsonExpect::name);
    return last_ = lexer_.scan(decode);
  }

  // Takes the value whose first token was read last; whether it is complete.
  bool beginValue(std::vector<bool>& open) {
    switch (last_) {
      case JsonToken::beginObject:
        handler_.value(JsonKind::object, std::nullopt);
        if (nextToken(JsonExpect::name) == JsonToken::endObject) {
          handler_.end();
          return true;
        }
        memberName();
        open.push_back(false);
        nextToken(JsonExpect::value);
        return false;
      case JsonToken::beginArray:
        handler_.value(JsonKind::array, std::nullopt);
        if (nextToken(JsonExpect::value) == JsonToken::endArray) {
          handler_.end();
          return true;
        }
        open.push_back(true);
        return false;
      case JsonToken::number:
        if (rules_ == JsonRules::strict && overflowsDouble(lexer_.numberToken())) {
          // Without the number, which nlohmann's text quotes whole.
          throw Failure("[json.exception.out_of_range.406] number overflow parsing");
        }
        handler_.value(JsonKind::number, std::nullopt);
        return true;
      case JsonToken::literalTrue:
      case JsonToken::literalFalse:
        handler_.value(JsonKind::boolean, std::nullopt);
        return true;
      case JsonToken::literalNull:
        handler_.value(JsonKind::null, std::nullopt);
        return true;
      case JsonToken::string:
        handler_.value(JsonKind::string, lexer_.takeText());
        return true;
      case JsonToken::parseError:
        syntaxError(JsonToken::uninitialized, "value");
      default:
        syntaxError(JsonToken::literalOrValue, "value");
    }
  }

  // The member name read last, and the separator after it.
  void memberName() {
    if (last_ != JsonToken::string) syntaxError(JsonToken::string, "object key");
    handler_.name(lexer_.takeText().value_or(std::string()));
    if (nextToken(JsonExpect::other) != JsonToken::nameSeparator) {
      syntaxError(JsonToken::nameSeparator, "object separator");
    }
  }

  // After a value inside the innermost open array or object: whether a separator came, rather
  // than its end.
  bool afterValue(std::vector<bool>& open) {
    const bool inArray = open.back();
    if (nextToken(JsonExpect::other) == JsonToken::valueSeparator) {
      if (!inArray) {
        nextToken(JsonExpect::name);
        memberName();
      }
      nextToken(JsonExpect::value);
      return true;
    }
    const JsonToken end = inArray ? JsonToken::endArray : JsonToken::endObject;
    if (last_ != end) syntaxError(end, inArray ? "array" : "object");
    handler_.end();
    open.pop_back();
    return false;
  }

  void finish() {
    if (nextToken(JsonExpect::other) != JsonToken::endOfInput) {
      syntaxError(JsonToken::endOfInput, "value");
    }
    // nlohmann's reader stops at a NUL byte as at the end; by JSON's grammar it is a byte like any
    // other, which no document may be followed by.
    if (lexer_.endedAtNul()) {
      last_ = lexer_.refuseNul();
      syntaxError(JsonToken::endOfInput, "value");
    }
  }

  // nlohmann's words, less the token they quote last.
  [[noreturn]] void syntaxError(JsonToken expected, std::string_view context) const {
    const JsonPosition& position = lexer_.position();
    std::string text = "[json.exception.parse_error.101] parse error at line " +
                       std::to_string(position.lines + 1) + ", column " +
                       std::to_string(position.column) + ": syntax error while parsing " +
                       std::string(context) + " - ";
    text += last_ == JsonToken::parseError ? lexer_.error()
                                           : "unexpected " + std::string(jsonTokenName(last_));
    if (expected != JsonToken::uninitialized) {
      text += "; expected " + std::string(jsonTokenName(expected));
    }
    throw Failure(text);
  }

  JsonHandler& handler_;
  JsonRules rules_;
  JsonLexer lexer_;
  JsonToken last_ = JsonToken::uninitialized;
};

}  // namespace

std::string_view jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "boolean";
    case JsonKind::number:
      return "number";
    case JsonKind::string:
      return "string";
    case JsonKind::array:
      return "array";
    case JsonKind::object:
      return "object";
  }
  return "unknown";
}

void readJson(std::string_view bytes, JsonHandler& handler, JsonRules rules) {
  Reader(bytes, handler, rules).read();
}

}  // namespace addrsync
