// The MCP server entries of a project's files and of the settings.
//
// LoadProjectMCP reads `.mcp.json`, `.zedod/mcp.json` and `.ziruva/mcp.json`
// in every folder from the project root (the nearest folder holding `.git`)
// down to the working folder; MergeFromSettings adds the settings' servers
// over them. Called by the interactive application and the `mcp` subcommand,
// then BuildServerConfigs (build.h). Pure functions over the file system;
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/serverconfig/serverconfig.h"

namespace zedod::cli::mcpio {

using mcp::serverconfig::MCPConfig;
using mcp::serverconfig::MCPServerEntry;

// The scope every settings server gets.
inline constexpr std::string_view kScopeUser = "user";

// The folders from `cwd` (made absolute) up to the project root, both
// included; without a `.git` anywhere above, up to the file-system root.
std::vector<std::string> WalkUpToProjectRoot(std::string_view cwd);

// The servers of the project's files, a deeper folder and a later file of
// one folder replacing a server of the same name whole; each entry's origin
// is the file it came from. Absent when no file exists. A file that cannot
// be read fails with "read mcp config <path>: ...", one that does not parse
// with "parse mcp config <path>: ..."; nothing partial is returned.
base::Result<std::optional<MCPConfig>> LoadProjectMCP(std::string_view cwd);

struct MergeResult {
  std::optional<MCPConfig> config;
  std::vector<base::Error> errors;  // "settings.mcpServers[\"<name>\"]: ..." per bad entry
};

// Adds the settings' servers (name to raw JSON) over `config`, each with
// scope "user" and the given origin (the settings file or scope it came
// from, kept for the trust check). An empty map returns `config` unchanged.
MergeResult MergeFromSettings(std::optional<MCPConfig> config,
                              const std::map<std::string, base::json::RawJson>& settings,
                              std::string_view origin = "settings");

}  // namespace zedod::cli::mcpio
