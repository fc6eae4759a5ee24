// The pieces of a session both hosts build alike: the command sandbox, the
// project's data folder, the hook executor and its trust seam, the transcript bridge, the built-in
// sub-agents and the side-model chains. Each host adds only what is its own
// (the interactive session its UI, account and plugins; the headless run its
// output) and gates what the folder brings through folder.h.
//
// Called by the interactive session object (cli/tui/app) and the headless
// run (cli/headless) while they build a session, on the start's thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/hooktranscript/hooktranscript.h"
#include "cli/pluginhomebridge/provisioner.h"
#include "cli/sandboxio/service.h"
#include "config/load.h"
#include "config/side_models.h"
#include "env/shell.h"
#include "hook/run.h"
#include "permission/engine.h"
#include "subagent/definition.h"

namespace zedod::cli::session {

// The command sandbox service and the shell that runs commands through it.
struct Sandbox {
  std::shared_ptr<sandboxio::Service> service;
  std::shared_ptr<env::Shell> shell;
};

// The sandbox of the settings' sandbox section, with `engine` answering its
// network questions; the service's creation error unchanged. Its start-up
// notice is the host's to show.
base::Result<Sandbox> OpenSandbox(const base::Context& ctx, const config::MergedConfig& settings,
                                  const std::string& cwd,
                                  std::shared_ptr<permission::Engine> engine);

// <home>/.zedod/projects/<the canonical git root of cwd, sanitised>: the
// project's sessions, memory, file history, cron tasks and tool results.
std::string ProjectDataDir(std::string_view home, std::string_view cwd);

// The private homes of sandboxed plugin hooks, under
// <home>/.zedod/plugins/sandbox.
std::shared_ptr<pluginhomebridge::Provisioner> NewPluginProvisioner(const std::string& home);

// The local hook executor, run in the project folder.
std::shared_ptr<localenv::HookExecutor> NewHookExecutor(
    const std::string& cwd, std::shared_ptr<localenv::SandboxHomeProvisioner> provisioner);

// The hook runner's trust seam for hooks that come with a folder's own files.
std::shared_ptr<hook::TrustGate> NewHookTrust(const std::string& home);

// The agent the transcript bridge reads, set once it exists.
struct AgentSlot {
  std::atomic<agent::Agent*> agent{nullptr};
};

// The transcript bridge under <home>/.zedod/zctranscript-bridge, reading the
// chain of the agent in `slot`.
base::Result<std::shared_ptr<localenv::hooktranscript::Bridge>> NewTranscriptBridge(
    const std::string& home, const std::string& cwd, const std::string& host_version,
    std::shared_ptr<AgentSlot> slot);
// The folder NewTranscriptBridge writes to.
std::string TranscriptBridgeDir(std::string_view home);

// The sub-agents every session has: Explore, then the general-purpose agent
// on the settings' chain for `routed` (with the user's own key, `direct`,
// only models its endpoint serves).
std::vector<subagent::AgentDefinition> BuiltinSubAgents(
    std::string_view cwd, bool in_repo, const std::optional<config::SideModelSettings>& side_models,
    std::string_view routed, bool direct);

// The memory review's chain of models for `routed`.
std::vector<std::string> MemoryReviewModels(
    const std::optional<config::SideModelSettings>& side_models, std::string_view routed,
    bool direct);

}  // namespace zedod::cli::session
