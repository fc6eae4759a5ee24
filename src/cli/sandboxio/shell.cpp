#include "cli/sandboxio/shell.h"

#include "cli/localenv/child_env.h"
#include "cli/localenv/shell.h"

namespace zedod::cli::sandboxio {

base::Result<env::ShellResult> Shell::Execute(const base::Context& ctx, std::string_view command,
                                              std::chrono::nanoseconds timeout) {
  return ExecuteStreamingWithOptions(ctx, command, timeout, nullptr, {});
}

base::Result<env::ShellResult> Shell::ExecuteStreaming(const base::Context& ctx,
                                                       std::string_view command,
                                                       std::chrono::nanoseconds timeout,
                                                       env::OutputHandler handler) {
  return ExecuteStreamingWithOptions(ctx, command, timeout, std::move(handler), {});
}

base::Result<env::ShellResult> Shell::ExecuteStreamingWithOptions(
    const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
    env::OutputHandler handler, const env::ShellExecutionOptions& options) {
  const localenv::CommandInput input{
      .stdin_text = std::nullopt, .dir = {}, .keep_bytes = options.keep_bytes};
  if (!service_) {
    return localenv::ExecuteCommandStreaming(ctx, timeout, handler, "", {}, std::nullopt, command,
                                            input);
  }
  const CommandRequest request{.command = std::string(command),
                               .disable_sandbox = options.dangerously_disable_sandbox,
                               .source = std::string(kSourceBashTool)};
  auto wrapped = service_->WrapCommand(ctx, request);
  if (!wrapped) return base::Fail(wrapped.error());
  // The confined command gets the same environment the local shell gives:
  // without the secrets it withholds from every command.
  std::optional<std::vector<std::string>> env;
  if (wrapped->env) {
    env = localenv::ScrubEnvironment(std::move(*wrapped->env), localenv::DefaultEnvScrubPatterns());
  }
  auto result = localenv::ExecuteCommandStreaming(ctx, timeout, handler, wrapped->program,
                                                 wrapped->args, env, command, input);
  // Once, after the command, whatever its outcome; on a fresh context so a
  // cancelled command still releases its sandbox.
  // A clean-up that fails (it removed what the command made under a
  // protected name) fails the command with its text.
  std::string note;
  bool refused = false;
  if (wrapped->cleanup) {
    auto cleaned = wrapped->cleanup(base::Context::Background());
    if (cleaned) {
      note = std::move(*cleaned);
    } else {
      note = cleaned.error().What();
      refused = true;
    }
  }
  if (result && refused && result->exit_code == 0) result->exit_code = 1;
  if (result && wrapped->sandboxed) {
    const std::string before = result->stderr_text;
    result->stderr_text =
        service_->AnnotateStderr(request.command, result->stderr_text, wrapped->mark);
    if (!note.empty()) {
      if (!result->stderr_text.empty() && result->stderr_text.back() != '\n') {
        result->stderr_text += '\n';
      }
      result->stderr_text += note;
    }
    // What was added to a text held only in part counts for the whole too.
    if (result->stderr_whole && result->stderr_text.starts_with(before)) {
      env::AddFigures(*result->stderr_whole,
                      std::string_view(result->stderr_text).substr(before.size()));
    }
  }
  return result;
}

std::optional<tool::SandboxExecutionPlan> Shell::PlanSandboxExecution(
    std::string_view command, const env::ShellExecutionOptions& options) const {
  if (!service_) return std::nullopt;
  return service_->PlanCommand(
      CommandRequest{.command = std::string(command),
                     .disable_sandbox = options.dangerously_disable_sandbox,
                     .source = std::string(kSourceBashTool)});
}

}  // namespace zedod::cli::sandboxio
