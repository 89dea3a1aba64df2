#include "dns_sync/edit_scan.hpp"

#include <utility>

#include "base/failure.hpp"
#include "base/json_stream.hpp"

namespace addrsync {
namespace {

// Keeps the top-level "status", and the "message" when asked to. When a name is repeated, its
// last value counts.
class EditScanner final : public JsonHandler {
 public:
  EditScanner(EditAnswer& answer, bool readsMessage)
      : answer_(answer), readsMessage_(readsMessage) {}

  bool wants(bool isName) override {
    return depth_ == 1 &&
           (isName || member_ == "status" || (readsMessage_ && member_ == "message"));
  }

  void name(std::string name) override {
    if (depth_ == 1) member_ = std::move(name);
  }

  void value(JsonKind kind, std::optional<std::string> text) override {
    if (depth_ == 0) isObject_ = kind == JsonKind::object;
    if (depth_ == 1 && member_ == "status") {
      answer_.status = std::move(text);
    } else if (depth_ == 1 && member_ == "message" && readsMessage_) {
      answer_.message = std::move(text);
    }
    if (kind == JsonKind::array || kind == JsonKind::object) ++depth_;
  }

  void end() override { --depth_; }

  [[nodiscard]] bool isObject() const { return isObject_; }

 private:
  EditAnswer& answer_;
  bool readsMessage_;
  int depth_ = 0;
  std::string member_;  // the top-level member whose value comes next
  bool isObject_ = false;
};

// One reading of `bytes`; the "message" is kept when `readsMessage` says so.
EditAnswer scanOnce(std::string_view bytes, bool readsMessage) {
  EditAnswer answer;
  EditScanner scanner(answer, readsMessage);
  try {
    readJson(bytes, scanner, JsonRules::lenient);
  } catch (const Failure&) {
    return {};  // not JSON: the HTTP status alone tells
  }
  if (!scanner.isObject()) return {};
  return answer;
}

}  // namespace

EditAnswer scanEditAnswer(std::string_view bytes) {
  // The message is read in a second pass, for a refusal only: an answer that succeeded costs no
  // more than its own bytes, however long its message.
  EditAnswer answer = scanOnce(bytes, false);
  if (answer.status && *answer.status != "SUCCESS") answer = scanOnce(bytes, true);
  return answer;
}

}  // namespace addrsync
