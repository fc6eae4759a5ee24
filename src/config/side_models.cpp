/*
 * Turns the side model settings into ordered lists of models to try, and reads, writes and merges
 * those settings. A chain starts from the head HeadOf picks for a role, or one given by the
 * caller; ResolveChainWithHead adds fallbacks and the tail, passing each name through
 * AppendDistinct, which resolves it and drops repeats. RoleModel is the single map from role name
 * to field, so a new role with its own model must be added there as well as to the reader, the
 * writer and the merge.
 */
#include "config/side_models.h"

#include <algorithm>

#include "provider/model_config.h"

namespace zedod::config {
namespace {

namespace json = base::json;

// The field of the role's own model; nullptr for a role without one.
const std::string* RoleModel(const SideModelSettings& s, std::string_view role) {
  // The pointer refers into `s` and is valid only as long as `s` is.
  if (role == kRoleRename) return &s.rename;
  if (role == kRolePresence) return &s.presence;
  if (role == kRolePermission) return &s.permission;
  if (role == kRoleMemoryReview) return &s.memory_review;
  if (role == kRoleGeneralPurpose) return &s.general_purpose;
  return nullptr;
}

std::string HeadOf(const SideModelSettings* s, std::string_view role) {
  if (s != nullptr) {
    const std::string* own = RoleModel(*s, role);
    if (own != nullptr && !own->empty()) return *own;
  }
  // Must come before the default is looked at: this role never borrows a head, and the empty
  // result means it has none.
  if (role == kRoleGeneralPurpose) return "";
  if (s != nullptr && !s->default_model.empty()) return s->default_model;
  return provider::DefaultSideModel();
}

// Each name enters the chain as the router must see it (an alias, a retired
// name or "auto" as the model it stands for), so a chain names every model
// once and sends each under its real name.
void AppendDistinct(std::vector<std::string>& chain, std::string_view choice) {
  if (choice.empty()) return;
  std::string name = provider::ResolveChoice(choice);
  // Compared after resolving, so an alias and the real name of one model collapse into a single
  // entry at the earlier position.
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) return;
  chain.push_back(std::move(name));
}

void ReplaceIfSet(std::string& base, const std::string& later) {
  if (!later.empty()) base = later;
}

}  // namespace

base::Result<SideModelSettings> SideModelSettingsFromJSON(const json::Json& value,
                                                          const std::string& path) {
  SideModelSettings s;
  auto st = json::RecordReader(value, path)
                .Str("default", s.default_model)
                .StrList("fallback", s.fallback)
                .Str("permission", s.permission)
                .Str("rename", s.rename)
                .Str("presence", s.presence)
                .Str("memoryReview", s.memory_review)
                .Str("generalPurpose", s.general_purpose)
                .Done();
  // The reads are chained and their outcome is checked once here; a failure discards the fields
  // already filled.
  if (!st) return base::Fail(st.error());
  return s;
}

void WriteJSON(json::Writer& w, const SideModelSettings& s) {
  w.BeginObject();
  w.StringIfNotEmpty("default", s.default_model);
  if (!s.fallback.empty()) {
    w.Key("fallback").BeginArray();
    for (const std::string& name : s.fallback) w.String(name);
    w.EndArray();
  }
  w.StringIfNotEmpty("permission", s.permission);
  w.StringIfNotEmpty("rename", s.rename);
  w.StringIfNotEmpty("presence", s.presence);
  w.StringIfNotEmpty("memoryReview", s.memory_review);
  w.StringIfNotEmpty("generalPurpose", s.general_purpose);
  w.EndObject();
}

std::vector<std::string> ResolveChainWithHead(const SideModelSettings* settings,
                                              std::string_view head, std::string_view tail) {
  const std::vector<std::string>* fallback = nullptr;
  // Configured fallbacks apply even without a head, but the built-in ones only follow a head. With
  // null settings, an empty head and tail "m", the chain is just "m" resolved.
  if (settings != nullptr && !settings->fallback.empty()) {
    fallback = &settings->fallback;
  } else if (!head.empty()) {
    fallback = &provider::DefaultSideFallbacks();
  }
  std::vector<std::string> chain;
  AppendDistinct(chain, head);
  if (fallback != nullptr) {
    for (const std::string& name : *fallback) AppendDistinct(chain, name);
  }
  // A tail that already occurs earlier keeps that place and is not tried again at the end.
  AppendDistinct(chain, tail);
  return chain;
}

std::vector<std::string> ResolveChain(const SideModelSettings* settings, std::string_view role,
                                      std::string_view tail) {
  return ResolveChainWithHead(settings, HeadOf(settings, role), tail);
}

std::vector<std::string> ResolveGeneralPurposeChain(const SideModelSettings* settings,
                                                    std::string_view tail) {
  // Needed because ResolveChain with an empty head would still return the configured fallbacks and
  // the tail, giving this role a chain it was not set up for.
  if (settings == nullptr || settings->general_purpose.empty()) return {};
  return ResolveChain(settings, kRoleGeneralPurpose, tail);
}

// Follows the same order as HeadOf but stops before the built-in model, so true means the head
// comes from a settings file. A role without its own field counts as configured when a default is
// set.
bool RoleConfigured(const SideModelSettings* settings, std::string_view role) {
  if (settings == nullptr) return false;
  const std::string* own = RoleModel(*settings, role);
  if (own != nullptr && !own->empty()) return true;
  if (role == kRoleGeneralPurpose) return false;
  return !settings->default_model.empty();
}

void MergeSideModelSettings(std::optional<SideModelSettings>& base,
                            const SideModelSettings* later) {
  if (later == nullptr) return;
  // A later section with nothing set still makes the merged section present, though empty.
  if (!base) base.emplace();
  ReplaceIfSet(base->default_model, later->default_model);
  ReplaceIfSet(base->permission, later->permission);
  ReplaceIfSet(base->rename, later->rename);
  ReplaceIfSet(base->presence, later->presence);
  ReplaceIfSet(base->memory_review, later->memory_review);
  ReplaceIfSet(base->general_purpose, later->general_purpose);
  if (!later->fallback.empty()) base->fallback = later->fallback;
}

}  // namespace zedod::config
