// What the sandbox panel (sandbox_panel.h) asks of the interactive session:
// the sandbox settings as the running sandbox holds them and as the
// settings files hold them, the dependency check, and the edits of the
// project's local settings file (<cwd>/.zedod/settings.local.json), each
// applied to the running sandbox before it returns.
//
// Implemented by the session (cli/tui/app); the panel's tests use a host
// over real settings files.
//
// THREAD-SAFETY: UI thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/sandbox.h"

namespace zedod::cli::tui::core {

// The outcome of the sandbox's dependency check.
struct SandboxDeps {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  int Issues() const { return static_cast<int>(errors.size() + warnings.size()); }
};

class SandboxHost {
 public:
  virtual ~SandboxHost() = default;

  // Whether the session runs a sandbox service.
  virtual bool HasSandboxService() const = 0;
  // The settings the running sandbox holds; without a service (or settings
  // in it) the sandbox section merged from all settings files. Absent when
  // no source sets a sandbox key.
  virtual std::optional<config::SandboxSettings> EffectiveSandboxSettings() const = 0;
  // The sandbox section merged from all settings files, read afresh.
  virtual std::optional<config::SandboxSettings> MergedSandboxSettings() const = 0;
  // The local file's section; an error when the file cannot be read or
  // parsed.
  virtual base::Result<std::optional<config::SandboxSettings>> LocalSandboxSettings() const = 0;
  // Whether commands can be confined here. Starts a probe process: callers
  // take it once and keep it.
  virtual SandboxDeps CheckSandboxDependencies() const = 0;

  // Writes the fields `update` sets into the local file's section (other
  // keys kept) and hands the merged section to the running sandbox.
  virtual base::Status ApplySandboxLocalUpdate(const config::SandboxSettings& update) = 0;
  // Appends `pattern` to the local file's excluded commands (nothing is
  // written when it is listed there already).
  virtual base::Status AddSandboxExclude(const std::string& pattern) = 0;
  // Removes the first entry equal to `pattern` from the local file's list:
  // whether it was there, and the error of the read, write or update.
  virtual std::pair<bool, base::Status> RemoveSandboxExclude(const std::string& pattern) = 0;
};

}  // namespace zedod::cli::tui::core
