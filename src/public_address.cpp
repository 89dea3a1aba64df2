#include "public_address.hpp"

#include <array>

#include "exchange/output.hpp"
#include "exchange/read_body.hpp"
#include "https/https_client.hpp"

namespace addrsync {
namespace {

// How much of an unusable answer the report shows.
constexpr std::size_t kQuotedAnswerBytes = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Four decimal octets 0-255 separated by dots, without leading zeros (which some readers take
// for octal).
std::optional<std::array<unsigned, 4>> dottedQuad(std::string_view text) {
  std::array<unsigned, 4> octets{};
  std::size_t i = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets.at(octet) = value;
  }
  if (i != text.size()) return std::nullopt;
  return octets;
}

bool canBePublic(const std::array<unsigned, 4>& octets) {
  const unsigned first = octets[0];
  if (first == 0 || first == 127 || first >= 224) return false;  // this net, loopback, 224/4, 240/4
  return !(first == 169 && octets[1] == 254);                    // link-local
}

}  // namespace

std::optional<std::string> publicIpv4(std::string_view answer) {
  const std::string_view candidate = trimmed(answer);
  const auto octets = dottedQuad(candidate);
  if (!octets || !canBePublic(*octets)) return std::nullopt;
  return std::string(candidate);
}

std::string quotedPrefix(std::string_view bytes, std::size_t limit) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : bytes.substr(0, limit)) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      quoted += c;
    } else {
      quoted += "\\x";
      quoted += hex[byte >> 4];
      quoted += hex[byte & 0xF];
    }
  }
  quoted += '"';
  return quoted;
}

std::string lookUpPublicAddress(const std::string& url) {
  const std::string answer = readBody(https::get(url));
  std::optional<std::string> address = publicIpv4(answer);
  if (!address) {
    // Writing this into DNS records would break them; what came back helps to see why.
    fatal("Get \"" + url +
          "\": answer is not a public IPv4 address: " + quotedPrefix(answer, kQuotedAnswerBytes));
  }
  return std::move(*address);
}

}  // namespace addrsync
