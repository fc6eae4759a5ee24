// Plugin dependencies: the closure of ids to install, in an order where every
// dependency comes before the plugins that need it, and the load-time check
// that disables enabled plugins whose dependencies are not enabled.
//
// The closure is called by the installer, the check by loading. Both are
// pure over their arguments (the lookup may read files); any thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "plugin/loaded.h"

namespace zedod::plugin {

// A plugin id's dependencies as its manifest lists them, or an error.
using DependencyLookup =
    std::function<base::Result<std::vector<std::string>>(const std::string& id)>;

// The ids to install for `root`, dependencies first and the root last, each
// once. A bare dependency takes the marketplace of the plugin naming it; ids
// in `installed` (may be null) are neither looked up nor returned, the root
// excepted. A cycle fails with the PluginError {"dependency-cycle", the id
// met twice, "circular dependency detected"}; a lookup error is returned
// unchanged. The walk keeps its own stack: depth costs heap, not stack.
base::Result<std::vector<std::string>> ResolveDependencyClosure(
    std::string_view root, const DependencyLookup& lookup,
    const std::unordered_set<std::string>* installed = nullptr);

// Disables (enabled = false) every plugin of `plugins` outside the largest
// set of enabled plugins whose dependencies are all met within the set, and
// returns their ids. A dependency is met by an enabled plugin of exactly that
// id, or by the first plugin (in list order) with the dependency's name part
// while that one stays enabled. The result does not depend on visiting order.
std::set<std::string> VerifyDependencies(std::vector<LoadedPlugin>& plugins);

}  // namespace zedod::plugin
