// The agent as the background launcher's parent: task ends and stalls the
// launcher reports go to the agent's delivery (task status events, terminal
// notifications, the input queue). Header-only, so that the launcher's own
// package does not link the agent; a front end that binds the two includes
// it. Called from the launcher's run threads; the agent's operations used
// here may be called from any thread. The agent must outlive the binding
// (Shutdown the launcher before the agent goes).
#pragma once

#include "agent/agent.h"
#include "agent/subagent_runner.h"
#include "cli/localio/background_launcher.h"

namespace zedod::cli::localio {

class AgentBackgroundParent final : public BackgroundParent {
 public:
  explicit AgentBackgroundParent(agent::Agent* agent) : agent_(agent) {}

  void EmitTaskStatus(std::string_view task_id) override { agent_->EmitTaskStatus(task_id); }
  std::optional<agent::TaskNotification> BuildTerminalNotification(
      std::string_view task_id) override {
    return agent_->BuildTerminalNotification(task_id);
  }
  void SendTaskNotification(const agent::TaskNotification& notification) override {
    agent_->SendTaskNotification(notification);
  }
  base::Result<SubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                      const aio::BackgroundSpec& spec) override {
    auto outcome = agent::RunBackgroundSubAgent(ctx, agent_, spec);
    if (!outcome) return base::Fail(outcome.error());
    return SubAgentOutcome{std::move(outcome->notification), outcome->deliver};
  }

 private:
  agent::Agent* agent_;
};

}  // namespace zedod::cli::localio
