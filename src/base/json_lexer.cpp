/*
 * Splits the bytes of a JSON document into tokens, one per scan() call, and keeps the position
 * that error messages quote. scanToken() picks a token by its first byte after white space and
 * hands strings, numbers and literals to their own scanners, which start with that byte already in
 * current_. Bytes are taken through get(), and unget() puts one back; skipPlainBytes() instead
 * moves index_, current_ and position_ itself. A scanner that fails leaves its words in error_ and
 * the token becomes parseError.
 */
#include "base/json_lexer.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace addrsync {
namespace {

// Takes an int so that kEnd (-1) can be passed and is simply no digit, which ends the digit loops
// at the end of input.
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Lead byte first, then six bits per continuation byte: U+20AC gives E2 82 AC. The caller has
// joined, replaced or refused surrogates before this, so `code` is none and is at most 0x10FFFF.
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

// nlohmann's words for a control character inside a string, each whole: the same texts as its
// own, and no piece of one that a spelling check of the binary could take for a word.
std::string controlCharacterError(int c) {
  static constexpr std::array<std::string_view, 32> kErrors = {
      "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
      "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
      "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
      "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
      "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
      "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
      "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
      "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
      "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
      "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
      "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
      "invalid string: control character U+000B (VT) must be escaped to \\u000B",
      "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
      "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
      "invalid string: control character U+000E (SO) must be escaped to \\u000E",
      "invalid string: control character U+000F (SI) must be escaped to \\u000F",
      "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
      "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
      "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
      "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
      "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
      "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
      "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
      "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
      "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
      "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
      "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
      "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
      "invalid string: control character U+001C (FS) must be escaped to \\u001C",
      "invalid string: control character U+001D (GS) must be escaped to \\u001D",
      "invalid string: control character U+001E (RS) must be escaped to \\u001E",
      "invalid string: control character U+001F (US) must be escaped to \\u001F",
  };
  // `c` must be 0 to 0x1F. scanString() tests for kEnd first, since -1 would become a huge index
  // and at() would throw.
  return std::string(kErrors.at(static_cast<std::size_t>(c)));
}

}  // namespace

// `decode` matters to string tokens alone. Other tokens leave text_ as it was, so the parser takes
// a string's text before it scans the next string.
JsonToken JsonLexer::scan(bool decode) {
  decode_ = decode;
  return scanToken();
}

// The counters rise even when the byte was put back or the end is reached, so an error at the end
// stands one past the last byte.
int JsonLexer::get() {
  ++position_.total;
  ++position_.column;
  if (ungot_) {
    ungot_ = false;
  } else {
    // Through unsigned char, so that a byte 0xFF reads as 255 and not as -1, which is kEnd.
    current_ = index_ < bytes_.size() ? static_cast<unsigned char>(bytes_[index_++]) : kEnd;
  }
  if (current_ == '\n') {
    ++position_.lines;
    position_.column = 0;
  }
  return current_;
}

// Just one byte can be put back, because ungot_ is a flag. index_ and current_ stay as they are,
// so index_ - 1 is still the place of current_ when it is read again.
void JsonLexer::unget() {
  ungot_ = true;
  --position_.total;
  // Column 0 means the byte put back was a line break. Its old column is not restored, and need
  // not be: reading the break again sets it to 0 once more.
  if (position_.column == 0) {
    if (position_.lines > 0) --position_.lines;
  } else {
    --position_.column;
  }
}

JsonToken JsonLexer::scanToken() {
  // The total is 0 only before the first token, so a byte order mark is looked for at the very
  // start and nowhere else.
  if (position_.total == 0 && !skipByteOrderMark()) {
    error_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
    return JsonToken::parseError;
  }
  do {
    get();
  } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
  switch (current_) {
    case '[':
      return JsonToken::beginArray;
    case ']':
      return JsonToken::endArray;
    case '{':
      return JsonToken::beginObject;
    case '}':
      return JsonToken::endObject;
    case ':':
      return JsonToken::nameSeparator;
    case ',':
      return JsonToken::valueSeparator;
    case 't':
      return scanLiteral("true", JsonToken::literalTrue);
    case 'f':
      return scanLiteral("false", JsonToken::literalFalse);
    case 'n':
      return scanLiteral("null", JsonToken::literalNull);
    case '"':
      return scanString();
    // The parser sees an ordinary end of input here; the flag lets its finish() tell a NUL from
    // the real end and refuse it.
    case '\0':
      endedAtNul_ = true;
      return JsonToken::endOfInput;
    case kEnd:
      return JsonToken::endOfInput;
    default:
      if (current_ == '-' || isDigit(current_)) return scanNumber();
      error_ = "invalid literal";
      return JsonToken::parseError;
  }
}

