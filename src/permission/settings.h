// The two sections of a settings file that belong to the permission engine:
// `autoMode` (what the auto-mode classifier is told to allow and refuse) and
// `permissions` (rule lists and the default mode). The settings loader reads
// and merges them; the classifier and the engine's builders consume them.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::permission {

// {"allow"?,"soft_deny"?,"deny"?,"environment"?}, each a list of strings left
// out when empty. A list that is present, even empty, replaces the matching
// default section of the classifier's system prompt; an absent one (a missing
// key or null) keeps the default, so reading keeps the difference.
struct AutoModeSettings {
  using List = std::optional<std::vector<std::string>>;
  List allow;
  List soft_deny;
  List deny;
  List environment;
  friend bool operator==(const AutoModeSettings&, const AutoModeSettings&) = default;
};

// The soft-deny entries followed by the deny entries; nothing for absent settings.
std::vector<std::string> NormalizedSoftDeny(const AutoModeSettings* settings);

void WriteJSON(base::json::Writer& writer, const AutoModeSettings& settings);
base::Result<AutoModeSettings> AutoModeSettingsFromJSON(const base::json::Json& value);

// The value of `disableBypassPermissionsMode` that switches bypass mode off.
inline constexpr std::string_view kDisableBypassValue = "disable";

// {"allow"?,"ask"?,"deny"?,"defaultMode"?,"disableBypassPermissionsMode"?},
// each left out when empty.
struct Settings {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  std::string default_mode;
  std::string disable_bypass_permissions_mode;
  friend bool operator==(const Settings&, const Settings&) = default;
};

void WriteJSON(base::json::Writer& writer, const Settings& settings);
base::Result<Settings> SettingsFromJSON(const base::json::Json& value);

}  // namespace zedod::permission
