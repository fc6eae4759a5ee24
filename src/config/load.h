// Discovery of the settings files of the user and the project, and the
// multi-source load that folds them into the effective configuration of a
// session: rules per source with their roots, mode and bypass availability,
// hooks, auto-mode texts, search-ignore patterns, the sandbox section over
// the lists derived from the rules, and the side-model section.
//
// Files, in load order (later ones override earlier ones):
//   ~/.ziruva/settings.json, ~/.zedod/settings.json          userSettings
//   <cwd>/.ziruva/settings.json, <cwd>/.zedod/settings.json  projectSettings
//   <cwd>/.ziruva/settings.local.json, <cwd>/.zedod/settings.local.json
//                                                            localSettings
//
// Called by both front ends at start (and by the interactive application
// again after settings change), and by the `mcp` subcommand for discovery
// alone. Builds and returns new values; holds no lock. A MergedConfig is
// filled by one thread and then handed over.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/sandbox.h"
#include "config/settings.h"
#include "config/side_models.h"
#include "hook/hook.h"
#include "permission/settings.h"
#include "permission/types.h"

namespace zedod::config {

// One discovered settings file.
struct SourceFile {
  permission::RuleSource source;  // userSettings, projectSettings or localSettings
  std::string path;
  std::string root_path;  // what the file's path rules are read against
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

// Something the load set aside, to be shown to the user: a file skipped
// because it could not be read or parsed (the reason names the key and the
// expected type, or the line and column of a syntax error), or a value a
// file may not set (bypass mode from a project file). A missing file is no
// problem.
struct SettingsProblem {
  std::string path;
  std::string reason;
  // "<path>: <reason>".
  std::string Text() const;
  friend bool operator==(const SettingsProblem&, const SettingsProblem&) = default;
};

// The effective configuration. Every map exists (possibly empty).
struct MergedConfig {
  // Mode "auto" unless a file says otherwise; rules per source in file order
  // without duplicates; the other fields empty.
  permission::ToolPermissionContext perm_ctx;
  permission::SourceRoots source_roots;
  hook::HookMap hooks;
  std::optional<permission::AutoModeSettings> auto_mode;  // user, local, flag, policy combined
  std::map<permission::RuleSource, permission::AutoModeSettings> auto_mode_by_source;
  bool bypass_mode_disabled = false;
  std::vector<std::string> search_ignore_patterns;
  std::optional<SandboxSettings> sandbox;  // explicit sections over the derived lists
  bool analytics_disabled = false;
  std::string edit_last_queued_key;
  std::optional<SideModelSettings> side_models;
  // A user or local file set `disableAllHooks`: no hook of this configuration
  // runs. A project file cannot switch the user's hooks off.
  bool hooks_disabled = false;
  std::vector<SettingsProblem> problems;
  // Of an untrusted folder's files, each one whose widening entries were
  // left out, the reason naming them ("allow rules, hooks"); the same files
  // also have their notice in `problems`.
  std::vector<SettingsProblem> untrusted_ignored;

  // Adds allow rules under "cliArg", each once.
  void AddCLIRules(std::span<const std::string> rules);
  // The mode asked for on the command line: "plan" and unknown modes become
  // "default"; bypass only while not disabled by a file.
  void SetCLIMode(std::string_view mode);
  // The hook engine's record over `hooks`; absent when there are none or
  // hooks are disabled.
  std::optional<hook::Settings> HookSettings() const;
  // Records one source's auto-mode section (a copy, replacing an earlier one
  // of the same source) and recomputes `auto_mode`.
  void SetAutoModeForSource(const permission::RuleSource& source,
                            const permission::AutoModeSettings& section);
};

// The settings files that exist (Stat succeeds), in load order. Without a
// home folder the user files are not looked for.
std::vector<SourceFile> DiscoverSources(const Env& env, std::string_view cwd);

// Set to "1" in the environment, a run trusts its working folder (the front
// ends read it; named here for the notice on ignored files).
inline constexpr std::string_view kTrustWorkspaceEnv = "ZEDOD_TRUST_WORKSPACE";

// Whether the user trusts the working folder (cli/localenv/folder_trust.h). The project and
// local files of an untrusted folder may only narrow.
enum class FolderTrust { kTrusted, kUntrusted };

// Loads and folds every discovered file. Never fails: a file that cannot be
// read or parsed is skipped whole and reported in `problems`. In an untrusted
// folder the project and local files keep only what narrows (deny and ask
// rules, a "default" mode, the bypass ban, confining sandbox entries); what
// they would widen (allow rules, other modes, hooks, their auto-mode texts,
// MCP servers, loosening sandbox entries, side-model choices) is left out, and each such file
// gets one entry in `problems` naming what was ignored and how to trust the
// folder. User files are read whole either way.
MergedConfig LoadMultiSource(const Env& env, std::string_view cwd, FolderTrust trust);

}  // namespace zedod::config
