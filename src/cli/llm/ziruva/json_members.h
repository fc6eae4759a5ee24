// Lookup among the member spans of a JSON object (base::json::ObjectMembers),
// matching a key the way a record field is matched: exactly first, then
// ignoring case. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zedod::cli::llm::ziruva {

using JsonMembers = std::vector<std::pair<std::string, std::string_view>>;

// The value text of member `key`, or nullptr.
inline const std::string_view* FindMember(const JsonMembers& members, std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : members) {
    if (base::json::EqualFoldKey(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace zedod::cli::llm::ziruva
