/*
 * Builds the definitions of the built-in agents by filling prompt templates from the prompt
 * library and setting fixed limits and tool bans. The shadow variant is derived from the Explore
 * definition, so a change to Explore reaches both. Fields not named in an initializer keep their
 * defaults, which mostly mean that the parent's setting applies.
 */
#include "subagent/builtin.h"

#include "prompt/prompt.h"

namespace zedod::subagent {
std::string BuildSystemPrompt(std::string_view tmpl, std::string_view working_dir,
                              bool is_git_repo) {
  // Substituted values are never searched again, so a folder whose name
  // holds a placeholder stays as it is.
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    // Moves i past the placeholder on a match and leaves it alone otherwise, so the tests below
    // can be tried in turn at one position. Near the end substr returns a shorter piece, which
    // simply does not match.
    auto at = [&](std::string_view p) {
      if (tmpl.substr(i, p.size()) != p) return false;
      i += p.size();
      return true;
    };
    if (at("{{.WorkingDir}}")) {
      out += working_dir;
    } else if (at("{{.IsGitRepo}}")) {
      out += is_git_repo ? "true" : "false";
    } else if (at("{{.Platform}}")) {
      out += "darwin";
    } else {
      // One character is copied at a time, so unknown or spaced forms such as "{{ .Platform }}"
      // come through unchanged.
      out += tmpl[i++];
    }
  }
  return out;
}

AgentDefinition ExploreDefinition(std::string_view working_dir, bool is_git_repo,
                                  std::vector<std::string> model_chain) {
  return AgentDefinition{
      .name = "Explore",
      .description = prompt::Text(prompt::kAgentExploreDescription),
      .system_prompt =
          BuildSystemPrompt(prompt::Text(prompt::kAgentExploreSystem), working_dir, is_git_repo),
      .model_fallback_chain = std::move(model_chain),
      .max_tokens = 16384,
      .thinking_effort = "off",
      .disallowed_tools = {"Agent", "Edit", "Write"},
      .read_only = true,
      .source = std::string(kSourceBuiltin),
  };
}

AgentDefinition ExploreShadowDefinition(std::string_view working_dir, bool is_git_repo,
                                        std::string model) {
  // The chain holds this single model, so there is no other entry to fall back to.
  AgentDefinition def = ExploreDefinition(working_dir, is_git_repo, {std::move(model)});
  def.name = "Explore-shadow";
  def.description.clear();
  def.hidden = true;
  return def;
}

AgentDefinition GeneralDefinition(std::string_view working_dir, bool is_git_repo,
                                  std::vector<std::string> model_chain) {
  // No thinking_effort is given, so the parent's applies, and read_only stays false. Banning
  // "Agent" keeps the child from launching agents of its own.
  return AgentDefinition{
      .name = "general-purpose",
      .description = prompt::Text(prompt::kAgentGeneralDescription),
      .system_prompt =
          BuildSystemPrompt(prompt::Text(prompt::kAgentGeneralSystem), working_dir, is_git_repo),
      .model_fallback_chain = std::move(model_chain),
      .max_tokens = 32768,
      .disallowed_tools = {"Agent"},
      .source = std::string(kSourceBuiltin),
  };
}

}  // namespace zedod::subagent
