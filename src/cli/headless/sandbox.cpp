/*
 * Opens the command sandbox through the session code, shows its startup notice on standard error
 * if there is one, and hands the caller shared ownership of service and shell.
 */
#include "cli/headless/sandbox.h"

#include <fmt/format.h>
#include <unistd.h>

#include "cli/headless/runner.h"
#include "cli/session/parts.h"

namespace zedod::cli::headless {

SandboxCloser::~SandboxCloser() {
  // A moved-from closer has a null service, so moving one does not close the service early.
  if (service) (void)service->Close(base::Context::Background());
}

base::Result<std::pair<std::shared_ptr<sandboxio::Service>, std::shared_ptr<env::Shell>>>
BuildSandboxShell(const base::Context& ctx, const config::MergedConfig& settings,
                  const std::string& cwd, std::shared_ptr<permission::Engine> engine) {
  auto opened = session::OpenSandbox(ctx, settings, cwd, std::move(engine));
  if (!opened) return base::Fail(opened.error());
  if (const std::string notice = opened->service->StartupNotice(); !notice.empty()) {
    (void)WriteAll(STDERR_FILENO, notice);
  }
  return std::make_pair(opened->service, opened->shell);
}

}  // namespace zedod::cli::headless
