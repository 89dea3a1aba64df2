#include "dns_sync/provider_api.hpp"

#include <string_view>

#include "base/text.hpp"

namespace addrsync {
namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      appendUnicodeEscape(out, 0xFFFD);  // one replacement per byte that fits nowhere
      ++i;
      continue;
    }
    if (length == 3 && byte == 0xE2 && byteAt(text, i + 1) == 0x80 &&
        (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      appendUnicodeEscape(out, byteAt(text, i + 2) == 0xA8 ? 0x2028 : 0x2029);
    } else if (length > 1) {
      out.append(text.substr(i, length));
    } else if (const char letter = jsonEscapeLetter(byte); letter != 0 && c != '/') {
      out += '\\';  // a short escape; "/" needs none
      out += letter;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, byte);  // "<", ">" and "&" so that a body is safe to embed in HTML
    } else {
      out += c;
    }
    i += length;
  }
  out += '"';
}

}  // namespace

std::string createBody(const BodyMap& bodyMap) {
  std::string body = "{";
  for (const auto& [name, value] : bodyMap) {
    // A size above 1 means that a member already follows the opening brace, so an empty map gives
    // "{}".
    if (body.size() > 1) body += ',';
    appendJsonString(body, name);
    body += ':';
    appendJsonString(body, value);
  }
  body += '}';
  return body;
}

}  // namespace addrsync
