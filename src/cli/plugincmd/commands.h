// The commands of `zedod plugin`, each one pass that writes its lines and
// answers the status. Internal to this package; see plugincmd.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/plugincmd/plugincmd.h"
#include "cli/pluginio/marketplaces.h"
#include "platform/termui/text.h"

namespace zedod::cli::plugincmd {

using platform::termui::SanitizeLine;

// What every command works with.
struct Session {
  base::Context ctx;
  std::string cwd;
  pluginio::PluginStore store;  // the plugins folder, files, home and working folder
  int in_fd = 0;
  Writer out;
  Writer err;

  // Writes `text` to standard error and answers 1.
  int Complain(std::string_view text) const;
  // "Error: <message>" on standard error; answers 1.
  int Fail(std::string_view message) const;
};

// A service's message: sanitised, keeping its line feeds (git's words follow
// one).
std::string Message(std::string_view text);

// The arguments of a command that takes the scope option.
struct ScopedArgs {
  std::optional<std::string> scope;  // the last --scope given
  std::vector<std::string> positional;
};
// Reads the scope option (-s or --scope, "value" next or "=value") anywhere
// among `args`; nullopt after the invalid-scope complaint.
std::optional<ScopedArgs> ParseScoped(const Session& s, std::span<const std::string> args);

int List(const Session& s);
int Install(const Session& s, std::span<const std::string> args);
int Uninstall(const Session& s, std::span<const std::string> args);
int Update(const Session& s, std::span<const std::string> args);
int Enable(const Session& s, std::span<const std::string> args, bool on);
int Configure(const Session& s, std::span<const std::string> args);
int Marketplace(const Session& s, std::span<const std::string> args);
int Validate(const Session& s, std::span<const std::string> args);

}  // namespace zedod::cli::plugincmd
