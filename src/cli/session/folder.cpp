/*
 * Maps a folder's trust to a set of gates and loads settings and agent definitions through them.
 * The gates are computed once and passed by reference to the loaders, which never look the trust
 * up again.
 */
#include "cli/session/folder.h"

#include "base/path.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/folder_trust.h"

namespace zedod::cli::session {

std::function<bool()> FolderSources::McpProjectTrust() const {
  // Captures a copy of the flag, not this, so the function may outlive the FolderSources it came
  // from.
  return [allowed = project_mcp_servers] { return allowed; };
}

FolderSources DecideFolderSources(config::FolderTrust trust, std::string_view cwd) {
  // Any value other than kTrusted closes the gates. For /w, trusted gives /w in all three folder
  // fields; otherwise only text_skills_project keeps it.
  const bool trusted = trust == config::FolderTrust::kTrusted;
  const std::string own = trusted ? std::string(cwd) : std::string();
  return FolderSources{.trust = trust,
                       .settings_project = own,
                       .hook_skills_project = own,
                       .text_skills_project = std::string(cwd),
                       .agent_definitions = trusted,
                       .project_mcp_servers = trusted};
}

config::FolderTrust StoredFolderTrust(std::string_view home, std::string_view cwd) {
  return localenv::WorkspaceTrusted(home, cwd) ? config::FolderTrust::kTrusted
                                              : config::FolderTrust::kUntrusted;
}

config::MergedConfig LoadSettings(const FolderSources& sources, std::string_view home,
                                  std::string_view cwd) {
  // The folder is passed even when untrusted; the trust argument is what limits its settings.
  return config::LoadMultiSource(
      config::Env{.fs = std::make_shared<localenv::FS>(), .home_dir = std::string(home)}, cwd,
      sources.trust);
}

std::vector<subagent::AgentDefinition> LoadProjectAgents(env::FileSystem& fs,
                                                         const FolderSources& sources,
                                                         const std::string& cwd,
                                                         const subagent::DefinitionWarning& warn) {
  // Returns before touching the disk, so an untrusted folder's files cause no warnings either.
  if (!sources.agent_definitions) return {};
  return subagent::LoadAgentDefinitionsFromDirs(
      fs, {base::path::Join(cwd, ".zedod/agents"), base::path::Join(cwd, ".ziruva/agents")}, cwd,
      warn);
}

}  // namespace zedod::cli::session
