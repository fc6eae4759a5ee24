// The local hook executor: runs one hook handler for one event and returns
// what it answered, for the hook engine (hook::RunGroup), which decides which
// handlers run, runs them at once and merges their outputs.
//
// By the handler's type it runs a shell command fed the event's JSON on
// standard input ("command" or empty), posts the JSON to an HTTP endpoint
// through the address guard ("http"), or hands the event to a collaborator
// ("prompt", "agent", "mcp_tool"), which reports "(none configured)" until
// one is supplied. Every kind shares the clamping of large additional context,
// whose full text is spilled to a private file.
//
// The front ends build one executor at start-up, setting project_dir and
// sandbox_home_provisioner only, and give it to the agent. The executor is
// only read after that: Execute may be called from several threads at once,
// and a run blocks its thread until its handler ends or its time limit does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/localenv/child_env.h"
#include "hook/hook.h"
#include "hook/run.h"
#include "platform/http/addr_guard.h"
#include "platform/http/http.h"

namespace zedod::cli::localenv {

// Answers prompt hooks: the handler's prompt about the event (input JSON).
class PromptRouter {
 public:
  virtual ~PromptRouter() = default;
  virtual base::Result<std::string> HookPromptCall(const base::Context& ctx,
                                                   std::string_view prompt,
                                                   std::string_view input_json) = 0;
};

// Answers MCP-tool hooks: calls the tool named mcp__<server>__<tool> with the event.
class MCPCaller {
 public:
  virtual ~MCPCaller() = default;
  virtual base::Result<std::string> HookMCPCall(const base::Context& ctx,
                                                std::string_view tool_name,
                                                std::string_view input_json) = 0;
};

// Answers agent hooks: evaluates the event with the handler's settings.
class AgentEvaluator {
 public:
  virtual ~AgentEvaluator() = default;
  virtual base::Result<std::string> HookAgentCall(const base::Context& ctx,
                                                  const hook::Handler& handler,
                                                  std::string_view input_json) = 0;
};

// Sends HTTP hooks in place of the guarded client.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual base::Result<platform::http::Response> Do(const base::Context& ctx,
                                                    const platform::http::Request& request) = 0;
};

// A home folder of its own for a plugin's hook; "" means none.
class SandboxHomeProvisioner {
 public:
  virtual ~SandboxHomeProvisioner() = default;
  virtual base::Result<std::string> SandboxHomeFor(const hook::Handler& handler) = 0;
};

class HookExecutor final : public hook::Executor {
 public:
  // Handed to command hooks as ZIRUVA_PROJECT_DIR and ZEDOD_PROJECT_DIR.
  std::string project_dir;
  // nullopt: DefaultEnvScrubPatterns(). A plugin's hook is always scrubbed
  // by the default list as well.
  std::optional<std::vector<std::string>> env_scrub_patterns;
  std::shared_ptr<PromptRouter> llm_router;
  std::shared_ptr<MCPCaller> mcp_manager;
  // Null: a guarded client built afresh for each request.
  std::shared_ptr<HTTPDoer> http_client;
  std::shared_ptr<AgentEvaluator> agent_evaluator;
  // Host names a user's HTTP hook may reach at private addresses.
  std::vector<std::string> allowed_private_hosts;
  // Name resolution for HTTP hooks; empty: the system resolver.
  platform::http::LookupIP lookup_ip;
  std::shared_ptr<SandboxHomeProvisioner> sandbox_home_provisioner;

  // Runs the handler by its type; an unknown type fails with
  // "hook type %q not supported". A hook that ran and failed in its own way
  // (a non-zero exit) is an Output, not an error.
  base::Result<hook::Output> Execute(const base::Context& ctx, const hook::Handler& handler,
                                     const hook::Input& input) override;

  base::Result<hook::Output> ExecuteCommand(const base::Context& ctx, const hook::Handler& handler,
                                            const hook::Input& input) const;
  base::Result<hook::Output> ExecuteHTTP(const base::Context& ctx, const hook::Handler& handler,
                                         const hook::Input& input) const;
  base::Result<hook::Output> ExecutePrompt(const base::Context& ctx, const hook::Handler& handler,
                                           const hook::Input& input) const;
  base::Result<hook::Output> ExecuteAgent(const base::Context& ctx, const hook::Handler& handler,
                                          const hook::Input& input) const;
  base::Result<hook::Output> ExecuteMCP(const base::Context& ctx, const hook::Handler& handler,
                                        const hook::Input& input) const;

  // The names withheld from the handler's commands (and, for a plugin's
  // hook, from its header templates): env_scrub_patterns or the default
  // list; for a plugin's hook both, without repeats.
  std::vector<std::string> ScrubPatterns(const hook::Handler& handler) const;

  // The environment of a command hook: this process's minus the scrubbed
  // names, plus the project, environment-file and plugin variables.
  std::vector<std::string> BuildEnv(const hook::Handler& handler, std::string_view env_file) const;
};

// Pieces shared by the runners, open to tests.
namespace hookexec {

// "PreToolUse", "PostToolUse", "SessionStart", "PostToolBatch",
// "UserPromptSubmit", "InstructionsLoaded": events whose plain answers
// become additional context.
bool IsContextEvent(std::string_view event);

// TMPDIR, else "/tmp".
std::string TempDir();

// Cuts a hookSpecificOutput.additionalContext longer than 10,240 bytes to its
// first 1,024 and a truncation note, spilling the full text first.
hook::Output ClampAdditionalContext(std::string_view event, const hook::Handler& handler,
                                    hook::Output output);

// Writes `text` to a new file in the private spill folder and returns its
// path, or "" when the folder is not ours, is a link, or any step fails.
std::string SpillContext(std::string_view event, std::string_view text,
                         const hook::Handler& handler);

// Prompt, agent and MCP-tool answers: JSON that sets continue, decision,
// reason or hookSpecificOutput, else (context events) the trimmed text as
// additional context; clamped.
hook::Output ParseHookOutputOrContext(std::string_view text, std::string_view event,
                                      const hook::Handler& handler);

// Whether the variable name matches one of the shell-style patterns, both
// taken in capitals.
bool EnvNameWithheld(std::string_view name, const std::vector<std::string>& patterns);

// Header templates: "${NAME}" replaced by the variable's value when NAME is
// in `allowed`; anything else stays as written.
std::string ExpandEnvAllowed(std::string_view value, const std::vector<std::string>& allowed);

// Whether `host` equals an entry of `list` (entries trimmed, any letter case).
bool HostInAllowlist(std::string_view host, const std::vector<std::string>& list);

// The program and arguments that run `command` for the handler's shell.
std::pair<std::string, std::vector<std::string>> SelectShell(const hook::Handler& handler);

}  // namespace hookexec

}  // namespace zedod::cli::localenv
