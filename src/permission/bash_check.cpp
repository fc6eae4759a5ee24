#include "permission/bash_check.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/readonly.h"
#include "permission/path_check.h"

namespace zedod::permission {
namespace {

constexpr std::array<std::string_view, 10> kOutputOperators = {">",  "&>",  "1>",  "2>",  ">>",
                                                               ">|", "2>>", "2>|", ">>|", "2>>|"};

Decision BashDecision(std::string_view behavior, std::string_view reason, std::string message,
                      bool approvable = false) {
  return Decision{Behavior(behavior), DecisionReason(reason), std::move(message), std::nullopt,
                  approvable};
}

bool IsDescriptorOrClose(std::string_view target) {
  if (target == "-") return true;
  return !target.empty() &&
         std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a redirect writes a file. `>&` followed by a word that is not a
// descriptor number or "-" opens that file for output, as `&>` does.
bool IsOutputRedirect(const bashperm::Redirect& r) {
  std::string_view op = base::TrimSpace(r.op);
  if (std::find(kOutputOperators.begin(), kOutputOperators.end(), op) != kOutputOperators.end()) {
    return true;
  }
  if (op == "&>>" || op == "1>>") return true;
  return op == ">&" && !IsDescriptorOrClose(r.target);
}

Decision SandboxAsk(std::string_view why, const tool::SandboxExecutionPlan& plan) {
  if (!plan.allow_unsandboxed_commands) {
    return BashDecision(kDeny, kReasonSandboxOverride,
                        "Sandbox bypass blocked: allowUnsandboxedCommands is false");
  }
  return BashDecision(
      kAsk, kReasonSandboxOverride,
      "Bash " + std::string(why) +
          ", so this command will run outside the sandbox; requires user confirmation");
}

}  // namespace

std::optional<Decision> CheckBashSandboxDecision(const Request& request) {
  if (!request.sandbox) return std::nullopt;
  const tool::SandboxExecutionPlan& plan = *request.sandbox;
  if (plan.bypass_reason == tool::kBypassExcludedCommand) {
    return SandboxAsk("matched sandbox.excludedCommands", plan);
  }
  if (plan.bypass_reason == tool::kBypassDangerouslyDisableSandbox) {
    return SandboxAsk("requested dangerouslyDisableSandbox", plan);
  }
  if (plan.will_sandbox && plan.network_isolated && plan.auto_allow_bash_if_sandboxed) {
    return BashDecision(kAllow, kReasonSandboxedAutoAllow,
                        "Allowed: command will run inside the sandbox");
  }
  return std::nullopt;
}

std::optional<Decision> CheckBashPermission(const Request& request) {
  auto it = request.params.find("command");
  if (it == request.params.end() || !it->second.is_string()) return std::nullopt;
  const std::string& command = it->second.get_ref<const std::string&>();
  if (command.empty()) return std::nullopt;

  std::optional<Decision> sandbox = CheckBashSandboxDecision(request);
  if (sandbox && sandbox->reason == kReasonSandboxOverride) return sandbox;
  const bool sandbox_allows = sandbox && sandbox->behavior == kAllow;

  bashperm::Analysis analysis = bashperm::Analyze(command);
  if (analysis.status != bashperm::AnalysisStatus::kSimple) {
    if (sandbox_allows) return sandbox;
    return BashDecision(kAsk, kReasonDefault, "Bash command is too complex to safely validate");
  }
  if (analysis.commands.size() >= 2 && bashperm::HasCompoundCdGitRisk(analysis.commands)) {
    return BashDecision(kAsk, kReasonDefault,
                        "Compound command has both cd and git; requires confirmation");
  }
  bool has_output = false;
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    for (const bashperm::Redirect& r : cmd.redirects) {
      if (!IsOutputRedirect(r)) continue;
      has_output = true;
      if (r.target.empty()) continue;
      if (std::optional<SafetyResult> finding = CheckWriteSafety(r.target)) {
        return BashDecision(kAsk, kReasonSafetyCheck,
                            "Redirect target is unsafe: " + finding->message,
                            finding->classifier_approvable);
      }
    }
  }
  if (sandbox_allows) return sandbox;
  if (!has_output && std::all_of(analysis.commands.begin(), analysis.commands.end(),
                                 [](const auto& c) { return bashperm::IsReadOnlyCommand(c); })) {
    return BashDecision(kAllow, kReasonReadOnly, "Allowed: read-only command");
  }
  return std::nullopt;
}

}  // namespace zedod::permission
