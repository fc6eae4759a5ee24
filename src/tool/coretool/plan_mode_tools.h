// The plan-mode tools: EnterPlanMode switches the conversation into the
// read-only planning phase; ExitPlanMode shows the plan file to the user and,
// by the user's choice, leaves plan mode to execute it, clears the
// conversation and restarts it with the plan, sends the model back to refine
// it, or refuses the call.
//
// Plan mode itself belongs to the agent (PlanModeController); the approval
// dialog belongs to the host's user interface (PlanApprovalHandler). The agent
// registers EnterPlanMode always and ExitPlanMode when the host gives it an
// approval handler. Calls run one at a time; ExitPlanMode blocks the calling
// thread inside the handler until the user answers from the interface's own
// thread or the call's context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "message/message.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kEnterPlanModeToolName = "EnterPlanMode";
inline constexpr std::string_view kExitPlanModeToolName = "ExitPlanMode";

// Plan mode as the agent keeps it. Implemented by the agent, which guards its
// own state; called on the thread running the tool call.
class PlanModeController {
 public:
  virtual ~PlanModeController() = default;
  // The plan file the model wrote last while in plan mode; empty when none.
  virtual std::string LastPlanFile() = 0;
  virtual bool PlanMode() = 0;
  virtual void SetPermissionMode(std::string_view mode) = 0;
  virtual void SetPlanMode(bool on) = 0;
};

// The user's answer to the plan approval dialog.
enum PlanApprovalChoice : int {
  kPlanApproveExecute = 0,  // leave plan mode and execute
  kPlanApproveClear = 1,    // leave plan mode, clear the conversation and execute
  kPlanKeepEditing = 2,     // stay in plan mode with the user's notes and images
  kPlanReject = 3,          // dismissed: the call is refused
};

struct PlanApprovalResult {
  int choice = kPlanApproveExecute;
  std::string user_notes;
  std::vector<message::ContentBlock> user_images;
};

// Shows the plan for approval. Implemented by the user interface: it blocks
// until the user answers or `ctx` ends (then returning the context's error).
class PlanApprovalHandler {
 public:
  virtual ~PlanApprovalHandler() = default;
  virtual base::Result<PlanApprovalResult> RequestApproval(const base::Context& ctx,
                                                           std::string_view plan_file) = 0;
};

class EnterPlanModeTool final : public tool::Tool {
 public:
  explicit EnterPlanModeTool(std::shared_ptr<PlanModeController> controller)
      : controller_(std::move(controller)) {}
  tool::Definition Definition() const override;
  // Never fails; the input is not read.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  std::shared_ptr<PlanModeController> controller_;
};

class ExitPlanModeTool final : public tool::Tool {
 public:
  // `fs` may be null (the plan is then read as empty); `session_file_path` is
  // the session's log file when the host keeps one locally, else empty.
  ExitPlanModeTool(std::shared_ptr<PlanModeController> controller,
                   std::shared_ptr<PlanApprovalHandler> handler,
                   std::shared_ptr<env::FileSystem> fs, std::string session_file_path)
      : controller_(std::move(controller)),
        handler_(std::move(handler)),
        fs_(std::move(fs)),
        session_file_path_(std::move(session_file_path)) {}
  tool::Definition Definition() const override;
  // Errors: "not in plan mode"; the handler's error; for "continue editing"
  // the rendered rejection, carrying the user's images and their notes as a
  // trusted event (tool::PartialResult); for a dismissed dialog
  // tool::kErrPermissionDenied; "unexpected approval choice: <n>".
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  std::shared_ptr<PlanModeController> controller_;
  std::shared_ptr<PlanApprovalHandler> handler_;
  std::shared_ptr<env::FileSystem> fs_;
  std::string session_file_path_;
};

}  // namespace zedod::tool::coretool
