// LoadedPlugin: one plugin as a session sees it, the record loading fills
// and the dependency check, the integration and the plugin manager read.
// A plain value; owned by whoever holds the load result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hook/hook.h"
#include "mcp/serverconfig/serverconfig.h"
#include "plugin/manifest.h"

namespace zedod::plugin {

struct LoadedPlugin {
  Manifest manifest;      // empty for a plugin that was not loaded
  std::string source;     // the plugin id, "name@marketplace"
  std::string path;       // the plugin's folder
  std::string data_path;  // the plugin's data folder; empty when not loaded
  bool enabled = false;   // enabled by the user, and its dependencies met
  std::vector<std::string> commands_paths;
  std::vector<std::string> agents_paths;
  std::vector<std::string> skills_paths;
  std::optional<hook::Settings> hooks_config;  // none when the plugin has no hooks
  std::optional<mcp::serverconfig::ServerMap> mcp_servers;
  std::vector<std::string> warnings;
};

}  // namespace zedod::plugin
