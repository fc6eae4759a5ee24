#include "cli/headless/sandbox.h"

#include <fmt/format.h>
#include <unistd.h>

#include "cli/headless/runner.h"
#include "cli/sandboxio/shell.h"

namespace zedod::cli::headless {

SandboxCloser::~SandboxCloser() {
  if (service) (void)service->Close(base::Context::Background());
}

base::Result<std::pair<std::shared_ptr<sandboxio::Service>, std::shared_ptr<aio::Shell>>>
BuildSandboxShell(const base::Context& ctx, const config::MergedConfig& settings,
                  const std::string& cwd, std::shared_ptr<permission::Engine> engine) {
  auto service = sandboxio::Service::New(
      ctx, settings.sandbox, cwd, {sandboxio::WithNetworkPermissionChecker(std::move(engine))});
  if (!service) return base::Fail(service.error());
  if (const std::string notice = (*service)->StartupNotice(); !notice.empty()) {
    (void)WriteAll(STDERR_FILENO, notice);
  }
  std::shared_ptr<aio::Shell> shell = std::make_shared<sandboxio::Shell>(*service);
  return std::make_pair(*service, shell);
}

}  // namespace zedod::cli::headless