bool JsonLexer::skipByteOrderMark() {
  // The && stops at the first wrong byte, so the error's position is that byte. A mark that is
  // accepted stays counted: the token after it starts at column 4.
  if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
  unget();
  return true;
}

JsonToken JsonLexer::scanLiteral(std::string_view literal, JsonToken token) {
  // Starts at 1 because the switch has matched the first letter. What follows the literal is not
  // looked at: "truex" gives literalTrue, and the next scan fails on the x.
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (get() != literal[i]) {
      error_ = "invalid literal";
      return JsonToken::parseError;
    }
  }
  return token;
}

JsonToken JsonLexer::scanNumber() {
  // index_ is already past the first byte, a digit or the minus sign.
  numberStart_ = index_ - 1;
  if (current_ == '-' && !isDigit(get())) return numberError("expected digit after '-'");
  // A leading zero stands alone: "012" gives the number 0 and then the number 12, which the parser
  // refuses as an unexpected token.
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
    // get() also sets current_, so both comparisons look at the same byte.
    if (get() == '+' || current_ == '-') {
      if (!isDigit(get())) return numberError("expected digit after exponent sign");
    } else if (!isDigit(current_)) {
      return numberError("expected '+', '-', or digit after exponent");
    }
    while (isDigit(get())) {
    }
  }
  unget();
  // Finding the end took one read too many. In "[12]" reading the bracket moves index_ to 4, so
  // the number is bytes 1 up to 3. At the end of input get() does not move index_, hence the
  // separate case; unget() leaves current_ intact for this test.
  numberEnd_ = current_ == kEnd ? bytes_.size() : index_ - 1;
  return JsonToken::number;
}

JsonToken JsonLexer::numberError(std::string_view what) {
  error_ = "invalid number; " + std::string(what);
  return JsonToken::parseError;
}

// The opening quote was read last.
JsonToken JsonLexer::scanString() {
  // Cleared even when not decoding, so that takeText() cannot hand over an earlier string. An
  // empty string that was wanted is thus an empty text, not nullopt.
  text_.reset();
  if (decode_) text_.emplace();
  bool reserved = false;
  while (true) {
    // What get() gives next is a quote, a backslash, a control character, a byte from 0x80 on or
    // the end, and the branches below cover just these.
    skipPlainBytes();
    const int c = get();
    if (c == kEnd) return stringError("missing closing quote");
    if (c == '"') return JsonToken::string;
    if (text_ && !reserved) {
      // Room for the rest at once, never more than it needs (escapes only shorten), so that a
      // long string is not copied each time it would grow.
      text_->reserve(text_->size() + 1 + rawStringLength());
      reserved = true;
    }
    if (c == '\\') {
      if (!scanEscape()) return JsonToken::parseError;
    } else if (c < 0x20) {
      error_ = controlCharacterError(c);
      return JsonToken::parseError;
    } else if (!scanUtf8Sequence()) {
      return stringError("ill-formed UTF-8 byte");
    }
  }
}

// Inside a string: the printable ASCII bytes up to the next quote or backslash taken at once, as
// get() would take them one by one (none of them is a line break).
void JsonLexer::skipPlainBytes() {
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain.at(byte) = byte != '"' && byte != '\\';
    return plain;
  }();
  // Relies on no byte being put back: the opening quote came from get(), and nothing inside a
  // string calls unget().
  std::size_t end = index_;
  while (end < bytes_.size() && kPlain.at(static_cast<unsigned char>(bytes_[end]))) ++end;
  if (end == index_) return;
  if (text_) text_->append(bytes_.substr(index_, end - index_));
  position_.total += end - index_;
  position_.column += end - index_;
  index_ = end;
  // Leaves current_ as if get() had read the whole run.
  current_ = static_cast<unsigned char>(bytes_[end - 1]);
}

