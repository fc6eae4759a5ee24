// The commands of `zedod mcp`, each one pass that fills an Outcome. Internal
// to this package; see mcpcmd.h.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcpcmd/mcpcmd.h"
#include "config/settings.h"

namespace zedod::cli::mcpcmd {

// What every command works with: the working folder and the settings
// environment over the local file system.
struct Session {
  std::string cwd;
  config::Env env;
};

// Sets `o` to a complaint: "Error: <message>" on standard error, status 1.
void Complain(Outcome& o, std::string_view message);

void List(const Session& s, Outcome& o);
void Get(const Session& s, std::span<const std::string> args, Outcome& o);
void Add(const Session& s, std::span<const std::string> args, Outcome& o);
void AddJSON(const Session& s, std::span<const std::string> args, Outcome& o);
void Remove(const Session& s, std::span<const std::string> args, Outcome& o);
void ResetProjectChoices(const Session& s, Outcome& o);

// Takes `name` out of every project MCP file that defines it; answers the
// files changed. A file that cannot be read or is not a JSON object fails
// naming it, unchanged.
base::Result<std::vector<std::string>> RemoveFromProjectFiles(const Session& s,
                                                              const std::string& name);

}  // namespace zedod::cli::mcpcmd
