#include "dns_sync/records.hpp"

#include <utility>

#include "exchange/output.hpp"

namespace addrsync {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// A member of a record as a string; fatal when it is absent or of another kind.
const std::string& stringMember(const nlohmann::json& record, const char* name,
                                const std::string& where) {
  const auto member = record.find(name);
  if (member == record.end() || !member->is_string()) {
    fatal(where + " has no string \"" + name + "\"");
  }
  return member->get_ref<const std::string&>();
}

// The members the scan below reads.
bool isScannedMember(std::string_view name) {
  return name == "type" || name == "content" || name == "name" || name == "id";
}

// A record of another type than A is only ever read for its type.
void keepOnlyTypeUnlessA(nlohmann::json& record) {
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string() || *type == "A") return;
  nlohmann::json kept = std::move(*type);
  record = nlohmann::json::object();
  record["type"] = std::move(kept);
}

}  // namespace

std::optional<std::string> subdomainOf(std::string_view recordName, std::string_view domain) {
  if (equalNoCase(recordName, domain)) return std::string();
  // At least one character must stand before ".domain": ".example.com" names no record.
  if (recordName.size() < domain.size() + 2) return std::nullopt;
  const std::size_t dot = recordName.size() - domain.size() - 1;
  if (recordName[dot] != '.' || !equalNoCase(recordName.substr(dot + 1), domain)) {
    return std::nullopt;
  }
  return std::string(recordName.substr(0, dot));
}

const Pruning kScannedRecordParts{3, isScannedMember, keepOnlyTypeUnlessA};

OutdatedRecords findOutdatedRecords(const nlohmann::json& answer, const std::string& domain,
                                    const std::string& serverIp) {
  const std::string context = "retrieve " + domain;
  const auto records = answer.find("records");
  if (records == answer.end() || !records->is_array()) {
    fatal(context + ": \"records\" is not an array");
  }

  OutdatedRecords outdated;
  std::size_t position = 0;
  for (const nlohmann::json& record : *records) {
    const std::string where = context + ": record " + std::to_string(++position);
    if (!record.is_object()) fatal(where + " is not an object");
    if (stringMember(record, "type", where) != "A") continue;
    if (stringMember(record, "content", where) == serverIp) continue;
    const std::string& name = stringMember(record, "name", where);
    const std::string& id = stringMember(record, "id", where);
    // Checked now, so that a name the edit cannot address stops the run before any edit.
    if (!subdomainOf(name, domain)) fatal(where + " name is outside the domain");
    outdated[name] = id;
  }
  return outdated;
}

}  // namespace addrsync
