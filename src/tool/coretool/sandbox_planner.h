// The sandbox's plan for one command, as the Bash tool asks for it when it
// builds a permission request. An optional capability of a shell, derived
// from beside env::Shell: implemented by the command sandbox's shell, found
// by the Bash tool with dynamic_cast; the plain local shell has none.
// Header only, so the sandbox can implement it without linking these tools.
#pragma once

#include <optional>
#include <string_view>

#include "env/shell.h"
#include "tool/permission_request.h"

namespace zedod::tool::coretool {

class SandboxExecutionPlanner {
 public:
  virtual ~SandboxExecutionPlanner() = default;
  // The plan for `command` under the "bash_tool" usage label; nullopt when
  // there is no sandbox service. Called from any thread.
  virtual std::optional<tool::SandboxExecutionPlan> PlanSandboxExecution(
      std::string_view command, const env::ShellExecutionOptions& options) const = 0;
};

}  // namespace zedod::tool::coretool
