// The settings edits of the plugin and MCP command lines: which settings file
// a scope names, and the keys written there (`enabledPlugins`, `mcpServers`,
// `disabledMcpServers`), and which scope's file lists a plugin or a disabled
// server. Every edit goes
// through config::EditSettingsFile, so keys this program does not know
// survive, the folder's writers are serialised, and the file is replaced
// atomically (sorted keys, two-space indent, final line feed, mode 0600).
//
// A file that exists but cannot be read or does not hold a JSON object is
// never overwritten; the edits say so in their status, naming the file.
//
// Called by the `mcp` subcommand (cli/mcpcmd) and later by the `plugin`
// subcommand, the plugin manager and the MCP panel. Any thread; an edit blocks while another writer
// holds the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"

namespace zedod::cli::pluginio {

// "local": <project>/.zedod/settings.local.json; "project":
// <project>/.zedod/settings.json; "user" and any other text:
// <home>/.zedod/settings.json, or the relative .zedod/settings.json when
// `env.home_dir` is empty.
std::string SettingsPathForScope(const config::Env& env, std::string_view scope,
                                 std::string_view project);

// Stores `server_json` (any JSON value) under mcpServers[name] of the scope's
// file, or removes the name when `server_json` is absent; an emptied
// `mcpServers` key goes away. Answers whether the name was there before.
// A missing, empty or blank file counts as an empty object. Text that does
// not decode fails with "invalid mcp server JSON: ..."; a file that cannot be
// read or does not hold a JSON object fails with an error naming it; in
// either case nothing is written. Removing a name that is not there writes
// nothing.
base::Result<bool> SetMCPServerInSettings(const config::Env& env, std::string_view name,
                                          const std::optional<std::string>& server_json,
                                          std::string_view scope, std::string_view project);

// Removes the whole `mcpServers` key of the scope's file and answers the
// names it held (sorted). A file without servers, or one that cannot be read
// or parsed, is left as it is and answers no names and no error.
base::Result<std::vector<std::string>> ClearMCPServersInSettings(const config::Env& env,
                                                                 std::string_view scope,
                                                                 std::string_view project);

// The first of "local", "project", "user" whose file has an `enabledPlugins`
// object holding the id (whatever its value); "user" when none does. Files
// that are missing or do not decode are passed over.
std::string FindPluginScope(const config::Env& env, std::string_view id, std::string_view project);

// Sets enabledPlugins[id] to `on` in the scope's file (a missing, empty or
// blank file is an empty object; an `enabledPlugins` that is not an object
// is replaced), creating its folder. Fails naming the file when it cannot be
// read, does not hold an object or cannot be written; it stays as it was.
base::Status EnablePluginInSettings(const config::Env& env, std::string_view id, bool on,
                                    std::string_view scope, std::string_view project);

// Removes the id from `enabledPlugins` of the scope's file, and the key when
// it empties. A missing file, or one without the id, is left alone (nothing
// is created); an unusable file fails as above and stays as it was.
base::Status RemovePluginFromSettings(const config::Env& env, std::string_view id,
                                      std::string_view scope, std::string_view project);

// Removes from the scope's file every `enabledPlugins` key of the
// marketplace (ending in "@<name>") and the name from
// `extraKnownMarketplaces`, dropping either object when it empties. A file
// that is missing, unreadable or not an object is left alone, and nothing is
// written when nothing was there; write failures are not reported.
void CleanMarketplaceFromSettings(const config::Env& env, std::string_view name,
                                  std::string_view scope, std::string_view project);

// Adds the name to `disabledMcpServers` of the scope's file (disabled) or
// removes every occurrence (enabled). The stored list keeps its text
// elements once each, in order; an emptied list removes the key. Writes the
// file even when nothing changed; fails as EnablePluginInSettings does.
base::Status SetMCPServerDisabled(const config::Env& env, std::string_view name, bool disabled,
                                  std::string_view scope, std::string_view project);

// The first of "local", "project", "user" whose `disabledMcpServers` list
// holds the name as a text; "user" when none does.
std::string FindMCPServerScope(const config::Env& env, std::string_view name,
                               std::string_view project);

}  // namespace zedod::cli::pluginio
