// The sandbox shell: the shell the agent's environment hands to the Bash
// tool. Every command goes through the sandbox service: planned, wrapped,
// run with the local command runner, cleaned up once, and its error output
// annotated with what the sandbox refused it.
//
// Built by the headless run over its service; called by the Bash tool and
// the background launcher from several threads at once. Holds no state of
// its own besides the service, so any thread may call it.
#pragma once

#include <memory>

#include "aio/shell.h"
#include "cli/sandboxio/service.h"
#include "tool/coretool/sandbox_planner.h"

namespace zedod::cli::sandboxio {

class Shell final : public aio::Shell,
                    public aio::OptionShell,
                    public tool::coretool::SandboxExecutionPlanner {
 public:
  // Without a service every command runs as the local shell runs it.
  explicit Shell(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  base::Result<aio::ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                         std::chrono::nanoseconds timeout) override;
  base::Result<aio::ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                  std::string_view command,
                                                  std::chrono::nanoseconds timeout,
                                                  aio::OutputHandler handler) override;
  base::Result<aio::ShellResult> ExecuteStreamingWithOptions(
      const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
      aio::OutputHandler handler, const aio::ShellExecutionOptions& options) override;
  std::optional<tool::SandboxExecutionPlan> PlanSandboxExecution(
      std::string_view command, const aio::ShellExecutionOptions& options) const override;

 private:
  const std::shared_ptr<Service> service_;
};

}  // namespace zedod::cli::sandboxio
