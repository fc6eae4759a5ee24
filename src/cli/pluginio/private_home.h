// The one place where an uninstall reaches a plugin's private home (the
// folder its hooks see as their home): removing it when the last
// installation of the plugin goes. The folder is
// <plugins>/sandbox/<private-home form of the id>, and the removal never
// leaves <plugins>/sandbox/.
//
// Called by Uninstall on the caller's thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zedod::cli::pluginio {

base::Status RemovePluginPrivateHome(std::string_view plugins_dir, std::string_view id);

}  // namespace zedod::cli::pluginio
