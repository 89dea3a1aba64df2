// The scan of a retrieve answer, which reads the records as the reader meets them, against a
// walk of its own over the whole document read at once by nlohmann/json: both must refuse the same
// inputs with the same words, pick exactly the A records whose content differs from the address,
// by name, with the id of the last one, or name the same first record they cannot use. The scan of
// an edit answer must read the same status and message as the whole document holds. The reader's
// lenient rules, which edit answers are read by, must take whatever its strict rules take, and
// tell of it alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "base/json_stream.hpp"
#include "base/json_tree.hpp"
#include "dns_sync/edit_scan.hpp"
#include "dns_sync/record_scan.hpp"
#include "fuzz_support.hpp"

namespace {

using addrsync::Failure;
using addrsync::OutdatedRecords;
using addrsync::fuzz::require;
using nlohmann::json;

const std::string kDomain = "example.com";
const std::string kServerIp = "1.2.3.4";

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

// What the reader tells, every string wanted; empty when it refuses the document.
class Recorder final : public addrsync::JsonHandler {
 public:
  bool wants(bool /*isName*/) override { return true; }
  void name(std::string name) override { events_.push_back("name " + name); }
  void value(addrsync::JsonKind kind, std::optional<std::string> text) override {
    events_.push_back(std::string(addrsync::jsonKindName(kind)) + (text ? " " + *text : ""));
  }
  void end() override { events_.emplace_back("end"); }

  std::vector<std::string> take() { return std::move(events_); }

 private:
  std::vector<std::string> events_;
};

std::optional<std::vector<std::string>> eventsOf(std::string_view bytes,
                                                 addrsync::JsonRules rules) {
  Recorder recorder;
  try {
    addrsync::readJson(bytes, recorder, rules);
  } catch (const Failure&) {
    return std::nullopt;
  }
  return recorder.take();
}

// Member `name` of `record` when it is a string, else null.
const std::string* stringAt(const json& record, const char* name) {
  const auto member = record.find(name);
  return member != record.end() && member->is_string() ? member->get_ptr<const std::string*>()
                                                       : nullptr;
}

// The selection the scan must make, or the report it must make instead.
std::variant<OutdatedRecords, std::string> expectedScan(const json& answer) {
  const std::string context;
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
    const bool atDomain = asciiLowered(*name) == kDomain;
    selected[*name] = {
        .id = *id, .subdomain = atDomain ? "" : name->substr(0, name->size() - kDomain.size() - 1)};
  }
  return selected;
}

// Member `name` of the top-level object when it is a string.
std::optional<std::string> topString(const json& answer, const char* name) {
  const std::string* value = stringAt(answer, name);
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::variant<json, std::string> whole;
  try {
    whole = addrsync::parseJsonObject(bytes);
  } catch (const Failure& failure) {
    whole = std::string(failure.lead());
  }
  std::variant<addrsync::RetrieveAnswer, std::string> scanned;
  try {
    scanned = addrsync::scanRetrieveAnswer(bytes, {.domain = kDomain, .serverIp = kServerIp});
  } catch (const Failure& failure) {
    scanned = std::string(failure.lead());
  }

  const addrsync::EditAnswer edit = addrsync::scanEditAnswer(bytes);
  const auto strict = eventsOf(bytes, addrsync::JsonRules::strict);
  if (strict) {
    require(eventsOf(bytes, addrsync::JsonRules::lenient) == strict,
            "the lenient rules read what the strict rules take otherwise");
  }
  require(whole.index() == scanned.index(), "the scan refuses what the reader accepts, or not");
  if (const auto* refusal = std::get_if<std::string>(&whole)) {
    require(*refusal == std::get<std::string>(scanned), "the scan refuses in other words");
    if (refusal->starts_with("[json.exception.type_error.")) {
      require(!edit.status && !edit.message, "the edit scan reads a status outside an object");
    }
    return 0;
  }
  const json& answer = std::get<json>(whole);
  const auto& scan = std::get<addrsync::RetrieveAnswer>(scanned);
  require(
      scan.status == topString(answer, "status") && scan.message == topString(answer, "message"),
      "the scan reads another status or message");
  const std::optional<std::string> status = topString(answer, "status");
  require(edit.status == status &&
              edit.message ==
                  (status && *status != "SUCCESS" ? topString(answer, "message") : std::nullopt),
          "the edit scan reads another status or message");
  const auto expected = expectedScan(answer);
  if (const auto* fault = std::get_if<std::string>(&expected)) {
    require(scan.fault == *fault, "the scan names another fault");
  } else {
    require(!scan.fault && scan.outdated == std::get<OutdatedRecords>(expected),
            "the scan differs from the expected selection");
  }
  return 0;
}
