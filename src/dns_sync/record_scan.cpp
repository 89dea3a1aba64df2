#include "dns_sync/record_scan.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "json_document.hpp"

namespace addrsync {
namespace {

using nlohmann::json;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// The members of a record the scan reads; absent and not a string are alike.
struct RecordParts {
  std::optional<std::string> type;
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::optional<std::string> id;
};

// A SAX handler over the answer. Levels: 1 inside the top-level object, 2 inside "records",
// 3 inside one record; whatever lies deeper is only counted.
class RecordScanner {
 public:
  RecordScanner(const ScanFor& target, RetrieveAnswer& answer)
      : domain_(target.domain), serverIp_(target.serverIp), answer_(answer) {}

  bool null() { return scalar(std::nullopt, json::value_t::null); }
  bool boolean(bool /*value*/) { return scalar(std::nullopt, json::value_t::boolean); }
  bool number_integer(json::number_integer_t /*value*/) { return number(); }
  bool number_unsigned(json::number_unsigned_t /*value*/) { return number(); }
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) {
    return number();
  }
  bool string(json::string_t& value) { return scalar(std::move(value), json::value_t::string); }
  bool binary(json::binary_t& /*value*/) { return scalar(std::nullopt, json::value_t::binary); }
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ == 1) {
      topMember_ = std::move(name);
    } else if (depth_ == 3 && inRecords_) {
      recordMember_ = std::move(name);
    }
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

  [[nodiscard]] json::value_t topType() const { return topType_; }
  [[nodiscard]] bool sawRecords() const { return sawRecords_; }

 private:
  bool number() { return scalar(std::nullopt, json::value_t::number_integer); }

  bool scalar(std::optional<std::string> text, json::value_t type) {
    valueStarts(std::move(text), type);
    return true;
  }

  bool open(json::value_t type) {
    valueStarts(std::nullopt, type);
    ++depth_;
    return true;
  }

  // A value begins at the current depth: `text` holds it when it is a string.
  void valueStarts(std::optional<std::string> text, json::value_t type) {
    if (depth_ == 0) {
      topType_ = type;
    } else if (depth_ == 1) {
      topValue(std::move(text), type);
    } else if (depth_ == 2 && inRecords_) {
      element(type == json::value_t::object);
    } else if (depth_ == 3 && inRecords_) {
      recordValue(std::move(text));
    }
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && inRecord_) finishRecord();
    if (depth_ == 1) inRecords_ = false;
    return true;
  }

  // The value of the top-level member just named; a repeated name counts as it comes last.
  void topValue(std::optional<std::string> text, json::value_t type) {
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
    inRecords_ = type == json::value_t::array;
    if (!inRecords_) answer_.fault = "\"records\" is not an array";
  }

  void element(bool isObject) {
    ++position_;
    inRecord_ = isObject && !answer_.fault;
    record_ = RecordParts();
    if (!isObject && !answer_.fault) fault("is not an object");
  }

  void recordValue(std::optional<std::string> text) {
    if (!inRecord_) return;
    std::optional<std::string>* part = nullptr;
    if (recordMember_ == "type") part = &record_.type;
    if (recordMember_ == "content") part = &record_.content;
    if (recordMember_ == "name") part = &record_.name;
    if (recordMember_ == "id") part = &record_.id;
    if (part != nullptr) *part = std::move(text);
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
    answer_.outdated[*record_.name] = {.id = std::move(*record_.id),
                                       .subdomain = std::move(*subdomain)};
  }

  void fault(std::string_view what) {
    answer_.fault = "record " + std::to_string(position_) + " " + std::string(what);
  }

  std::string_view domain_;
  std::string_view serverIp_;
  RetrieveAnswer& answer_;
  json::value_t topType_ = json::value_t::discarded;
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
  try {
    json::sax_parse(bytes.begin(), bytes.end(), &scanner);
    refuseNulBytes(bytes);
  } catch (const json::exception& error) {
    throw Failure(jsonErrorText(error));
  }
  const json::value_t type = scanner.topType();
  if (type != json::value_t::object && type != json::value_t::null) {
    // Worded as the reader words it when a document is taken as an object.
    throw Failure("[json.exception.type_error.302] type must be object, but is " +
                  std::string(json(type).type_name()));
  }
  if (!scanner.sawRecords()) answer.fault = "\"records\" is not an array";
  return answer;
}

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

}  // namespace addrsync
