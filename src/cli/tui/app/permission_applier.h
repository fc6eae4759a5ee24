// Makes permission answers that are meant to last last: the permission
// engine hands it the updates that are not for the session, and it writes
// each as a rule into the settings file of its destination. Also the hook
// that carries a permission change over into the sandbox's settings.
//
// Called by the permission engine on the thread that answered the prompt;
// batches from different threads are written one after another.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/load.h"
#include "config/settings.h"
#include "permission/permission.h"

namespace zedod::cli::sandboxio {
class Service;
}

namespace zedod::cli::tui::app {

class ConfigPermissionUpdateApplier final : public permission::PermissionUpdateApplier {
 public:
  ConfigPermissionUpdateApplier(config::Env env, std::string cwd)
      : env_(std::move(env)), cwd_(std::move(cwd)) {}

  // "user", "local" and "project" updates are written to their settings
  // files in order; "session" and unknown destinations are skipped. The
  // first failed write is returned at once: earlier ones stay written,
  // later ones are not attempted.
  base::Status ApplyPermissionUpdates(const base::Context& ctx,
                                      std::span<const permission::PermissionUpdate> updates) override;

 private:
  config::Env env_;
  std::string cwd_;
};

// The engine's update hook: the sandbox settings derived from the new
// permission context, with the settings' own sandbox section over them,
// handed to `service`. Nothing to do without a service.
permission::PermissionUpdateHook SandboxUpdateHook(std::shared_ptr<sandboxio::Service> service,
                                                   config::Env env, std::string cwd,
                                                   std::string home,
                                                   config::FolderTrust trust);

}  // namespace zedod::cli::tui::app
