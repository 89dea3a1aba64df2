#include "json_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "failure.hpp"

// The lexer and parser follow those of nlohmann/json 3.11 step for step, so that the position
// of an error and its words are that reader's (records_fuzz compares the two on every input).
namespace addrsync {
namespace {

constexpr int kEnd = -1;  // what get() gives past the last byte

enum class Token {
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

std::string_view tokenName(Token token) {
  switch (token) {
    case Token::uninitialized:
      return "<uninitialized>";
    case Token::literalTrue:
      return "true literal";
    case Token::literalFalse:
      return "false literal";
    case Token::literalNull:
      return "null literal";
    case Token::string:
      return "string literal";
    case Token::number:
      return "number literal";
    case Token::beginArray:
      return "'['";
    case Token::beginObject:
      return "'{'";
    case Token::endArray:
      return "']'";
    case Token::endObject:
      return "'}'";
    case Token::nameSeparator:
      return "':'";
    case Token::valueSeparator:
      return "','";
    case Token::parseError:
      return "<parse error>";
    case Token::endOfInput:
      return "end of input";
    case Token::literalOrValue:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

// What a string token is to the parser when it comes.
enum class Expect { other, name, value };

bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// nlohmann's words for a control character inside a string.
std::string controlCharacterError(int c) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto index = static_cast<std::size_t>(c);
  const std::string code = std::string("U+00") + kHex[index >> 4] + kHex[index & 0xF];
  std::string text = "invalid string: control character " + code + " (" +
                     std::string(kNames.at(index)) + ") must be escaped to \\u" + code.substr(2);
  switch (c) {
    case '\b':
      return text + " or \\b";
    case '\t':
      return text + " or \\t";
    case '\n':
      return text + " or \\n";
    case '\f':
      return text + " or \\f";
    case '\r':
      return text + " or \\r";
    default:
      return text;
  }
}

// A number of JSON's grammar as 0.<digits> times 10 to the power `scale`.
struct Decimal {
  std::string digits;  // significant digits; empty for zero
  std::int64_t scale = 0;
};

// The value of `token` with at most 800 significant digits, and a last one that stands for any
// further ones that are not zero: that rounds to a double exactly as the whole would.
Decimal decimalOf(std::string_view token) {
  static constexpr std::size_t kKept = 800;
  Decimal decimal;
  bool inFraction = false;
  bool dropped = false;  // a digit that is not zero lies beyond those kept
  for (const char c : token.substr(0, token.find_first_of("eE"))) {
    if (c == '-') continue;
    if (c == '.') {
      inFraction = true;
    } else if (decimal.digits.empty() && c == '0') {
      decimal.scale -= inFraction ? 1 : 0;
    } else {
      decimal.scale += inFraction ? 0 : 1;
      if (decimal.digits.size() < kKept) {
        decimal.digits += c;
      } else if (c != '0') {
        dropped = true;
      }
    }
  }
  if (dropped) decimal.digits += '1';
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

// The value of four hex digits, or -1 when they are not.
int hexQuad(std::string_view four) {
  int code = 0;
  for (const char c : four) {
    const int value = hexValue(static_cast<unsigned char>(c));
    if (value < 0) return -1;
    code = code * 16 + value;
  }
  return code;
}

struct Position {
  std::size_t total = 0;
  std::size_t column = 0;
  std::size_t lines = 0;
};

class Reader {
 public:
  Reader(std::string_view bytes, JsonHandler& handler, JsonRules rules)
      : bytes_(bytes), handler_(handler), rules_(rules) {}

  void read() {
    std::vector<bool> open;  // per open array (true) or object (false), innermost last
    nextToken(Expect::value);
    while (true) {
      if (!beginValue(open)) continue;  // an array or object opened: its first token is read
      while (true) {
        if (open.empty()) return finish();
        if (afterValue(open)) break;  // a separator: the next value's first token is read
      }
    }
  }

 private:
  // -- the parser ---------------------------------------------------------------------------

  Token nextToken(Expect expect) {
    expect_ = expect;
    return last_ = scan();
  }

  // Takes the value whose first token was read last; whether it is complete.
  bool beginValue(std::vector<bool>& open) {
    switch (last_) {
      case Token::beginObject:
        handler_.value(JsonKind::object, std::nullopt);
        if (nextToken(Expect::name) == Token::endObject) {
          handler_.end();
          return true;
        }
        memberName();
        open.push_back(false);
        nextToken(Expect::value);
        return false;
      case Token::beginArray:
        handler_.value(JsonKind::array, std::nullopt);
        if (nextToken(Expect::value) == Token::endArray) {
          handler_.end();
          return true;
        }
        open.push_back(true);
        return false;
      case Token::number:
        if (rules_ == JsonRules::reader && overflowsDouble(numberToken())) {
          // Without the number, which nlohmann's text quotes whole.
          throw Failure("[json.exception.out_of_range.406] number overflow parsing");
        }
        handler_.value(JsonKind::number, std::nullopt);
        return true;
      case Token::literalTrue:
      case Token::literalFalse:
        handler_.value(JsonKind::boolean, std::nullopt);
        return true;
      case Token::literalNull:
        handler_.value(JsonKind::null, std::nullopt);
        return true;
      case Token::string:
        handler_.value(JsonKind::string, std::exchange(text_, std::nullopt));
        return true;
      case Token::parseError:
        syntaxError(Token::uninitialized, "value");
      default:
        syntaxError(Token::literalOrValue, "value");
    }
  }

  // The member name read last, and the separator after it.
  void memberName() {
    if (last_ != Token::string) syntaxError(Token::string, "object key");
    handler_.name(text_ ? std::move(*text_) : std::string());
    text_.reset();
    if (nextToken(Expect::other) != Token::nameSeparator) {
      syntaxError(Token::nameSeparator, "object separator");
    }
  }

  // After a value inside the innermost open array or object: whether a separator came, rather
  // than its end.
  bool afterValue(std::vector<bool>& open) {
    const bool inArray = open.back();
    if (nextToken(Expect::other) == Token::valueSeparator) {
      if (!inArray) {
        nextToken(Expect::name);
        memberName();
      }
      nextToken(Expect::value);
      return true;
    }
    const Token end = inArray ? Token::endArray : Token::endObject;
    if (last_ != end) syntaxError(end, inArray ? "array" : "object");
    handler_.end();
    open.pop_back();
    return false;
  }

  void finish() {
    if (nextToken(Expect::other) != Token::endOfInput) syntaxError(Token::endOfInput, "value");
    // nlohmann takes a NUL byte for the end of its input; read past it, it is no value.
    if (endedAtNul_ && rules_ == JsonRules::reader) {
      error_ = "invalid literal";
      last_ = Token::parseError;
      syntaxError(Token::endOfInput, "value");
    }
  }

  [[noreturn]] void syntaxError(Token expected, std::string_view context) const {
    std::string text = "[json.exception.parse_error.101] parse error at line " +
                       std::to_string(position_.lines + 1) + ", column " +
                       std::to_string(position_.column) + ": syntax error while parsing " +
                       std::string(context) + " - ";
    text += last_ == Token::parseError ? error_ : "unexpected " + std::string(tokenName(last_));
    if (expected != Token::uninitialized) text += "; expected " + std::string(tokenName(expected));
    throw Failure(text);
  }

  // -- the lexer ----------------------------------------------------------------------------

  int get() {
    ++position_.total;
    ++position_.column;
    if (ungot_) {
      ungot_ = false;
    } else {
      current_ = index_ < bytes_.size() ? static_cast<unsigned char>(bytes_[index_++]) : kEnd;
    }
    if (current_ == '\n') {
      ++position_.lines;
      position_.column = 0;
    }
    return current_;
  }

  void unget() {
    ungot_ = true;
    --position_.total;
    if (position_.column == 0) {
      if (position_.lines > 0) --position_.lines;
    } else {
      --position_.column;
    }
  }

  Token scan() {
    if (position_.total == 0 && !skipByteOrderMark()) {
      error_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
      return Token::parseError;
    }
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[':
        return Token::beginArray;
      case ']':
        return Token::endArray;
      case '{':
        return Token::beginObject;
      case '}':
        return Token::endObject;
      case ':':
        return Token::nameSeparator;
      case ',':
        return Token::valueSeparator;
      case 't':
        return scanLiteral("true", Token::literalTrue);
      case 'f':
        return scanLiteral("false", Token::literalFalse);
      case 'n':
        return scanLiteral("null", Token::literalNull);
      case '"':
        return scanString();
      case '\0':
        endedAtNul_ = true;
        return Token::endOfInput;
      case kEnd:
        return Token::endOfInput;
      default:
        if (current_ == '-' || isDigit(current_)) return scanNumber();
        error_ = "invalid literal";
        return Token::parseError;
    }
  }

  bool skipByteOrderMark() {
    if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
    unget();
    return true;
  }

  Token scanLiteral(std::string_view literal, Token token) {
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (get() != literal[i]) {
        error_ = "invalid literal";
        return Token::parseError;
      }
    }
    return token;
  }

  Token scanNumber() {
    numberStart_ = index_ - 1;
    if (current_ == '-' && !isDigit(get())) return numberError("expected digit after '-'");
    if (current_ == '0') {
      get();
    } else {
      while (isDigit(get())) {
      }
    }
    if (current_ == '.') {
      if (!isDigit(get())) return numberError("expected digit after '.'");
      while (isDigit(get())) {
      }
    }
    if (current_ == 'e' || current_ == 'E') {
      if (get() == '+' || current_ == '-') {
        if (!isDigit(get())) return numberError("expected digit after exponent sign");
      } else if (!isDigit(current_)) {
        return numberError("expected '+', '-', or digit after exponent");
      }
      while (isDigit(get())) {
      }
    }
    unget();
    numberEnd_ = current_ == kEnd ? bytes_.size() : index_ - 1;
    return Token::number;
  }

  Token numberError(std::string_view what) {
    error_ = "invalid number; " + std::string(what);
    return Token::parseError;
  }

  [[nodiscard]] std::string_view numberToken() const {
    return bytes_.substr(numberStart_, numberEnd_ - numberStart_);
  }

  // The opening quote was read last.
  Token scanString() {
    text_.reset();
    if (expect_ != Expect::other && handler_.wants(expect_ == Expect::name)) {
      text_.emplace();
      text_->reserve(rawStringLength());  // never more: escapes only shorten
    }
    while (true) {
      const int c = get();
      if (c == kEnd) return stringError("missing closing quote");
      if (c == '"') return Token::string;
      if (c == '\\') {
        if (!scanEscape()) return Token::parseError;
      } else if (c < 0x20) {
        error_ = controlCharacterError(c);
        return Token::parseError;
      } else if (c < 0x80) {
        add(c);
      } else if (!scanUtf8Sequence(c)) {
        return stringError("ill-formed UTF-8 byte");
      }
    }
  }

  // Bytes from here to the closing quote, or to the end when there is none.
  [[nodiscard]] std::size_t rawStringLength() const {
    std::size_t at = index_;
    while (true) {
      at = bytes_.find_first_of("\"\\", at);
      if (at == std::string_view::npos) return bytes_.size() - index_;
      if (bytes_[at] == '"') return at - index_;
      at += 2;
      if (at >= bytes_.size()) return bytes_.size() - index_;
    }
  }

  Token stringError(std::string_view what) {
    error_ = "invalid string: " + std::string(what);
    return Token::parseError;
  }

  // After a backslash.
  bool scanEscape() {
    switch (get()) {
      case '"':
      case '\\':
      case '/':
        add(current_);
        return true;
      case 'b':
        add('\b');
        return true;
      case 'f':
        add('\f');
        return true;
      case 'n':
        add('\n');
        return true;
      case 'r':
        add('\r');
        return true;
      case 't':
        add('\t');
        return true;
      case 'u':
        return scanUnicodeEscape();
      default:
        stringError("forbidden character after backslash");
        return false;
    }
  }

  static constexpr int kReplacement = 0xFFFD;

  // After "\u".
  bool scanUnicodeEscape() {
    const int first = codepoint();
    if (first < 0) return fourHexDigitsMissing();
    int code = first;
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (rules_ == JsonRules::grammar && !lowSurrogateEscapeFollows()) {
        code = kReplacement;
      } else if (get() == '\\' && get() == 'u') {
        const int second = codepoint();
        if (second < 0) return fourHexDigitsMissing();
        if (second < 0xDC00 || second > 0xDFFF) return highSurrogateAlone();
        code = ((first - 0xD800) << 10) + (second - 0xDC00) + 0x10000;
      } else {
        return highSurrogateAlone();
      }
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      if (rules_ != JsonRules::grammar) {
        stringError("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        return false;
      }
      code = kReplacement;
    }
    if (text_) appendUtf8(*text_, static_cast<unsigned>(code));
    return true;
  }

  bool fourHexDigitsMissing() {
    stringError("'\\u' must be followed by 4 hex digits");
    return false;
  }

  bool highSurrogateAlone() {
    stringError("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    return false;
  }

  // The four hex digits after "\u", or -1 at the first byte that is none.
  int codepoint() {
    int code = 0;
    for (int digit = 0; digit < 4; ++digit) {
      const int value = hexValue(get());
      if (value < 0) return -1;
      code = code * 16 + value;
    }
    return code;
  }

  [[nodiscard]] bool lowSurrogateEscapeFollows() const {
    const std::string_view next = bytes_.substr(index_, 6);
    if (next.size() < 6 || !next.starts_with("\\u")) return false;
    const int code = hexQuad(next.substr(2));
    return code >= 0xDC00 && code <= 0xDFFF;
  }

  // A byte from 0x80 on: the rest of its UTF-8 sequence, byte ranges as RFC 3629 gives them.
  bool scanUtf8Sequence(int lead) {
    static constexpr std::pair<int, int> kAny = {0x80, 0xBF};
    if (lead >= 0xC2 && lead <= 0xDF) return nextBytesIn({kAny});
    if (lead == 0xE0) return nextBytesIn({{0xA0, 0xBF}, kAny});
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      return nextBytesIn({kAny, kAny});
    }
    if (lead == 0xED) return nextBytesIn({{0x80, 0x9F}, kAny});
    if (lead == 0xF0) return nextBytesIn({{0x90, 0xBF}, kAny, kAny});
    if (lead >= 0xF1 && lead <= 0xF3) return nextBytesIn({kAny, kAny, kAny});
    if (lead == 0xF4) return nextBytesIn({{0x80, 0x8F}, kAny, kAny});
    return false;
  }

  // `ranges`: the lowest and highest byte allowed, for each byte that must come next.
  bool nextBytesIn(std::initializer_list<std::pair<int, int>> ranges) {
    add(current_);
    return std::ranges::all_of(ranges, [this](const std::pair<int, int>& range) {
      const int c = get();
      if (c < range.first || c > range.second) return false;
      add(c);
      return true;
    });
  }

  void add(int c) {
    if (text_) *text_ += static_cast<char>(c);
  }

  std::string_view bytes_;
  JsonHandler& handler_;
  JsonRules rules_;
  std::size_t index_ = 0;  // of the next byte to read
  int current_ = kEnd;
  bool ungot_ = false;  // get() gives current_ once more
  Position position_;
  std::string error_;  // the lexer's words for the parse error it found
  Token last_ = Token::uninitialized;
  Expect expect_ = Expect::other;
  std::optional<std::string> text_;  // the string read last, when it was wanted
  std::size_t numberStart_ = 0;
  std::size_t numberEnd_ = 0;
  bool endedAtNul_ = false;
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
