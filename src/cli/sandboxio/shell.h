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

#include "cli/sandboxio/service.h"
#include "env/shell.h"
#include "tool/coretool/sandbox_planner.h"

namespace zedod::cli::sandboxio {

class Shell final : public env::Shell,
                    public env::OptionShell,
                    public tool::coretool::SandboxExecutionPlanner {
 public:
  // Without a service every command runs as the local shell runs it.
  explicit Shell(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  base::Result<env::ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                         std::chrono::nanoseconds timeout) override;
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                  std::string_view command,
                                                  std::chrono::nanoseconds timeout,
                                                  env::OutputHandler handler) override;
  base::Result<env::ShellResult> ExecuteStreamingWithOptions(
      const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
      env::OutputHandler handler, const env::ShellExecutionOptions& options) override;
  std::optional<tool::SandboxExecutionPlan> PlanSandboxExecution(
      std::string_view command, const env::ShellExecutionOptions& options) const override;

 private:
  const std::shared_ptr<Service> service_;
};

}  // namespace zedod::cli::sandboxio
