// The Agent tool: how the model launches a sub-agent. The tool only checks
// the call and hands an AgentRequest to a factory; the agent runtime supplies
// the factory, which runs the child (in the foreground, or as a background
// task) and returns its final answer or launch notice.
//
// Registered by the agent. Definition, AutoClassifierInput and Execute may
// run on several threads at once; the tool holds no mutable state, and the
// factory and provider function must be safe to call concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "message/message.h"
#include "subagent/definition.h"
#include "tool/tool.h"

namespace zedod::subagent {

inline constexpr std::string_view kAgentToolName = "Agent";

// What the Agent tool hands to the factory.
struct AgentRequest {
  std::string agent_name;  // the requested definition name
  std::string description;
  std::string prompt;
  std::vector<message::ContentBlock> content;  // the child's first user message; empty here
  std::string model_override;                  // empty for none
  bool run_in_background = false;
};

// Runs the child; returns its text (final answer or launch notice).
using SubAgentFactory =
    std::function<base::Result<std::string>(const base::Context&, const AgentRequest&)>;

class AgentTool : public tool::Tool, public tool::AutoClassifierInputProvider {
 public:
  // `provider_fn` (may be empty) names the vendor whose wording of the
  // description applies at each call.
  AgentTool(SubAgentFactory factory, std::vector<AgentInfo> agents, bool supports_background,
            std::function<std::string()> provider_fn);

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The prompt, or "(<type>): <prompt>" when a type is given.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  SubAgentFactory factory_;
  std::vector<AgentInfo> agents_;
  bool supports_background_;
  std::function<std::string()> provider_fn_;
};

std::shared_ptr<AgentTool> NewAgentTool(SubAgentFactory factory, std::vector<AgentInfo> agents,
                                        bool supports_background,
                                        std::function<std::string()> provider_fn);

// "- name: description" per entry, joined by newlines.
std::string AgentTypesList(const std::vector<AgentInfo>& agents);

// The input schema: description, prompt, subagent_type, model (an enum of
// "meridian", "apex", "breeze") and, with background support,
// run_in_background; description and prompt required; nothing else allowed.
std::string AgentInputSchema(bool supports_background);

}  // namespace zedod::subagent