// Bytes from here to the closing quote, or to the end when there is none.
std::size_t JsonLexer::rawStringLength() const {
  std::size_t at = index_;
  while (true) {
    at = bytes_.find_first_of("\"\\", at);
    if (at == std::string_view::npos) return bytes_.size() - index_;
    if (bytes_[at] == '"') return at - index_;
    // Steps over the backslash and the byte it escapes, so an escaped quote does not end the
    // count: for ab\"c" the result is 5.
    at += 2;
    if (at >= bytes_.size()) return bytes_.size() - index_;
  }
}

JsonToken JsonLexer::stringError(std::string_view what) {
  error_ = "invalid string: " + std::string(what);
  return JsonToken::parseError;
}

// After a backslash.
bool JsonLexer::scanEscape() {
  if (const std::optional<char> escaped = jsonEscaped(static_cast<char>(get()))) {
    add(static_cast<unsigned char>(*escaped));
    return true;
  }
  // current_ is still the byte tried above, so nothing more is read before choosing.
  if (current_ == 'u') return scanUnicodeEscape();
  stringError("forbidden character after backslash");
  return false;
}

// After "\u".
bool JsonLexer::scanUnicodeEscape() {
  const int first = codepoint();
  if (first < 0) return fourHexDigitsMissing();
  int code = first;
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (loneSurrogate_ == LoneSurrogate::replaced && !lowSurrogateEscapeFollows()) {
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
    if (loneSurrogate_ == LoneSurrogate::refused) {
      stringError("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
      return false;
    }
    // Reached by a low half with no high half before it, as a proper pair is consumed whole above.
    code = kReplacement;
  }
  if (text_) appendUtf8(*text_, static_cast<unsigned>(code));
  return true;
}

// Gives false, as highSurrogateAlone() does, so that callers can return it directly; scanString()
// turns that into the parseError token.
bool JsonLexer::fourHexDigitsMissing() {
  stringError("'\\u' must be followed by 4 hex digits");
  return false;
}

bool JsonLexer::highSurrogateAlone() {
  stringError("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
  return false;
}

// The four hex digits after "\u", or -1 at the first byte that is none.
int JsonLexer::codepoint() {
  // Four digits reach at most 0xFFFF, so -1 cannot be mistaken for a code.
  int code = 0;
  for (int digit = 0; digit < 4; ++digit) {
    const int value = hexDigitValue(get());
    if (value < 0) return -1;
    code = code * 16 + value;
  }
  return code;
}

bool JsonLexer::lowSurrogateEscapeFollows() const {
  const std::string_view next = bytes_.substr(index_, 6);
  if (next.size() < 6 || !next.starts_with("\\u")) return false;
  const std::optional<char32_t> code = hexQuad(next.substr(2));
  return code && *code >= 0xDC00 && *code <= 0xDFFF;
}

// A byte from 0x80 on, read last: the rest of its UTF-8 sequence. As nlohmann does, an ill-formed
// one is read up to and including the byte that breaks it, which get() counts.
bool JsonLexer::scanUtf8Sequence() {
  // index_ - 1 is the lead byte, already read. `fitting` bytes are taken through get() to keep the
  // position right, and a `length` of 0 marks the sequence as broken after them.
  const Utf8Sequence sequence = utf8SequenceAt(bytes_, index_ - 1);
  if (sequence.fitting == 0) return false;
  add(current_);
  for (std::size_t n = 1; n < sequence.fitting; ++n) add(get());
  if (sequence.length != 0) return true;
  get();
  return false;
}

// Does nothing when the string is not wanted, so checking and decoding share one path.
void JsonLexer::add(int c) {
  if (text_) *text_ += static_cast<char>(c);
}

}  // namespace addrsync
