// createBody on an arbitrary table: the body must read back as the table, with invalid UTF-8
// replaced, members in ascending byte order, and no raw character that is unsafe in HTML or
// JavaScript.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dns_sync/provider_api.hpp"
#include "fuzz_support.hpp"

namespace {

using addrsync::fuzz::require;
using Members = std::vector<std::pair<std::string, std::string>>;

unsigned byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0. Decodes the value first
// and then rejects overlong forms, surrogates and values above U+10FFFF by value, unlike
// createBody's table of allowed second bytes, so that the two cannot share a mistake.
std::size_t wellFormedLength(std::string_view text) {
  struct Form {
    unsigned leadMask, leadBits, valueBits;  // the lead byte is leadBits under leadMask
    std::size_t length;
    unsigned smallest;  // below it, a shorter form exists
  };
  static constexpr Form forms[] = {
      {0x80, 0x00, 0x7F, 1, 0},
      {0xE0, 0xC0, 0x1F, 2, 0x80},
      {0xF0, 0xE0, 0x0F, 3, 0x800},
      {0xF8, 0xF0, 0x07, 4, 0x10000},
  };
  const unsigned lead = byteAt(text, 0);
  for (const Form& form : forms) {
    if ((lead & form.leadMask) != form.leadBits) continue;
    if (text.size() < form.length) return 0;
    unsigned value = lead & form.valueBits;
    for (std::size_t i = 1; i < form.length; ++i) {
      if ((byteAt(text, i) & 0xC0) != 0x80) return 0;
      value = (value << 6) | (byteAt(text, i) & 0x3F);
    }
    if (value < form.smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return form.length;
  }
  return 0;  // a continuation byte, or a lead byte of five or more
}

// The documented rule: each byte that belongs to no well-formed sequence becomes one U+FFFD
// ("\xe2\x82" gives two). Decoders after WHATWG give one per maximal ill-formed subpart instead;
// both are conforming, and the unit tests pin this one.
std::string withInvalidUtf8Replaced(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = wellFormedLength(text.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

bool bytewiseLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The members of a body in the order written. Anything but one flat object of strings is refused.
class MemberReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Members members;

  bool start_object(std::size_t) override { return !started_ && (started_ = true); }
  bool key(string_t& name) override {
    if (valueSeen_ != members.size()) return false;
    members.emplace_back(name, "");
    return true;
  }
  bool string(string_t& value) override {
    if (members.empty() || valueSeen_ == members.size()) return false;
    members.back().second = value;
    valueSeen_ = members.size();
    return true;
  }
  bool end_object() override { return valueSeen_ == members.size(); }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool started_ = false;
  std::size_t valueSeen_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  addrsync::BodyMap bodyMap;
  while (input.remaining_bytes() > 0) {
    std::string name = input.ConsumeRandomLengthString();
    bodyMap[std::move(name)] = input.ConsumeRandomLengthString();
  }

  const std::string body = addrsync::createBody(bodyMap);

  require(body.find_first_of("<>&") == std::string::npos, "raw <, > or & in the body");
  require(body.find("\xE2\x80\xA8") == std::string::npos, "raw U+2028 in the body");
  require(body.find("\xE2\x80\xA9") == std::string::npos, "raw U+2029 in the body");

  Members expected(bodyMap.begin(), bodyMap.end());
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return bytewiseLess(a.first, b.first); });
  nlohmann::json expectedObject = nlohmann::json::object();
  for (auto& [name, value] : expected) {
    name = withInvalidUtf8Replaced(name);
    value = withInvalidUtf8Replaced(value);
    expectedObject[name] = value;  // names that differ only in invalid bytes meet here
  }

  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  require(parsed == expectedObject, "the body does not read back as the table");

  MemberReader reader;
  require(nlohmann::json::sax_parse(body, &reader), "the body is not one object of strings");
  require(reader.members == expected, "members are not the table's, in ascending byte order");
  return 0;
}
