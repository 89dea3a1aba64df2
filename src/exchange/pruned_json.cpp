#include "exchange/pruned_json.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace addrsync {
namespace {

using nlohmann::json;

// A SAX handler that builds the document as the reader's own builder does, skipping the values
// of declined members whole (nested ones included).
class PruningBuilder {
 public:
  PruningBuilder(json& root, const Pruning& pruning)
      : root_(root), depth_(static_cast<std::size_t>(pruning.depth)), pruning_(pruning) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return add(value);
  }
  bool string(json::string_t& value) { return add(std::move(value)); }
  bool binary(json::binary_t& value) { return add(std::move(value)); }
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipDepth_ > 0) return true;
    if (open_.size() == depth_ && !pruning_.keep(name)) {
      skipNext_ = true;
      return true;
    }
    member_ = &(*open_.back())[name];  // a repeated name: the later value replaces the earlier
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // Whether the value now starting is (part of) one being skipped.
  bool skipping() {
    if (skipDepth_ > 0) return true;
    if (!skipNext_) return false;
    skipNext_ = false;
    return true;
  }

  // Where the value now starting goes.
  json& slot() {
    if (open_.empty()) return root_;
    json& parent = *open_.back();
    if (parent.is_array()) return parent.emplace_back();
    return *member_;
  }

  template <typename Value>
  bool add(Value&& value) {
    if (!skipping()) slot() = json(std::forward<Value>(value));
    return true;
  }

  bool open(json::value_t type) {
    if (skipping()) {
      ++skipDepth_;
      return true;
    }
    json& value = slot();
    value = json(type);
    open_.push_back(&value);
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      json& done = *open_.back();
      if (open_.size() == depth_ && done.is_object() && pruning_.shrink != nullptr) {
        pruning_.shrink(done);
      }
      open_.pop_back();
    }
    return true;
  }

  json& root_;
  std::size_t depth_;
  const Pruning& pruning_;
  std::vector<json*> open_;  // the objects and arrays being filled, innermost last
  json* member_ = nullptr;   // the member whose value comes next
  bool skipNext_ = false;    // the next value belongs to a declined member
  int skipDepth_ = 0;        // nesting inside a skipped object or array
};

}  // namespace

nlohmann::json parsePruned(std::string_view bytes, const Pruning& pruning) {
  json document;
  PruningBuilder builder(document, pruning);
  json::sax_parse(bytes, &builder);
  return document;
}

}  // namespace addrsync
