// The scan of a retrieve answer: any JSON object the program would accept as an answer, read as
// the program reads it. The scan must pick exactly the A records whose content differs from the
// address, by name, with the id of the last one, or refuse the answer with the report a walk of
// its own over the whole answer predicts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "dns_sync/records.hpp"
#include "exchange/read_body.hpp"
#include "fuzz_support.hpp"

namespace {

using addrsync::OutdatedRecords;
using addrsync::fuzz::FatalError;
using addrsync::fuzz::require;
using nlohmann::json;

const std::string kDomain = "example.com";
const std::string kServerIp = "203.0.113.7";

std::string asciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool liesWithinDomain(const std::string& name) {
  const std::string lowered = asciiLowered(name);
  const std::string suffix = "." + kDomain;
  return lowered == kDomain ||
         (lowered.size() > suffix.size() &&
          lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Member `name` of `record` when it is a string, else null.
const std::string* stringAt(const json& record, const char* name) {
  const auto member = record.find(name);
  return member != record.end() && member->is_string() ? member->get_ptr<const std::string*>()
                                                       : nullptr;
}

// The selection the scan must make, or the report it must make instead.
std::variant<OutdatedRecords, std::string> expectedScan(const json& answer) {
  const std::string context = "retrieve " + kDomain + ": ";
  const auto records = answer.find("records");
  if (records == answer.end() || !records->is_array()) {
    return context + "\"records\" is not an array";
  }
  OutdatedRecords selected;
  std::size_t position = 0;
  for (const json& record : *records) {
    const std::string where = context + "record " + std::to_string(++position);
    const auto missing = [&](const char* name) {
      return where + " has no string \"" + name + "\"";
    };
    if (!record.is_object()) return where + " is not an object";
    const std::string* type = stringAt(record, "type");
    if (type == nullptr) return missing("type");
    if (*type != "A") continue;
    const std::string* content = stringAt(record, "content");
    if (content == nullptr) return missing("content");
    if (*content == kServerIp) continue;
    const std::string* name = stringAt(record, "name");
    if (name == nullptr) return missing("name");
    const std::string* id = stringAt(record, "id");
    if (id == nullptr) return missing("id");
    if (!liesWithinDomain(*name)) return where + " name is outside the domain";
    selected[*name] = *id;
  }
  return selected;
}

// Whether the answer has an A record with another address than ours, named `name`, with id `id`.
bool answerHolds(const json& answer, const std::string& name, const std::string& id) {
  for (const json& record : answer.at("records")) {
    const std::string* type = stringAt(record, "type");
    const std::string* content = stringAt(record, "content");
    const std::string* recordName = stringAt(record, "name");
    const std::string* recordId = stringAt(record, "id");
    if (type && *type == "A" && content && *content != kServerIp && recordName &&
        *recordName == name && recordId && *recordId == id) {
      return true;
    }
  }
  return false;
}

// The answer as the program reads it (records keep only the members the scan reads), or the
// report it refuses it with.
std::variant<json, std::string> readAnswer(std::string_view bytes, bool pruned) {
  try {
    return pruned ? addrsync::parseJsonObject(bytes, addrsync::kScannedRecordParts)
                  : addrsync::parseJsonObject(bytes);
  } catch (const FatalError& error) {
    return error.message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = readAnswer(bytes, false);
  const auto read = readAnswer(bytes, true);
  // Leaving members out changes nothing about whether or how an answer is refused.
  require(whole.index() == read.index() &&
              (whole.index() == 0 || std::get<std::string>(whole) == std::get<std::string>(read)),
          "the pruned reading refuses differently from the whole one");
  if (whole.index() != 0) return 0;  // the program refuses such an answer before any scan
  const json& answer = std::get<json>(whole);

  std::variant<OutdatedRecords, std::string> outcome;
  try {
    outcome = addrsync::findOutdatedRecords(std::get<json>(read), kDomain, kServerIp);
  } catch (const FatalError& error) {
    outcome = error.message;
  }

  if (const auto* selected = std::get_if<OutdatedRecords>(&outcome)) {
    for (const auto& [name, id] : *selected) {
      require(answerHolds(answer, name, id),
              "selected a name and id that no outdated A record of the answer has");
      require(addrsync::subdomainOf(name, kDomain).has_value(),
              "selected a name the edit cannot use");
    }
  }
  require(outcome == expectedScan(answer),
          "the scan differs from the expected selection or report");
  return 0;
}
