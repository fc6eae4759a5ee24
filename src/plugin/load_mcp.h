// The MCP servers a plugin brings: its .mcp.json, then the manifest's
// `mcpServers` (a path, an object of named servers, or a list of those)
// merged over it. Part of plugin loading (load.h); package-internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "env/file_system.h"
#include "mcp/serverconfig/serverconfig.h"

namespace zedod::plugin {

// Fills `servers` (none when no server was found) and appends a warning for
// every entry that was skipped. Never fails.
void LoadPluginMCPServers(env::FileSystem& fs, std::string_view plugin_dir,
                          const base::json::RawJson& manifest_servers,
                          std::optional<mcp::serverconfig::ServerMap>& servers,
                          std::vector<std::string>& warnings);

}  // namespace zedod::plugin
