#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace addrsync {

// What to leave out of the objects at one level of a document (the top-level value is level 1)
// while it is read: the members `keep` declines, and then whatever `shrink` (when set) takes
// from each such object once it is complete.
struct Pruning {
  int depth;
  bool (*keep)(std::string_view name);
  void (*shrink)(nlohmann::json& object);
};

// `bytes` read as JSON exactly like nlohmann::json::parse (same errors, thrown the same way),
// pruned as `pruning` says. A large document whose bulk is such members costs that much less
// memory and time: what is dropped is never stored, or freed before the next object is read.
nlohmann::json parsePruned(std::string_view bytes, const Pruning& pruning);

}  // namespace addrsync
