#include "exchange/exchange.hpp"

#include "base/text.hpp"

namespace addrsync {
namespace {

// Text set between quotes: printable ASCII only, with '"' and '\' escaped by a backslash.
std::string asciiInQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      appendHexByte(out, "\\x", byte);
    }
  }
  return out;
}

}  // namespace

std::string escapeUntrusted(std::string_view text, Escaping escaping) {
  if (escaping == Escaping::asciiInQuotes) return asciiInQuotes(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    const bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool lineBreak =
        escaping == Escaping::keepLineBreaks && (byte == '\t' || byte == '\n' || crlf);
    // U+0080 to U+009F are controls too: some terminals take U+009B for ESC [.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    const bool printable =
        (length > 1 && !c1) || (length == 1 && (byte >= 0x20 || lineBreak) && byte != 0x7F);
    if (printable) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    appendHexByte(out, "\\x", byte);
    ++i;
  }
  return out;
}

}  // namespace addrsync
