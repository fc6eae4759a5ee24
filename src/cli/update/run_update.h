// `zedod update`: prints the build's version, asks the release location (or,
// for npm installs, the npm registry) for the newest one, and installs it
// (or, for npm installs, says how to). Texts come from the message
// catalogue; plain lines go to `out`, failures to `err`.
//
// Called by the process entry on the main thread; blocks until done or until
// `ctx` ends.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "cli/update/updater.h"

namespace zedod::cli::update {

using Writer = std::function<void(std::string_view)>;

// The process's exit status: 0, or 1 after a failed check or download.
int RunUpdate(const base::Context& ctx, std::string_view current_version, const Updater& updater,
              const Writer& out, const Writer& err);

}  // namespace zedod::cli::update
