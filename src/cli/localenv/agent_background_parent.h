// The agent as the background launcher's parent: task ends and stalls the
// launcher reports go to the agent's delivery (task status events, terminal
// notifications, the input queue). Header-only, so that the launcher's own
// package does not link the agent; a front end that binds the two includes
// it. Called from the launcher's run threads; the agent's operations used
// here may be called from any thread. A run can outlast the launcher's
// bounded Shutdown: the front end calls Revoke before the agent goes, and the
// calls after it reach nothing.
#pragma once

#include "agent/agent.h"
#include "agent/subagent_runner.h"
#include "base/call_gate.h"
#include "cli/localenv/background_launcher.h"

namespace zedod::cli::localenv {

class AgentBackgroundParent final : public BackgroundParent {
 public:
  explicit AgentBackgroundParent(agent::Agent* agent) : agent_(agent) {}

  // Lets go of the agent: waits for the calls under way (a background
  // sub-agent's run among them, already cancelled by the launcher's
  // Shutdown) and keeps later ones from it. Not from a run thread.
  void Revoke() { gate_.Close(); }

  void EmitTaskStatus(std::string_view task_id) override {
    if (auto pass = gate_.Enter()) agent_->EmitTaskStatus(task_id);
  }
  std::optional<agent::TaskNotification> BuildTerminalNotification(
      std::string_view task_id) override {
    auto pass = gate_.Enter();
    if (!pass) return std::nullopt;
    return agent_->BuildTerminalNotification(task_id);
  }
  void SendTaskNotification(const agent::TaskNotification& notification) override {
    if (auto pass = gate_.Enter()) agent_->SendTaskNotification(notification);
  }
  base::Result<SubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                      const env::BackgroundSpec& spec) override {
    auto pass = gate_.Enter();
    if (!pass) return base::Fail(base::Error("the session has closed"));
    auto outcome = agent::RunBackgroundSubAgent(ctx, agent_, spec);
    if (!outcome) return base::Fail(outcome.error());
    return SubAgentOutcome{std::move(outcome->notification), outcome->deliver};
  }

 private:
  agent::Agent* const agent_;
  base::CallGate gate_;
};

}  // namespace zedod::cli::localenv
