// The App's side of the sandbox panel and /sandbox exclude: the sandbox
// settings as the running sandbox and the settings files hold them, the
// dependency check, and the edits of the "sandbox" section of
// <project>/.zedod/settings.local.json, each applied to the running sandbox
// at once.
#include <algorithm>

#include "cli/sandboxio/service.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "config/load.h"
#include "config/sandbox_local.h"

namespace zedod::cli::tui::app {

namespace {

// The local list; empty when the file or its section is missing.
base::Result<std::vector<std::string>> LocalExcludes(const config::Env& env,
                                                     const std::string& cwd) {
  base::Result<std::optional<config::SandboxSettings>> local = config::ReadSandboxLocal(env, cwd);
  if (!local) return base::Fail(local.error());
  if (!*local || !(*local)->excluded_commands) return std::vector<std::string>{};
  return *(*local)->excluded_commands;
}

}  // namespace

bool App::SandboxExcludeListed(const std::string& pattern) const {
  base::Result<std::vector<std::string>> list = LocalExcludes(SettingsEnv(), cwd_);
  return list && std::find(list->begin(), list->end(), pattern) != list->end();
}

bool App::HasSandboxService() const { return svc_->sandbox != nullptr; }

std::optional<config::SandboxSettings> App::EffectiveSandboxSettings() const {
  if (svc_->sandbox) {
    if (std::optional<config::SandboxSettings> s = svc_->sandbox->EffectiveConfig()) return s;
  }
  return MergedSandboxSettings();
}

std::optional<config::SandboxSettings> App::MergedSandboxSettings() const {
  return config::LoadMultiSource(SettingsEnv(), cwd_, folder_sources_.trust).sandbox;
}

base::Result<std::optional<config::SandboxSettings>> App::LocalSandboxSettings() const {
  return config::ReadSandboxLocal(SettingsEnv(), cwd_);
}

core::SandboxDeps App::CheckSandboxDependencies() const {
  zedod::sandbox::DependencyCheck check = sandboxio::Service::CheckDependencies(cwd_);
  return core::SandboxDeps{std::move(check.errors), std::move(check.warnings)};
}

base::Status App::ApplySandboxLocalUpdate(const config::SandboxSettings& update) {
  const config::Env env = SettingsEnv();
  // A local file that is not a settings object is the user's to mend: it
  // is left untouched rather than replaced by the sandbox section alone.
  if (base::Result<std::optional<config::SandboxSettings>> local =
          config::ReadSandboxLocal(env, cwd_);
      !local) {
    return base::Fail(local.error());
  }
  if (base::Status st = config::PersistSandboxSettings(env, cwd_, update); !st) return st;
  const config::MergedConfig merged = config::LoadMultiSource(env, cwd_, folder_sources_.trust);
  if (!svc_->sandbox) return {};
  return svc_->sandbox->UpdateSettings(ctx_, merged.sandbox);
}

base::Status App::AddSandboxExclude(const std::string& pattern) {
  base::Result<std::vector<std::string>> list = LocalExcludes(SettingsEnv(), cwd_);
  if (!list) return base::Fail(list.error());
  if (std::find(list->begin(), list->end(), pattern) != list->end()) return {};
  list->push_back(pattern);
  config::SandboxSettings update;
  update.excluded_commands = std::move(*list);
  return ApplySandboxLocalUpdate(update);
}

std::pair<bool, base::Status> App::RemoveSandboxExclude(const std::string& pattern) {
  // A file that cannot be read or parsed is reported, not taken for a list
  // without the pattern.
  base::Result<std::vector<std::string>> list = LocalExcludes(SettingsEnv(), cwd_);
  if (!list) return {false, base::Fail(list.error())};
  const auto it = std::find(list->begin(), list->end(), pattern);
  if (it == list->end()) return {false, {}};
  list->erase(it);
  config::SandboxSettings update;
  update.excluded_commands = std::move(*list);
  const config::Env env = SettingsEnv();
  if (base::Status st = config::PersistSandboxSettings(env, cwd_, update); !st) return {false, st};
  const config::MergedConfig merged = config::LoadMultiSource(env, cwd_, folder_sources_.trust);
  if (!svc_->sandbox) return {true, {}};
  return {true, svc_->sandbox->UpdateSettings(ctx_, merged.sandbox)};
}

}  // namespace zedod::cli::tui::app
