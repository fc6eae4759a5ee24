/*
 * Builds session pieces from settings, the home folder and the working folder, and hands most of
 * them back as shared pointers for the host to connect. Paths are derived here so that each host
 * gets the same layout under the home folder. The model chains are first resolved from the
 * settings and then reduced to what direct mode can reach.
 */
#include "cli/session/parts.h"

#include "base/path.h"
#include "cli/localenv/folder_trust.h"
#include "cli/localenv/project.h"
#include "cli/sandboxio/shell.h"
#include "cli/sidemodels/sidemodels.h"
#include "subagent/builtin.h"

namespace zedod::cli::session {
namespace {

// The Explore sub-agent's one model.
constexpr std::string_view kExploreModel = "anthropic/ziruva-breeze-4.5";

}  // namespace

base::Result<Sandbox> OpenSandbox(const base::Context& ctx, const config::MergedConfig& settings,
                                  const std::string& cwd,
                                  std::shared_ptr<permission::Engine> engine) {
  auto service = sandboxio::Service::New(
      ctx, settings.sandbox, cwd, {sandboxio::WithNetworkPermissionChecker(std::move(engine))});
  if (!service) return base::Fail(service.error());
  // The shell holds the same service the caller receives, so a settings change made on that
  // service also governs commands run through this shell.
  return Sandbox{.service = *service, .shell = std::make_shared<sandboxio::Shell>(*service)};
}

std::string ProjectDataDir(std::string_view home, std::string_view cwd) {
  // Keyed by the canonical git root rather than cwd, so working folders that resolve to the same
  // root share one data folder.
  return base::path::Join(
      home, ".zedod/projects",
      localenv::SanitizeProjectPath(localenv::FindCanonicalGitRoot(std::string(cwd))));
}

std::shared_ptr<pluginhomebridge::Provisioner> NewPluginProvisioner(const std::string& home) {
  return std::make_shared<pluginhomebridge::Provisioner>(
      home, base::path::Join(home, ".zedod/plugins/sandbox"));
}

std::shared_ptr<localenv::HookExecutor> NewHookExecutor(
    const std::string& cwd, std::shared_ptr<localenv::SandboxHomeProvisioner> provisioner) {
  auto executor = std::make_shared<localenv::HookExecutor>();
  executor->project_dir = cwd;
  executor->sandbox_home_provisioner = std::move(provisioner);
  return executor;
}

std::shared_ptr<hook::TrustGate> NewHookTrust(const std::string& home) {
  return std::make_shared<localenv::FolderTrustGate>(home);
}

std::string TranscriptBridgeDir(std::string_view home) {
  return base::path::Join(home, ".zedod/zctranscript-bridge");
}

base::Result<std::shared_ptr<localenv::hooktranscript::Bridge>> NewTranscriptBridge(
    const std::string& home, const std::string& cwd, const std::string& host_version,
    std::shared_ptr<AgentSlot> slot) {
  // The callback owns a share of the slot, which lets the bridge be created before the agent
  // exists. The slot holds a raw pointer and does not keep the agent alive: it must point to a
  // living agent, or be null, whenever the callback runs.
  return localenv::hooktranscript::NewBridge(localenv::hooktranscript::BridgeConfig{
      .dir = TranscriptBridgeDir(home),
      .cwd = cwd,
      .host_version = host_version,
      .chain_fn = [slot =
                       std::move(slot)]() -> std::pair<std::vector<message::Message>, std::string> {
        // Loaded once, so the null check and both reads use the same agent even if the slot
        // changes meanwhile. Until an agent is set, the chain and the session id are empty.
        agent::Agent* a = slot->agent.load();
        if (a == nullptr) return {};
        return {a->ActiveChain(), a->SessionID()};
      },
      .logger = std::nullopt});
}

std::vector<subagent::AgentDefinition> BuiltinSubAgents(
    std::string_view cwd, bool in_repo, const std::optional<config::SideModelSettings>& side_models,
    std::string_view routed, bool direct) {
  std::vector<subagent::AgentDefinition> out;
  // This single model skips the direct-mode filter; its anthropic vendor prefix would pass it
  // anyway.
  out.push_back(subagent::ExploreDefinition(cwd, in_repo, {std::string(kExploreModel)}));
  out.push_back(subagent::GeneralDefinition(
      cwd, in_repo,
      sidemodels::ReachableChain(
          config::ResolveGeneralPurposeChain(config::SideModelsOrNull(side_models), routed),
          direct)));
  return out;
}

std::vector<std::string> MemoryReviewModels(
    const std::optional<config::SideModelSettings>& side_models, std::string_view routed,
    bool direct) {
  // Calls the config resolver, not the sidemodels one, so no session bucket influences this role.
  // In direct mode the result can be empty.
  return sidemodels::ReachableChain(config::ResolveChain(config::SideModelsOrNull(side_models),
                                                      config::kRoleMemoryReview, routed),
                                 direct);
}

}  // namespace zedod::cli::session
