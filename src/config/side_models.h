// The `sideModels` section of a settings file and the model chains built from
// it for the side requests (session naming, team-task intent, the auto-mode
// classifier, memory review, the general-purpose sub-agent). A chain is tried
// in order: its head, the fallbacks, then the session's main model as tail.
//
// Read by the settings loader (load.h) and by Parse (settings.h); the chains
// are asked for by the side-model experiment, the headless runner and the
// interactive application. Pure functions over values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::config {

// The side roles that may name a model of their own. Compared exactly; any
// other role has no model of its own.
inline constexpr std::string_view kRoleRename = "rename";
inline constexpr std::string_view kRolePresence = "presence";
inline constexpr std::string_view kRolePermission = "permission";
inline constexpr std::string_view kRoleMemoryReview = "memoryReview";
inline constexpr std::string_view kRoleGeneralPurpose = "generalPurpose";

// {"default"?,"fallback"?,"permission"?,"rename"?,"presence"?,"memoryReview"?,
// "generalPurpose"?}. An empty string counts as unset.
struct SideModelSettings {
  std::string default_model;          // "default": head of every role but generalPurpose
  std::vector<std::string> fallback;  // tried after the head; empty: the built-in fallbacks
  std::string permission;
  std::string rename;
  std::string presence;
  std::string memory_review;
  std::string general_purpose;  // empty: the sub-agent has no side chain
  friend bool operator==(const SideModelSettings&, const SideModelSettings&) = default;
};

base::Result<SideModelSettings> SideModelSettingsFromJSON(const base::json::Json& value,
                                                          const std::string& path = "");
// Keys in the order above, empty values left out.
void WriteJSON(base::json::Writer& writer, const SideModelSettings& settings);

// Every operation takes the settings as a pointer that is null when no file
// has a `sideModels` section; each returns a fresh list, possibly empty.

// The chain of `role`: its head (the role's model, else `default`, else the
// built-in default side model; generalPurpose only has its own model), the
// fallbacks, then `tail`; each name as the router must see it (aliases,
// retired names and pseudo models resolved), empty and repeated entries
// dropped.
std::vector<std::string> ResolveChain(const SideModelSettings* settings, std::string_view role,
                                      std::string_view tail);
// The same chain for a head chosen by the caller.
std::vector<std::string> ResolveChainWithHead(const SideModelSettings* settings,
                                              std::string_view head, std::string_view tail);
// The general-purpose sub-agent's chain: empty unless that role has a model.
std::vector<std::string> ResolveGeneralPurposeChain(const SideModelSettings* settings,
                                                    std::string_view tail);
// Whether the settings choose the head of `role` themselves.
bool RoleConfigured(const SideModelSettings* settings, std::string_view role);

// Folds `later` into `base`: each non-empty string replaces the base's, a
// non-empty fallback list replaces the base's list whole. A null `later`
// leaves `base` as it is (absent stays absent); an absent base starts empty.
void MergeSideModelSettings(std::optional<SideModelSettings>& base, const SideModelSettings* later);

inline const SideModelSettings* SideModelsOrNull(const std::optional<SideModelSettings>& s) {
  return s ? &*s : nullptr;
}

}  // namespace zedod::config
