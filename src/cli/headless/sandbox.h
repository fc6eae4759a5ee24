// The command sandbox of a headless run: the sandbox service built from the
// settings' sandbox section, with the permission engine answering its
// network questions (without a prompt, so a host on no list is refused),
// and the sandbox shell over it.
//
// Called by BuildHeadlessDeps on Run's thread; the closer runs when Run
// returns, after the standard-output guard is restored.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/sandboxio/service.h"
#include "config/load.h"
#include "env/shell.h"
#include "permission/engine.h"

namespace zedod::cli::headless {

// Closes the service (on a fresh context) when destroyed.
struct SandboxCloser {
  SandboxCloser() = default;
  SandboxCloser(SandboxCloser&&) = default;
  SandboxCloser& operator=(SandboxCloser&&) = default;
  ~SandboxCloser();
  std::shared_ptr<sandboxio::Service> service;
};

// The service and the shell; the service's creation error unchanged. Prints
// the unavailable warning when the sandbox is enabled but not in force.
base::Result<std::pair<std::shared_ptr<sandboxio::Service>, std::shared_ptr<env::Shell>>>
BuildSandboxShell(const base::Context& ctx, const config::MergedConfig& settings,
                  const std::string& cwd, std::shared_ptr<permission::Engine> engine);

}  // namespace zedod::cli::headless
