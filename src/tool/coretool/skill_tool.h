// The Skill tool: the model invokes one of the session's skills by name. An
// inline skill comes back as instructions inside the result, to be followed
// in the same conversation; a skill declared "context: fork" is run by a
// sub-agent through the forked-skill runner and only its answer comes back.
//
// Registered by the agent when its configuration has a skill loader; the
// runner is attached only when the agent can run sub-agents. Calls run one at
// a time; a forked skill blocks the calling thread until the sub-agent ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "skill/skill.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kSkillToolName = "Skill";

// Runs a forked skill as a sub-agent on the argument text and returns its
// final answer. Implemented by the agent; cancelling `ctx` stops the run.
using ForkedSkillRunner = std::function<base::Result<std::string>(
    const base::Context& ctx, const skill::Skill& skill, std::string_view args)>;

class SkillTool final : public tool::Tool, public tool::AutoClassifierInputProvider {
 public:
  // `runner` may be empty: forked skills are then refused in the result text.
  explicit SkillTool(std::shared_ptr<skill::Loader> loader, ForkedSkillRunner runner = {})
      : loader_(std::move(loader)), runner_(std::move(runner)) {}

  tool::Definition Definition() const override;
  // Only bad input and a failing loader are errors; an unknown skill, a
  // missing runner and a failed sub-agent are told in the result text.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The requested skill name.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<skill::Loader> loader_;
  ForkedSkillRunner runner_;
};

}  // namespace zedod::tool::coretool
