#include "public_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/failure.hpp"
#include "exchange/exchange.hpp"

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

// Four decimal octets 0-255 separated by dots; glibc refuses leading zeros (which some readers
// take for octal), signs, hex and fewer parts.
std::optional<std::uint32_t> dottedQuad(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // C string ends early
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

struct Range {
  std::uint32_t first;
  int prefix;
};

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24U | b << 16U | c << 8U | d;
}

// Not globally reachable, multicast or reserved.
constexpr std::array<Range, 14> kNotPublic = {{
    {ipv4(0, 0, 0, 0), 8},        // "this network"
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {ipv4(192, 0, 2, 0), 24},     // documentation (TEST-NET-1)
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation (TEST-NET-2)
    {ipv4(203, 0, 113, 0), 24},   // documentation (TEST-NET-3)
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, and the limited broadcast address
}};

bool isPublic(std::uint32_t address) {
  return std::ranges::none_of(kNotPublic, [address](const Range& range) {
    const std::uint32_t mask = ~std::uint32_t{0} << static_cast<unsigned>(32 - range.prefix);
    return (address & mask) == range.first;
  });
}

}  // namespace

std::optional<std::string> publicIpv4(std::string_view answer) {
  const std::string_view candidate = trimmed(answer);
  const auto address = dottedQuad(candidate);
  if (!address || !isPublic(*address)) return std::nullopt;
  return std::string(candidate);
}

std::string quotedPrefix(std::string_view bytes, std::size_t limit) {
  return "\"" + escapeUntrusted(bytes.substr(0, limit), Escaping::asciiInQuotes) + "\"";
}

std::string lookUpPublicAddress(https::Client& client, const std::string& url) {
  const std::string answer = readBody(client.get(url));
  std::optional<std::string> address = publicIpv4(answer);
  if (!address) {
    // Writing this into DNS records would break them; what came back helps to see why.
    throw Failure("Get \"" + url + "\": answer is not a public IPv4 address: " +
                  quotedPrefix(answer, kQuotedAnswerBytes));
  }
  return std::move(*address);
}

}  // namespace addrsync
