#include "plugin/dependencies.h"

#include <deque>
#include <unordered_map>

#include "plugin/errors.h"

namespace zedod::plugin {
namespace {

// One plugin on the walk's path: its dependencies and the next one to visit.
struct Frame {
  std::string id;
  std::string marketplace;
  std::vector<std::string> deps;
  std::size_t next = 0;
  bool root = false;
};

std::string Qualify(const std::string& dep, const std::string& marketplace) {
  if (marketplace.empty() || !ParseIdentifier(dep).marketplace.empty()) return dep;
  return FormatIdentifier(dep, marketplace);
}

}  // namespace

base::Result<std::vector<std::string>> ResolveDependencyClosure(
    std::string_view root, const DependencyLookup& lookup,
    const std::unordered_set<std::string>* installed) {
  std::unordered_set<std::string> done;
  std::unordered_set<std::string> in_progress;
  std::vector<std::string> out;
  std::vector<Frame> stack;
  auto is_installed = [&](const std::string& id) {
    return installed != nullptr && installed->contains(id);
  };
  // Starts the visit of `id`: nothing when done, a cycle when on the path.
  auto enter = [&](std::string id, bool is_root) -> base::Status {
    if (done.contains(id)) return base::Ok();
    if (in_progress.contains(id)) {
      return base::Fail(ToError(
          PluginError{std::string(kErrDependencyCycle), id, "circular dependency detected"}));
    }
    in_progress.insert(id);
    auto deps = lookup(id);
    if (!deps) return base::Fail(deps.error());
    Frame frame{.id = std::move(id), .deps = std::move(*deps), .root = is_root};
    frame.marketplace = ParseIdentifier(frame.id).marketplace;
    stack.push_back(std::move(frame));
    return base::Ok();
  };

  if (auto st = enter(std::string(root), true); !st) return base::Fail(st.error());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.deps.size()) {
      std::string dep = Qualify(top.deps[top.next++], top.marketplace);
      if (is_installed(dep)) continue;
      if (auto st = enter(std::move(dep), false); !st) return base::Fail(st.error());
      continue;
    }
    in_progress.erase(top.id);
    done.insert(top.id);
    if (top.root || !is_installed(top.id)) out.push_back(std::move(top.id));
    stack.pop_back();
  }
  return out;
}

std::set<std::string> VerifyDependencies(std::vector<LoadedPlugin>& plugins) {
  // Ids as small numbers: the plugin whose dependencies count for each (the
  // last with that id, as a map keyed by id keeps it) and whether it is on.
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<const LoadedPlugin*> by_id;
  std::vector<char> enabled;
  for (const LoadedPlugin& p : plugins) {
    auto [it, added] = index_of.try_emplace(p.source, by_id.size());
    if (added) {
      by_id.push_back(&p);
      enabled.push_back(0);
    } else {
      by_id[it->second] = &p;
    }
    if (p.enabled) enabled[it->second] = 1;
  }
  std::unordered_map<std::string, std::size_t> first_by_name;
  for (const LoadedPlugin& p : plugins) {
    first_by_name.try_emplace(ParseIdentifier(p.source).name, index_of.at(p.source));
  }

  // Each dependency as the two ids that can meet it (npos: none).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Need {
    std::size_t exact = kNone;
    std::size_t by_name = kNone;
  };
  const std::size_t n = by_id.size();
  std::vector<std::vector<Need>> needs(n);
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!enabled[i]) continue;
    for (const std::string& dep : by_id[i]->manifest.dependencies) {
      Need need;
      if (auto it = index_of.find(dep); it != index_of.end()) need.exact = it->second;
      if (auto it = first_by_name.find(ParseIdentifier(dep).name); it != first_by_name.end()) {
        need.by_name = it->second;
      }
      needs[i].push_back(need);
      if (need.exact != kNone) dependents[need.exact].push_back(i);
      if (need.by_name != kNone && need.by_name != need.exact) {
        dependents[need.by_name].push_back(i);
      }
    }
  }
  auto met = [&](std::size_t i) {
    for (const Need& need : needs[i]) {
      const bool ok = (need.exact != kNone && enabled[need.exact]) ||
                      (need.by_name != kNone && enabled[need.by_name]);
      if (!ok) return false;
    }
    return true;
  };

  // A worklist instead of repeated passes: a plugin is looked at again only
  // when one it relies on was switched off. Both reach the same largest set.
  std::deque<std::size_t> work;
  for (std::size_t i = 0; i < n; ++i) {
    if (enabled[i]) work.push_back(i);
  }
  std::set<std::string> disabled;
  while (!work.empty()) {
    const std::size_t i = work.front();
    work.pop_front();
    if (!enabled[i] || met(i)) continue;
    enabled[i] = 0;
    disabled.insert(by_id[i]->source);
    for (std::size_t d : dependents[i]) {
      if (enabled[d]) work.push_back(d);
    }
  }
  for (LoadedPlugin& p : plugins) {
    if (disabled.contains(p.source)) p.enabled = false;
  }
  return disabled;
}

}  // namespace zedod::plugin
