// What a session may load from its working folder's own files, decided once
// from the folder's trust. A repository can carry settings files, skills,
// agent definitions and MCP server files that widen what a session does
// (allow tools, declare hooks, start servers); in an untrusted folder those
// are left out. What cannot widen stays: settings that only narrow (kept by
// LoadMultiSource) and skills read as plain text by a run that registers no
// skill hooks.
//
// Both hosts build on these gates: the interactive session object
// (cli/tui/app) and the headless run (cli/headless). Neither tests the
// trust itself, so a source added here is gated for both at once.
//
// Built on the start's thread; the values never change after, so any thread
// may read them. The loaders read files on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/load.h"
#include "env/file_system.h"
#include "subagent/definition.h"

namespace zedod::cli::session {

struct FolderSources {
  config::FolderTrust trust = config::FolderTrust::kUntrusted;
  // The folder whose settings files bring plugins and MCP servers (and whose
  // changes the hot reload watches); empty when untrusted: only the user's
  // files count.
  std::string settings_project;
  // The folder whose skills load where a skill's frontmatter registers
  // hooks; empty when untrusted.
  std::string hook_skills_project;
  // The folder whose skills load as plain text, where no skill registers
  // hooks: the working folder either way.
  std::string text_skills_project;
  // Whether the folder's own agent definitions load: their frontmatter can
  // carry hooks.
  bool agent_definitions = false;
  // Whether servers from the project's own MCP files start.
  bool project_mcp_servers = false;

  // The MCP manager's project-trust seam, answering project_mcp_servers.
  std::function<bool()> McpProjectTrust() const;
};

// The one place the trust of `cwd` turns into what loads.
FolderSources DecideFolderSources(config::FolderTrust trust, std::string_view cwd);

// The trust of a start that asks nothing: the environment or the trust store
// says so (see cli/localenv/folder_trust.h).
config::FolderTrust StoredFolderTrust(std::string_view home, std::string_view cwd);

// The merged settings: the user's files whole, the folder's as its trust
// allows. Problems are in the result for the host to report its own way.
config::MergedConfig LoadSettings(const FolderSources& sources, std::string_view home,
                                  std::string_view cwd);

// The folder's own agent definitions (.zedod/agents, then .ziruva/agents);
// none unless `sources` lets them load. A file left out is named to `warn`.
std::vector<subagent::AgentDefinition> LoadProjectAgents(env::FileSystem& fs,
                                                         const FolderSources& sources,
                                                         const std::string& cwd,
                                                         const subagent::DefinitionWarning& warn);

}  // namespace zedod::cli::session
