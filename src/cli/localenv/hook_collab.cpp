// Prompt, agent and MCP-tool hooks: the event handed to a collaborator of the
// executor, and the parser that turns its answer into an Output.

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "cli/localenv/hook_executor.h"

namespace zedod::cli::localenv {
namespace {

using std::chrono::seconds;

// These limits apply when the handler sets no positive timeout of its own.
constexpr seconds kPromptHookTimeout{30};
constexpr seconds kAgentHookTimeout{60};
constexpr seconds kMCPHookTimeout{30};

// The handler's timeout is in whole seconds: 5 gives 5 s, while 0 or a negative number gives the
// fallback.
seconds CollabLimit(const hook::Handler& handler, seconds fallback) {
  return handler.timeout > 0 ? seconds(handler.timeout) : fallback;
}

}  // namespace

// The collaborator is checked before the handler's fields, so an executor without a router reports
// that even when the prompt is empty too. The agent and MCP variants below follow the same path:
// check, set the limit, write the event as JSON, ask, parse.
base::Result<hook::Output> HookExecutor::ExecutePrompt(const base::Context& ctx,
                                                       const hook::Handler& handler,
                                                       const hook::Input& input) const {
  if (!llm_router) {
    return base::Fail(base::Error("prompt hook requires LLMRouter (none configured)"));
  }
  if (handler.prompt.empty()) return base::Fail(base::Error("prompt hook missing prompt text"));
  // The limit is derived from the caller's context and already runs while the JSON is written.
  // From here on each way out has to call cancel, including the early return when the writing
  // fails.
  auto [limited, cancel] = base::WithTimeout(ctx, CollabLimit(handler, kPromptHookTimeout));
  auto json = base::json::WriteRecord(input);
  if (!json) {
    cancel();
    return base::Fail(json.error());
  }
  auto answer = llm_router->HookPromptCall(limited, handler.prompt, *json);
  cancel();
  if (!answer) return base::Fail(answer.error());
  // An answer that isn't JSON is no failure: the parser turns it into context or into an empty
  // output, depending on the event.
  return hookexec::ParseHookOutputOrContext(*answer, input.hook_event_name, handler);
}

// Unlike a prompt hook, an agent hook may have an empty prompt. The evaluator receives the whole
// handler and can read its other fields.
base::Result<hook::Output> HookExecutor::ExecuteAgent(const base::Context& ctx,
                                                      const hook::Handler& handler,
                                                      const hook::Input& input) const {
  if (!agent_evaluator) {
    return base::Fail(base::Error("agent hook requires AgentEvaluator (none configured)"));
  }
  auto [limited, cancel] = base::WithTimeout(ctx, CollabLimit(handler, kAgentHookTimeout));
  auto json = base::json::WriteRecord(input);
  if (!json) {
    cancel();
    return base::Fail(json.error());
  }
  auto answer = agent_evaluator->HookAgentCall(limited, handler, *json);
  cancel();
  if (!answer) return base::Fail(answer.error());
  return hookexec::ParseHookOutputOrContext(*answer, input.hook_event_name, handler);
}

base::Result<hook::Output> HookExecutor::ExecuteMCP(const base::Context& ctx,
                                                    const hook::Handler& handler,
                                                    const hook::Input& input) const {
  if (!mcp_manager) {
    return base::Fail(base::Error("mcp_tool hook requires MCPManager (none configured)"));
  }
  if (handler.command.empty()) {
    return base::Fail(base::Error("mcp_tool hook missing command (canonical tool name)"));
  }
  // Only the prefix is checked here: "server__tool" is turned away, while the rest of a name that
  // starts with "mcp__" is left to the manager.
  if (!handler.command.starts_with("mcp__")) {
    return base::Fail(base::Error("mcp_tool hook command must be in mcp__server__tool form"));
  }
  auto [limited, cancel] = base::WithTimeout(ctx, CollabLimit(handler, kMCPHookTimeout));
  auto json = base::json::WriteRecord(input);
  if (!json) {
    cancel();
    return base::Fail(json.error());
  }
  auto answer = mcp_manager->HookMCPCall(limited, handler.command, *json);
  cancel();
  if (!answer) return base::Fail(answer.error());
  return hookexec::ParseHookOutputOrContext(*answer, input.hook_event_name, handler);
}

namespace hookexec {

hook::Output ParseHookOutputOrContext(std::string_view text, std::string_view event,
                                      const hook::Handler& handler) {
  const std::string_view trimmed = base::TrimSpace(text);
  // A blank answer means the hook has nothing to say, so it yields an empty output for every
  // event, even one that takes context.
  if (trimmed.empty()) return {};
  hook::Output out;
  auto parsed = hook::ParseOutput(trimmed);
  // Parsing alone is not enough: one of these four fields must be set. {"systemMessage":"s"} has
  // none of them, so for a context event the JSON text itself becomes the context, and for other
  // events the answer is dropped.
  if (parsed && (parsed->continue_.has_value() || !parsed->decision.empty() ||
                 !parsed->reason.empty() || parsed->hook_specific_output.has_value())) {
    out = std::move(*parsed);
  } else if (IsContextEvent(event)) {
    out.hook_specific_output.emplace();
    out.hook_specific_output->hook_event_name = std::string(event);
    out.hook_specific_output->additional_context = std::string(trimmed);
  }
  // Both branches pass through the clamp, so context taken from a parsed answer is limited in the
  // same way as plain text.
  return ClampAdditionalContext(event, handler, std::move(out));
}

}  // namespace hookexec

}  // namespace zedod::cli::localenv
