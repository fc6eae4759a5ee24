// What the plugin, skill and hook commands of the prompt ask of the
// interactive session: the plugin summaries and their light refresh, the
// full reload in two halves (computed on a worker, installed on the UI
// thread), the marketplace and validation services, the skill list and the
// hook inventory.
//
// The interactive session (cli/tui/app) implements it over its plugin
// state; the UI model's tests use small fakes. Everything here is plain
// values, so the UI never sees the plugin system's own types.
//
// THREAD-SAFETY: StageReload, AddMarketplace and UpdateMarketplace run on
// toolkit worker threads and touch none of the state the other calls read;
// everything else, and the install function a staged reload returns, runs
// on the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/core/turn_host.h"

namespace zedod::cli::tui::core {

// The handlers one plugin registers for one hook event, over all groups.
struct HookEntry {
  std::string event;
  int count = 0;
  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// One plugin's summary row, as the plugin manager lists it. Names, versions
// and descriptions come from plugin files as they are: whoever prints them
// sanitises them.
struct PluginInfo {
  std::string name;
  std::string source;  // the plugin id, "name@marketplace"
  std::string version;
  std::string description;
  bool enabled = false;
  int skills = 0;
  int agents = 0;
  int hooks = 0;
  int mcp_servers = 0;
  int commands = 0;
  std::vector<std::string> command_names;  // sorted, without repeats
  std::vector<std::string> agent_names;
  std::vector<std::string> skill_names;
  std::vector<HookEntry> hook_summary;
  std::string marketplace;  // after the id's first "@"; empty when none
  bool has_user_config = false;
  bool failed = false;  // a plugin that did not load; only the fields above the counts are set
  std::string failed_message;
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};

// One plugin load error.
struct PluginErrorInfo {
  std::string type;
  std::string plugin_id;  // empty: not tied to one plugin
  std::string message;
  friend bool operator==(const PluginErrorInfo&, const PluginErrorInfo&) = default;
};

// What the plugin manager shows: the rows, the plugin commands, the errors.
struct PluginPanelData {
  std::vector<PluginInfo> plugins;
  std::vector<PluginCommandSummary> commands;
  std::vector<PluginErrorInfo> errors;
};

// A full reload computed off the UI thread: its counts, and the step that
// makes it the session's state. `install` runs on the UI thread; while a
// turn runs, the agent keeps its tool set and gets the new MCP tools once
// the session is idle again (PluginHost::SessionIdle).
struct StagedReload {
  ReloadCounts counts;
  std::function<void(bool turn_running)> install;
};

// A configured marketplace and how its source reads.
struct MarketplaceEntry {
  std::string name;
  std::string source;  // the repository, URL or folder; the source type when none
};

// One finding of a plugin folder's validation.
struct ValidationFinding {
  std::string level;  // "error" or "warning"
  std::string message;
};

// One skill as the skill list shows it.
struct SkillDetail {
  std::string name;
  std::string description;
  std::string content;
};

// One configured hook as the hook list shows it.
struct HookRow {
  std::string id;  // the key of the session's disabled set
  std::string scope;
  std::string event;
  std::string matcher;
  std::string command;  // the command, else the URL, else the prompt
  bool disabled = false;
  std::string type;       // the handler's type ("command", "http", "prompt", ...)
  std::string source;     // "plugin" for a plugin's handler
  std::string plugin_id;  // the plugin's id, when it has one
};

class PluginHost {
 public:
  virtual ~PluginHost() = default;

  // ---- plugin summaries ----
  // Re-reads settings and plugins and rebuilds the rows, commands, errors
  // and command registry; skills, hooks and MCP servers stay as they are.
  virtual void ReloadPluginInfo() = 0;
  virtual PluginPanelData PluginData() const = 0;
  // The counts of the start-up load or of the last installed reload.
  virtual ReloadCounts LastReloadResult() const = 0;
  // Computes a full reload (plugins, skills, plugin hooks, MCP servers) on
  // the calling worker thread.
  virtual StagedReload StageReload() = 0;
  // No turn runs any more: MCP tools a reload installed during the turn
  // reach the agent now.
  virtual void SessionIdle() = 0;

  // ---- marketplaces and validation ----
  virtual base::Result<std::vector<MarketplaceEntry>> ListMarketplaces() = 0;
  // Adds the marketplace the user typed; its recorded name. Worker thread.
  virtual base::Result<std::string> AddMarketplace(std::string_view source) = 0;
  // Removes the marketplace with its files; a local folder stays.
  virtual base::Status RemoveMarketplace(std::string_view name) = 0;
  // Updates one marketplace. Worker thread.
  virtual base::Status UpdateMarketplace(std::string_view name) = 0;
  virtual std::vector<ValidationFinding> ValidatePlugin(std::string_view folder) = 0;

  // ---- skills and hooks ----
  // Loads the skills afresh; on success they become the session's list.
  // The session's list either way.
  virtual std::vector<SkillDetail> ReloadSkills() = 0;
  // Every configured hook; none while the agent does not exist.
  virtual std::optional<std::vector<HookRow>> HookInventory() const = 0;
  // Switches one hook off (or on again) for this session.
  virtual void SetHookDisabled(std::string_view id, bool disabled) = 0;
  // The ids of the hooks switched off now.
  virtual std::vector<std::string> DisabledHookIDs() const {
    std::vector<std::string> out;
    if (auto rows = HookInventory()) {
      for (const HookRow& r : *rows) {
        if (r.disabled) out.push_back(r.id);
      }
    }
    return out;
  }
};

}  // namespace zedod::cli::tui::core
