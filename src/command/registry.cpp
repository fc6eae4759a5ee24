/*
 * Files a copy of each plugin entry under its qualified name, its short name and its aliases, then
 * resolves a typed name by trying those three maps in that order. The first map that holds the
 * name decides, and several candidates there pass through DedupeAndSort.
 */
#include "command/registry.h"

#include <algorithm>
#include <set>

#include "command/command.h"

namespace zedod::command {

std::string BareName(std::string_view qualified) {
  size_t colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(qualified.substr(colon + 1));
}

std::vector<PluginEntry> DedupeAndSort(const std::vector<PluginEntry>& entries) {
  std::vector<PluginEntry> out;
  // The views point into `entries`; views into `out` would dangle once it grows or is sorted.
  std::set<std::string_view> seen;
  for (const PluginEntry& e : entries) {
    if (seen.insert(e.qualified).second) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const PluginEntry& a, const PluginEntry& b) {
    return a.qualified < b.qualified;
  });
  return out;
}

void PluginRegistry::Register(const PluginEntry& entry) {
  if (entry.qualified.empty()) return;
  // Only this map replaces. The other two append, so registering "p:run" twice leaves two copies
  // under "run", and Lookup("run") answers with a one-element candidate list, not a match.
  qualified_.insert_or_assign(entry.qualified, entry);
  auto index = [&](std::map<std::string, std::vector<PluginEntry>, std::less<>>& into,
                   const std::string& name) {
    if (IsReserved(name)) {
      rejected_.push_back({entry.qualified, name, std::string(kReasonReservedName)});
    } else {
      into[name].push_back(entry);
    }
  };
  if (std::string bare = BareName(entry.qualified); !bare.empty()) index(bare_, bare);
  for (const std::string& alias : entry.aliases) {
    if (!alias.empty()) index(alias_, alias);
  }
}

LookupResult PluginRegistry::Lookup(std::string_view name) const {
  if (name.empty()) return {};
  if (auto it = qualified_.find(name); it != qualified_.end()) return {.match = it->second};
  // An ambiguous short name returns here too, so it hides an alias of the same spelling.
  for (const auto* index : {&bare_, &alias_}) {
    auto it = index->find(name);
    if (it == index->end() || it->second.empty()) continue;
    if (it->second.size() == 1) return {.match = it->second.front()};
    return {.disambig = DedupeAndSort(it->second)};
  }
  return {};
}

LookupResult Lookup(const PluginRegistry* registry, std::string_view name) {
  return registry ? registry->Lookup(name) : LookupResult{};
}

}  // namespace zedod::command
