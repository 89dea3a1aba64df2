// Reading `.env` from arbitrary bytes, as the program does: parseConfiguration, whose domains
// stop at the first entry refused. A JSON object must give exactly the configuration or the report
// its members call for, and no report may quote the keys or the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "configuration.hpp"
#include "fuzz_support.hpp"

namespace {

using addrsync::Failure;
using addrsync::fuzz::require;
using nlohmann::json;

struct Outcome {
  std::string apiSecret;
  std::string apiKey;
  std::vector<std::string> domains;
  std::string report;  // empty when every entry was read

  bool operator==(const Outcome&) const = default;
};

Outcome readAsTheProgramDoes(std::string_view bytes) {
  Outcome outcome;
  try {
    const addrsync::Configuration configuration = addrsync::parseConfiguration(bytes);
    outcome.apiSecret = configuration.credentials.apiSecret;
    outcome.apiKey = configuration.credentials.apiKey;
    outcome.domains = configuration.domains;
    if (configuration.domainsFault) outcome.report = *configuration.domainsFault;
  } catch (const Failure& failure) {
    outcome.report = failure.lead();
  }
  return outcome;
}

const std::string* stringAt(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get_ptr<const std::string*>()
                                                       : nullptr;
}

// What reading the object `document` must give, members checked in the program's order. A
// refused member leaves nothing read; a refused entry leaves the keys and the entries before it.
Outcome expectedFor(const json& document) {
  const std::string* apiSecret = stringAt(document, "secretapikey");
  const std::string* apiKey = stringAt(document, "apikey");
  const auto domains = document.find("domains");
  if (apiSecret == nullptr) return {.report = R"(.env: "secretapikey" must be a string)"};
  if (apiKey == nullptr) return {.report = R"(.env: "apikey" must be a string)"};
  if (domains == document.end() || !domains->is_array()) {
    return {.report = R"(.env: "domains" must be an array)"};
  }
  Outcome expected{.apiSecret = *apiSecret, .apiKey = *apiKey};
  for (std::size_t index = 0; index < domains->size(); ++index) {
    const json& entry = (*domains)[index];
    if (!entry.is_string()) {
      expected.report =
          ".env: \"domains\" entry " + std::to_string(index + 1) + " must be a string";
      break;
    }
    expected.domains.push_back(entry.get<std::string>());
  }
  return expected;
}

// Whether every single-quoted part of `report` is fixed wording of the JSON reader, a token or
// character it names ("expected ':'", "invalid number; expected digit after '-'"), never input.
bool quotesOnlyFixedWording(std::string_view report) {
  static constexpr std::string_view named[] = {"[", "]", "{", "}", ":",  ",",  "+",
                                               "-", ".", "/", "*", "*/", "\\u"};
  for (std::size_t open = report.find('\''); open != std::string_view::npos;) {
    const std::size_t close = report.find('\'', open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view quoted = report.substr(open + 1, close - open - 1);
    if (std::find(std::begin(named), std::end(named), quoted) == std::end(named)) return false;
    open = report.find('\'', close + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome outcome = readAsTheProgramDoes(bytes);

  require(quotesOnlyFixedWording(outcome.report), "the report quotes the input");

  json document = json::parse(bytes, nullptr, false);
  if (document.is_null()) document = json::object();  // as the program reads it
  // A NUL byte is never valid JSON, though the reader may take it for the end of its input.
  if (document.is_discarded() || bytes.find('\0') != std::string_view::npos) {
    require(outcome.report.starts_with("[json.exception."),
            "JSON the reader refuses gives another report");
    return 0;
  }
  if (!document.is_object()) {
    require(outcome.report == "[json.exception.type_error.302] type must be object, but is " +
                                  std::string(document.type_name()),
            "a document that is not an object gives another report");
    return 0;
  }

  const Outcome expected = expectedFor(document);
  // A report may hold a key only where the key is part of the fixed wording (e.g. "must").
  for (const char* name : {"secretapikey", "apikey"}) {
    const std::string* key = stringAt(document, name);
    if (key == nullptr || key->size() < 4 || expected.report.find(*key) != std::string::npos) {
      continue;
    }
    require(outcome.report.find(*key) == std::string::npos, "the report quotes an API key");
  }
  require(outcome == expected, "the configuration read differs from the document");
  return 0;
}
