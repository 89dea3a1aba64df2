#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_token.hpp"

// The lexer of json_stream: nlohmann/json 3.11's lexer, step for step, so that where an error is
// found and how it is worded are that reader's, but keeping no token.
namespace addrsync {

// Where the lexer stands, counted as nlohmann's lexer counts: reads past the end count too, and
// a line break read again after being put back counts once.
struct JsonPosition {
  std::size_t total = 0;
  std::size_t column = 0;
  std::size_t lines = 0;
};

// What an escape of a lone surrogate is: refused as nlohmann refuses it, or read as U+FFFD.
enum class LoneSurrogate { refused, replaced };

// The tokens of one document, read one at a time; of each only what the parser asks for is kept:
// a string it wants, the place of a number.
class JsonLexer {
 public:
  JsonLexer(std::string_view bytes, LoneSurrogate loneSurrogate)
      : bytes_(bytes), loneSurrogate_(loneSurrogate) {}

  // The next token. A string is checked in full, and decoded only when `decode`.
  JsonToken scan(bool decode);

  // The string read last, when it was decoded.
  std::optional<std::string> takeText() { return std::exchange(text_, std::nullopt); }
  // The bytes of the number read last.
  [[nodiscard]] std::string_view numberToken() const {
    return bytes_.substr(numberStart_, numberEnd_ - numberStart_);
  }
  // nlohmann's words for the parse error token read last.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const JsonPosition& position() const { return position_; }
  // Whether the last end of input was a NUL byte, which nlohmann takes for one.
  [[nodiscard]] bool endedAtNul() const { return endedAtNul_; }
  // That NUL byte as nlohmann refuses it when made to read on (refuseNulBytes): a parse error.
  JsonToken refuseNul() {
    error_ = "invalid literal";
    return JsonToken::parseError;
  }

 private:
  static constexpr int kEnd = -1;  // what get() gives past the last byte
  static constexpr int kReplacement = 0xFFFD;

  int get();
  void unget();
  JsonToken scanToken();
  bool skipByteOrderMark();
  JsonToken scanLiteral(std::string_view literal, JsonToken token);
  JsonToken scanNumber();
  JsonToken numberError(std::string_view what);
  JsonToken scanString();
  void skipPlainBytes();
  [[nodiscard]] std::size_t rawStringLength() const;
  JsonToken stringError(std::string_view what);
  bool scanEscape();
  bool scanUnicodeEscape();
  bool fourHexDigitsMissing();
  bool highSurrogateAlone();
  int codepoint();
  [[nodiscard]] bool lowSurrogateEscapeFollows() const;
  bool scanUtf8Sequence();
  void add(int c);

  std::string_view bytes_;
  LoneSurrogate loneSurrogate_;
  std::size_t index_ = 0;  // of the next byte to read
  int current_ = kEnd;
  bool ungot_ = false;  // get() gives current_ once more
  JsonPosition position_;
  std::string error_;                // the lexer's words for the parse error it found
  bool decode_ = false;              // whether the string being read is decoded into text_
  std::optional<std::string> text_;  // the string read last, when it was decoded
  std::size_t numberStart_ = 0;
  std::size_t numberEnd_ = 0;
  bool endedAtNul_ = false;
};

}  // namespace addrsync
