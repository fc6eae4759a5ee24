// The settings file model: one JSON object configuring permissions, hooks,
// the command sandbox, side models, plugins, MCP servers and a few
// preferences. Parse reads one file's text, Merge folds several in order, and
// Env is the settings environment through which the loaders and writers of
// this package reach files.
//
// Parse and Merge are used by the settings loader (load.h), the interactive
// application (plugins and MCP servers from up to eight files) and the `mcp`
// subcommand. Writing never goes through this record: the writers edit the
// raw JSON so that keys unknown here survive (persist.h). Pure functions over
// values; any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/sandbox.h"
#include "config/side_models.h"
#include "env/file_system.h"
#include "env/shell.h"
#include "hook/hook.h"
#include "permission/settings.h"

namespace zedod::config {

// The settings environment: the file system (the local one in the hosts), an
// optional shell (used only to ask git about ignore rules when a local
// settings file is written) and the user's home folder (may be empty).
struct Env {
  std::shared_ptr<env::FileSystem> fs;
  std::shared_ptr<env::Shell> shell;
  std::string home_dir;
};

// A marketplace reference; its source is kept as written.
struct MarketplaceRef {
  base::json::RawJson source;
  friend bool operator==(const MarketplaceRef&, const MarketplaceRef&) = default;
};

// Stored option values of one plugin.
struct PluginConfig {
  std::map<std::string, base::json::Json> options;
  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};

struct SearchSettings {
  std::vector<std::string> ignore;  // extra search-ignore patterns
  friend bool operator==(const SearchSettings&, const SearchSettings&) = default;
};

struct AnalyticsSettings {
  bool disabled = false;
  friend bool operator==(const AnalyticsSettings&, const AnalyticsSettings&) = default;
};

struct InputSettings {
  std::string edit_last_queued_key;  // "editLastQueuedKey"
  friend bool operator==(const InputSettings&, const InputSettings&) = default;
};

// One settings file. An absent section (std::nullopt) contributes nothing; an
// empty one takes part in merges with empty lists.
struct Settings {
  std::optional<permission::Settings> permissions;
  std::optional<permission::AutoModeSettings> auto_mode;
  hook::HookMap hooks;
  bool disable_all_hooks = false;
  std::optional<SearchSettings> search;
  std::optional<SandboxSettings> sandbox;
  std::optional<AnalyticsSettings> analytics;
  std::optional<InputSettings> input;
  std::optional<SideModelSettings> side_models;
  std::map<std::string, bool> enabled_plugins;
  std::map<std::string, MarketplaceRef> extra_known_marketplaces;
  std::map<std::string, PluginConfig> plugin_configs;
  std::vector<std::string> disabled_mcp_servers;
  std::vector<std::string> enabled_mcp_servers;
  std::map<std::string, base::json::RawJson> mcp_servers;
  std::vector<MarketplaceRef> strict_known_marketplaces;
  std::vector<MarketplaceRef> blocked_marketplaces;

  // The hook engine's record over this file's hooks; absent when there are
  // none or when `disableAllHooks` is set.
  std::optional<hook::Settings> HookSettings() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads one file's text. Keys match exactly first, then ignoring case;
// unknown keys are ignored; "null" is an empty record. Malformed JSON, an
// empty text, a value that is not an object, or a known key of the wrong type
// fail with the decoder's error; there is no partial result. `origin` is
// given to every hook handler.
base::Result<Settings> Parse(std::string_view text, const hook::Origin& origin = {});

// Folds `files` in order into a new record (see the table in settings.cpp);
// null entries are skipped. The result never carries `analytics`.
Settings Merge(const std::vector<const Settings*>& files);

}  // namespace zedod::config
