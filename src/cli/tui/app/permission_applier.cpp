// The permission-update applier and the sandbox update hook.
#include "cli/tui/app/permission_applier.h"

#include <mutex>

#include "cli/sandboxio/service.h"
#include "config/load.h"
#include "config/persist.h"
#include "config/sandbox.h"
#include "config/sandbox_derive.h"
#include "permission/types.h"

namespace zedod::cli::tui::app {
namespace {

// One batch at a time in the whole process, so rules of two answers never
// interleave within one settings file.
std::mutex& ApplierMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Status ConfigPermissionUpdateApplier::ApplyPermissionUpdates(
    const base::Context& ctx, std::span<const permission::PermissionUpdate> updates) {
  std::lock_guard lock(ApplierMutex());
  for (const auto& u : updates) {
    if (u.destination != "user" && u.destination != "local" && u.destination != "project") {
      continue;
    }
    const auto source = permission::RuleSourceForUpdateDestination(u.destination);
    if (!source) continue;
    if (auto st = config::PersistRule(ctx, env_, *source, u.behavior, u.rule, cwd_); !st) {
      return st;
    }
  }
  return base::Ok();
}

permission::PermissionUpdateHook SandboxUpdateHook(std::shared_ptr<sandboxio::Service> service,
                                                   config::Env env, std::string cwd,
                                                   std::string home, config::FolderTrust trust) {
  // The service asks the engine about hosts, and the engine holds this hook:
  // a weak reference keeps the two from owning each other.
  return [weak = std::weak_ptr<sandboxio::Service>(service), env = std::move(env),
          cwd = std::move(cwd),
          home = std::move(home), trust](const base::Context& ctx,
                                         const permission::ToolPermissionContext& context,
                                         const permission::SourceRoots& roots) -> base::Status {
    const std::shared_ptr<sandboxio::Service> service = weak.lock();
    if (!service) return base::Ok();
    const config::MergedConfig merged = config::LoadMultiSource(env, cwd, trust);
    auto derived = config::DeriveSandboxSettingsFromPermissions(&context, roots, home);
    return service->UpdateSettings(ctx, config::MergeSandboxSettings(derived, merged.sandbox));
  };
}

}  // namespace zedod::cli::tui::app
