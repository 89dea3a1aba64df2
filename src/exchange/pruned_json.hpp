#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace addrsync {

// Whether a member of that name is wanted.
using MemberFilter = bool (*)(std::string_view name);

// `bytes` read as JSON exactly like nlohmann::json::parse (same errors, thrown the same way),
// except that the members of objects `depth` levels down (the top-level value is level 1) whose
// names `keep` declines are left out as they are read. A large document whose bulk is such
// members costs that much less memory and time.
nlohmann::json parsePruned(std::string_view bytes, int depth, MemberFilter keep);

}  // namespace addrsync
