// The built-in sub-agents: Explore (read-only search), general-purpose, and
// the hidden Explore-shadow. Their prompts and descriptions come from the
// prompt library; these functions fill in the working folder, the git flag
// and the models. Safe on any thread once the prompt library is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "subagent/definition.h"

namespace zedod::subagent {

AgentDefinition ExploreDefinition(std::string_view working_dir, bool is_git_repo,
                                  std::vector<std::string> model_chain);

// Explore on one model, named "Explore-shadow", without a description and
// hidden from the Agent tool's list.
AgentDefinition ExploreShadowDefinition(std::string_view working_dir, bool is_git_repo,
                                        std::string model);

AgentDefinition GeneralDefinition(std::string_view working_dir, bool is_git_repo,
                                  std::vector<std::string> model_chain);

// Replaces every "{{.WorkingDir}}", "{{.IsGitRepo}}" ("true"/"false") and
// "{{.Platform}}" ("darwin") as plain text; nothing else is interpreted.
std::string BuildSystemPrompt(std::string_view tmpl, std::string_view working_dir,
                              bool is_git_repo);

}  // namespace zedod::subagent
