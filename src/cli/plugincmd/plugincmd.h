// `zedod plugin ...`: manages plugins and plugin marketplaces from the shell
// without starting a session: list, install, uninstall, update, enable,
// disable, configure, marketplace (add, list, remove, update) and validate,
// each a thin layer over the plugin file services (cli/pluginio) and the
// `enabledPlugins` key of the settings files. Nothing here reads the merged
// settings or starts the agent.
//
// Results go to `out` as plain lines, complaints to `err`; the answer is the
// process status, 0, or 1 after a complaint. Names and texts that come from
// manifests, registries and marketplaces are shown through the terminal
// sanitiser.
//
// Called by the process entry with every argument after the word "plugin",
// before any flag is parsed. Runs on the calling thread, which git commands
// and `configure`'s questions block; ending `ctx` stops a git command and a
// question that waits for its answer.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zedod::cli::plugincmd {

using Writer = std::function<void(std::string_view)>;

struct Options {
  std::string cwd;   // the working folder, read once by the caller; may be empty
  std::string home;  // the user's home folder; may be empty
  int in_fd = 0;     // where `configure` reads its answers
  Writer out;        // standard output
  Writer err;        // standard error
};

int RunPlugin(const base::Context& ctx, std::span<const std::string> args, const Options& options);

}  // namespace zedod::cli::plugincmd
