/*
 * Looks up a skill by name and answers in one of two ways. Execute decodes the input, asks the
 * loader for the skills and matches the name; an inline skill returns its content in the result,
 * while a forked one goes through the runner, whose answer is wrapped in text. AutoClassifierInput
 * shares the decoding step but never consults the loader.
 */
#include "tool/coretool/skill_tool.h"

#include "base/strconv.h"
#include "message/utils.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

struct SkillInput {
  std::string skill;
  std::string args;
};

// Checks the shape and types of the input only. An absent "skill" leaves the string empty, which
// Execute then refuses.
base::Result<SkillInput> DecodeSkillInput(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  SkillInput in;
  auto st = base::json::RecordReader(*value).Str("skill", in.skill).Str("args", in.args).Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Built once, on the first call; later calls return a reference to the same string.
const std::string& SkillSchema() {
  static const std::string schema =
      R"js({"$schema":")js" + std::string(kSchemaDraft) +
      R"js(","type":"object","required":["skill"],"additionalProperties":false,"properties":{)js"
      R"js("skill":{"type":"string","description":"The skill name. E.g., \"commit\", )js"
      R"js(\"review-pr\", or \"pdf\""},)js"
      R"js("args":{"type":"string","description":"Optional arguments for the skill"}}})js";
  return schema;
}

}  // namespace

tool::Definition SkillTool::Definition() const {
  return tool::Definition{
      .name = std::string(kSkillToolName),
      .description = prompt::Text(prompt::kToolSkill),
      .input_schema = {SkillSchema()},
      .supports_parallel = false,
  };
}

base::Result<tool::ToolResult> SkillTool::Execute(const base::Context& ctx,
                                                  std::string_view input) {
  auto in = DecodeSkillInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->skill.empty()) return base::Fail(base::Error("skill is required"));
  auto skills = loader_->LoadSkills();
  if (!skills) return base::Fail(base::Wrap(skills.error(), "failed to load skills"));
  const std::optional<skill::Skill> found = skill::Match(*skills, in->skill);
  if (!found) {
    return tool::TextResult(fmt::format("Skill {} not found. Available skills: {}",
                                        base::Quote(in->skill), skill::Names(*skills)));
  }
  // Any context value other than the fork one takes this inline path, so a skill needs no special
  // setting to run in the conversation.
  if (found->context != skill::kContextFork) {
    tool::ToolResult result = tool::TextResult("Launching skill: " + found->name);
    // The skill's content travels as a second block behind the launch line, marked as a reminder.
    result.content.emplace_back(message::NewReminderBlock(found->content, "skill_content"));
    return result;
  }
  // Calling an empty std::function throws, so this test has to stay ahead of the call below.
  if (!runner_) {
    return tool::TextResult(fmt::format(
        "Skill {} is configured with context: fork but this agent has no sub-agent runner.",
        base::Quote(found->name)));
  }
  auto answer = runner_(ctx, *found, in->args);
  if (!answer) {
    return tool::TextResult(
        fmt::format("Forked skill {} failed: {}", base::Quote(found->name), answer.error().What()));
  }
  return tool::TextResult(fmt::format("Skill {} completed (forked execution).\n\nResult:\n{}",
                                      base::Quote(found->name), *answer));
}

// An empty name is not an error here: it gives an empty string, and Execute is left to refuse it.
base::Result<base::json::Json> SkillTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeSkillInput(input);
  if (!in) return base::Fail(in.error());
  return base::json::Json(in->skill);
}

}  // namespace zedod::tool::coretool
