/*
 * Derives a plugin's private home from its id and removes it, stopping before any removal when the
 * id fails the path checks.
 */
#include "cli/pluginio/private_home.h"

#include "cli/pluginio/local_tree.h"
#include "cli/pluginio/plugins_dir.h"

namespace zedod::cli::pluginio {

base::Status RemovePluginPrivateHome(std::string_view plugins_dir, std::string_view id) {
  auto home = PluginSandboxDir(plugins_dir, id);
  if (!home) return base::Fail(home.error());
  return RemoveInsidePluginsArea(plugins_dir, "sandbox", *home);
}

}  // namespace zedod::cli::pluginio
