// The terminal's plan-approval and question handlers: the plan tool and the
// question tool block their thread in RequestApproval / Ask until the user
// answers in the matching panel or the call's context ends.
//
// Each is a queue like the permission checker's: requests from the main
// turn and from sub-agents wait first in, first out, only the head is shown
// (PlanApprovalMsg / AskUserMsg), and an answer carries the sequence of the
// request it answers, so it reaches that caller or nobody. A caller whose
// context ends takes only its own entry out; when it was the head the next
// one is posted, or the withdrawal (PlanCancelMsg / AskUserCancelMsg) when
// none is left.
//
// THREAD-SAFETY: RequestApproval and Ask from any thread; the Respond calls
// from the UI thread; SetSender once before the UI runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/requests/prompt_msgs.h"
#include "cli/tui/requests/rendezvous.h"
#include "tool/coretool/ask_user_question_tool.h"
#include "tool/coretool/plan_mode_tools.h"

namespace zedod::cli::tui::core {

class TUIPlanHandler final : public tool::coretool::PlanApprovalHandler {
 public:
  base::Result<tool::coretool::PlanApprovalResult> RequestApproval(
      const base::Context& ctx, std::string_view plan_file) override;
  // The answer for the shown request `seq`; the request to show next, if any.
  std::optional<PlanApprovalMsg> RespondApproval(uint64_t seq,
                                                 tool::coretool::PlanApprovalResult result);
  void SetSender(std::shared_ptr<Messenger> sender) { sender_ = std::move(sender); }
  size_t Pending() const { return queue_.Size(); }

 private:
  std::shared_ptr<Messenger> sender_;  // set before the UI runs, then only read
  Rendezvous<std::string, tool::coretool::PlanApprovalResult> queue_;
};

class TUIQuestionHandler final : public tool::coretool::UserQuestionHandler {
 public:
  base::Result<tool::coretool::AskUserResponse> Ask(
      const base::Context& ctx,
      const std::vector<tool::coretool::AskUserQuestion>& questions) override;
  std::optional<AskUserMsg> Respond(uint64_t seq, tool::coretool::AskUserResponse response);
  void SetSender(std::shared_ptr<Messenger> sender) { sender_ = std::move(sender); }
  size_t Pending() const { return queue_.Size(); }

 private:
  std::shared_ptr<Messenger> sender_;
  Rendezvous<std::vector<tool::coretool::AskUserQuestion>, tool::coretool::AskUserResponse> queue_;
};

}  // namespace zedod::cli::tui::core
