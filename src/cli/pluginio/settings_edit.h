// The settings edits of the plugin and MCP command lines: which settings file
// a scope names, and the `mcpServers` key written there. Every edit goes
// through config::EditSettingsFile, so keys this program does not know
// survive, the folder's writers are serialised, and the file is replaced
// atomically (sorted keys, two-space indent, final line feed, mode 0600).
//
// Called by the `mcp` subcommand (cli/mcpcmd) and later by the plugin
// manager. Any thread; an edit blocks while another writer holds the folder.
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

}  // namespace zedod::cli::pluginio
