/*
 * Writes a map of strings as one compact JSON object. createBody walks the map in its key order
 * and passes names and values alike through appendJsonString, which takes one UTF-8 sequence at a
 * time and decides whether to copy, escape or replace it. The output is therefore valid UTF-8
 * whatever bytes come in.
 */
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
    // Both characters are three bytes long and differ only in the last: E2 80 A8 is U+2028, E2 80
    // A9 is U+2029.
    if (length == 3 && byte == 0xE2 && byteAt(text, i + 1) == 0x80 &&
        (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      appendUnicodeEscape(out, byteAt(text, i + 2) == 0xA8 ? 0x2028 : 0x2029);
    } else if (length > 1) {
      out.append(text.substr(i, length));
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':  // escaped so that a body is safe to embed in HTML
        case '>':
        case '&':
          appendUnicodeEscape(out, byte);
          break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out += c;
          }
      }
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
