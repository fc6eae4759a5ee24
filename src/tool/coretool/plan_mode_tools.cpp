/*
 * Switches plan mode on and off on the model's request and turns the user's answer about a plan
 * into a tool result. Both tools act on a controller that holds the mode. ExitPlanModeTool asks
 * the approval handler first, then reads the plan file, and changes the mode only for the two
 * approving answers. Every other outcome is an error and leaves the mode as it was.
 */
#include "tool/coretool/plan_mode_tools.h"

#include "base/text.h"
#include "message/trusted_event.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

// Both tools take no arguments, so they share one schema of an object without properties, built on
// first use.
const std::string& PlanToolSchema() {
  static const std::string schema = R"js({"$schema":")js" + std::string(kSchemaDraft) +
                                    R"js(","type":"object","properties":{},)js"
                                    R"js("additionalProperties":false})js";
  return schema;
}

tool::Metadata PlanTrustedEventMetadata(message::TrustedUserEvent event) {
  return tool::Metadata{
      {std::string(tool::kMetaTrustedUserEvents), message::TrustedUserEventsToJson({event})}};
}

}  // namespace

tool::Definition EnterPlanModeTool::Definition() const {
  return tool::Definition{
      .name = std::string(kEnterPlanModeToolName),
      .description = prompt::Text(prompt::kToolEnterPlanMode),
      .input_schema = {PlanToolSchema()},
      .supports_parallel = false,
  };
}

base::Result<tool::ToolResult> EnterPlanModeTool::Execute(const base::Context&, std::string_view) {
  // Entering twice is not an error: the mode is left alone and the result says it is already
  // active.
  if (controller_->PlanMode()) return tool::TextResult(prompt::Text(prompt::kPlanAlreadyActive));
  controller_->SetPlanMode(true);
  return tool::TextResult(prompt::Text(prompt::kPlanBeginResult));
}

tool::Definition ExitPlanModeTool::Definition() const {
  return tool::Definition{
      .name = std::string(kExitPlanModeToolName),
      .description = prompt::Text(prompt::kToolExitPlanMode),
      .input_schema = {PlanToolSchema()},
      .supports_parallel = false,
  };
}

base::Result<tool::ToolResult> ExitPlanModeTool::Execute(const base::Context& ctx,
                                                         std::string_view) {
  // Tested first, so no dialog appears outside plan mode.
  if (!controller_->PlanMode()) return base::Fail(base::Error("not in plan mode"));
  // Taken once, so the file shown to the user and the file read below have the same path.
  const std::string path = controller_->LastPlanFile();
  auto approval = handler_->RequestApproval(ctx, path);
  if (!approval) return base::Fail(approval.error());
  std::string plan;
  if (!path.empty() && fs_ != nullptr) {
    // Read after the answer, so edits made while the dialog was open are included. A failed read
    // or one without text leaves the plan empty and the call goes on.
    if (auto text = env::ReadDataFile(*fs_, path); text && *text) plan = std::move(**text);
  }
  switch (approval->choice) {
    case kPlanApproveExecute: {
      controller_->SetPlanMode(false);
      tool::ToolResult result = tool::TextResult(prompt::RenderPlanExitExecute(path, plan));
      const std::string_view trimmed = base::TrimSpace(path);
      // A blank path sends no approval event, but the plan is still executed.
      if (!trimmed.empty()) {
        result.metadata = PlanTrustedEventMetadata(message::TrustedUserEvent{
            .kind = std::string(message::kTrustedPlanApproved), .plan_path = std::string(trimmed)});
      }
      return result;
    }
    case kPlanApproveClear: {
      controller_->SetPlanMode(false);
      std::string text = prompt::RenderPlanExitClear(plan, session_file_path_);
      // The result must take its text before the next statement moves the string into the
      // metadata.
      tool::ToolResult result = tool::TextResult(text);
      result.metadata = tool::Metadata{{std::string(tool::kMetaClearContext), true},
                                       {std::string(tool::kMetaNewUserMessage), std::move(text)}};
      return result;
    }
    case kPlanKeepEditing: {
      const std::string& notes =
          approval->user_notes.empty() ? prompt::Text(prompt::kPlanContinue) : approval->user_notes;
      tool::ToolResult partial;
      partial.content = std::move(approval->user_images);
      // Notes of spaces alone are not empty, so they reach the rejection text as typed, but they
      // trim to nothing and give no event.
      const std::string_view trimmed = base::TrimSpace(approval->user_notes);
      if (!trimmed.empty()) {
        partial.metadata = PlanTrustedEventMetadata(message::TrustedUserEvent{
            .kind = std::string(message::kTrustedUserText), .text = std::string(trimmed)});
      }
      return base::Fail(tool::WithPartialResult(base::Error(prompt::RenderPlanRejected(notes)),
                                                std::move(partial)));
    }
    case kPlanReject:
      return base::Fail(tool::kErrPermissionDenied);
    // The choice is a plain int, so a handler can return a value outside the enum.
    default:
      return base::Fail(base::Errorf("unexpected approval choice: {}", approval->choice));
  }
}

}  // namespace zedod::tool::coretool
