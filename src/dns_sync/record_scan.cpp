#include "dns_sync/record_scan.hpp"

#include <cstddef>
#include <utility>

#include "base/failure.hpp"
#include "base/json_stream.hpp"
#include "base/text.hpp"

namespace addrsync {
namespace {

// The members of a record the scan reads; absent and not a string are alike.
struct RecordParts {
  std::optional<std::string> type;
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::optional<std::string> id;
};

// The reader tells it about the answer's values. Its depth is 1 inside the top-level object, 2
// inside "records" and 3 inside one record; whatever lies deeper is only counted.
class RecordScanner final : public JsonHandler {
 public:
  RecordScanner(const ScanFor& target, RetrieveAnswer& answer)
      : domain_(target.domain), serverIp_(target.serverIp), answer_(answer) {}

  // Only the strings the scan reads are ever copied out of the answer.
  bool wants(bool isName) override {
    if (isName) return depth_ == 1 || (depth_ == 3 && inRecord_);
    if (depth_ == 1) return topMember_ == "status" || topMember_ == "message";
    return depth_ == 3 && inRecord_ && recordPart() != nullptr;
  }

  void name(std::string name) override {
    if (depth_ == 1) {
      topMember_ = std::move(name);
    } else if (depth_ == 3 && inRecords_) {
      recordMember_ = std::move(name);
    }
  }

  void value(JsonKind kind, std::optional<std::string> text) override {
    if (depth_ == 0) {
      topKind_ = kind;
    } else if (depth_ == 1) {
      topValue(std::move(text), kind);
    } else if (depth_ == 2 && inRecords_) {
      element(kind == JsonKind::object);
    } else if (depth_ == 3 && inRecords_) {
      recordValue(std::move(text));
    }
    if (kind == JsonKind::array || kind == JsonKind::object) ++depth_;
  }

  void end() override {
    --depth_;
    if (depth_ == 2 && inRecord_) finishRecord();
    if (depth_ == 1) inRecords_ = false;
  }

  [[nodiscard]] std::optional<JsonKind> topKind() const { return topKind_; }
  [[nodiscard]] bool sawRecords() const { return sawRecords_; }

 private:
  // The value of the top-level member just named; a repeated name counts as it comes last.
  void topValue(std::optional<std::string> text, JsonKind kind) {
    if (topMember_ == "status") {
      answer_.status = std::move(text);
      return;
    }
    if (topMember_ == "message") {
      answer_.message = std::move(text);
      return;
    }
    if (topMember_ != "records") return;
    sawRecords_ = true;
    answer_.outdated.clear();
    answer_.fault.reset();
    position_ = 0;
    inRecords_ = kind == JsonKind::array;
    if (!inRecords_) answer_.fault = "\"records\" is not an array";
  }

  void element(bool isObject) {
    ++position_;
    inRecord_ = isObject && !answer_.fault;
    record_ = RecordParts();
    if (!isObject && !answer_.fault) fault("is not an object");
  }

  // Where the value of the record member just named is kept, if the scan reads it.
  std::optional<std::string>* recordPart() {
    if (recordMember_ == "type") return &record_.type;
    if (recordMember_ == "content") return &record_.content;
    if (recordMember_ == "name") return &record_.name;
    if (recordMember_ == "id") return &record_.id;
    return nullptr;
  }

  void recordValue(std::optional<std::string> text) {
    if (!inRecord_) return;
    if (std::optional<std::string>* part = recordPart()) *part = std::move(text);
  }

  // Members are looked at in this order, so a record is only faulty for one the scan reaches.
  void finishRecord() {
    inRecord_ = false;
    if (!record_.type) return fault("has no string \"type\"");
    if (*record_.type != "A") return;
    if (!record_.content) return fault("has no string \"content\"");
    if (*record_.content == serverIp_) return;
    if (!record_.name) return fault("has no string \"name\"");
    if (!record_.id) return fault("has no string \"id\"");
    // Checked now, so that a name the edit cannot address stops the run before any edit.
    std::optional<std::string> subdomain = subdomainOf(*record_.name, domain_);
    if (!subdomain) return fault("name is outside the domain");
    answer_.outdated.insert_or_assign(
        std::move(*record_.name),
        OutdatedRecord{.id = std::move(*record_.id), .subdomain = std::move(*subdomain)});
  }

  void fault(std::string_view what) {
    answer_.fault = "record " + std::to_string(position_) + " " + std::string(what);
  }

  std::string_view domain_;
  std::string_view serverIp_;
  RetrieveAnswer& answer_;
  std::optional<JsonKind> topKind_;
  int depth_ = 0;
  std::string topMember_;     // the top-level member whose value comes next
  std::string recordMember_;  // the record member whose value comes next
  bool sawRecords_ = false;
  bool inRecords_ = false;    // within the "records" array that counts so far
  bool inRecord_ = false;     // within a record that is scanned (none after a fault)
  std::size_t position_ = 0;  // of the current record in "records", from 1
  RecordParts record_;
};

}  // namespace

RetrieveAnswer scanRetrieveAnswer(std::string_view bytes, const ScanFor& target) {
  RetrieveAnswer answer;
  RecordScanner scanner(target, answer);
  readJson(bytes, scanner, JsonRules::strict);
  const std::optional<JsonKind> kind = scanner.topKind();
  if (kind != JsonKind::object && kind != JsonKind::null) {
    // Worded as the reader words it when a document is taken as an object.
    throw Failure("[json.exception.type_error.302] type must be object, but is " +
                  std::string(jsonKindName(kind.value_or(JsonKind::null))));
  }
  if (!scanner.sawRecords()) answer.fault = "\"records\" is not an array";
  return answer;
}

std::optional<std::string> subdomainOf(std::string_view recordName, std::string_view domain) {
  if (equalsIgnoringAsciiCase(recordName, domain)) return std::string();
  // At least one character must stand before ".domain": ".example.com" names no record.
  if (recordName.size() < domain.size() + 2) return std::nullopt;
  const std::size_t dot = recordName.size() - domain.size() - 1;
  if (recordName[dot] != '.' || !equalsIgnoringAsciiCase(recordName.substr(dot + 1), domain)) {
    return std::nullopt;
  }
  return std::string(recordName.substr(0, dot));
}

}  // namespace addrsync
