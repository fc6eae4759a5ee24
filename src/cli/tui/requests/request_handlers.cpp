/*
 * Joins two blocking request queues to the UI's messages. An asking thread waits inside
 * queue_.Ask, whose callback sends either the head to show or the withdrawal of the last one. The
 * respond calls hand the next request back as a return value instead of sending it, so their
 * caller has to show it.
 */
#include "cli/tui/requests/request_handlers.h"

namespace zedod::cli::tui::core {

using tool::coretool::AskUserQuestion;
using tool::coretool::AskUserResponse;
using tool::coretool::PlanApprovalResult;

base::Result<PlanApprovalResult> TUIPlanHandler::RequestApproval(const base::Context& ctx,
                                                                 std::string_view plan_file) {
  // A local copy holds the messenger for the whole wait. The callback may capture it by reference
  // because queue_.Ask calls it only before returning.
  std::shared_ptr<Messenger> sender = sender_;
  return queue_.Ask(ctx, std::string(plan_file),
                    [&sender](std::optional<QueuedRequest<std::string>> head, uint64_t withdrawn) {
                      // Without a sender nothing is shown, yet the call still waits for an answer
                      // or the context's end.
                      if (!sender) return;
                      if (head) {
                        sender->Send(PlanApprovalMsg{head->seq, std::move(head->req)});
                      } else {
                        sender->Send(PlanCancelMsg{withdrawn});
                      }
                    });
}

std::optional<PlanApprovalMsg> TUIPlanHandler::RespondApproval(uint64_t seq,
                                                               PlanApprovalResult result) {
  auto next = queue_.Respond(seq, std::move(result));
  // Empty means that nothing waits. A stale `seq` yields the current head again, with `result`
  // undelivered.
  if (!next) return std::nullopt;
  return PlanApprovalMsg{next->seq, std::move(next->req)};
}

base::Result<AskUserResponse> TUIQuestionHandler::Ask(
    const base::Context& ctx, const std::vector<AskUserQuestion>& questions) {
  std::shared_ptr<Messenger> sender = sender_;
  return queue_.Ask(ctx, questions,
                    [&sender](std::optional<QueuedRequest<std::vector<AskUserQuestion>>> head,
                              uint64_t withdrawn) {
                      if (!sender) return;
                      // No head means the queue emptied through a cancellation, so `withdrawn`
                      // names the panel to close.
                      if (head) {
                        sender->Send(AskUserMsg{head->seq, std::move(head->req)});
                      } else {
                        sender->Send(AskUserCancelMsg{withdrawn});
                      }
                    });
}

std::optional<AskUserMsg> TUIQuestionHandler::Respond(uint64_t seq, AskUserResponse response) {
  auto next = queue_.Respond(seq, std::move(response));
  if (!next) return std::nullopt;
  return AskUserMsg{next->seq, std::move(next->req)};
}

}  // namespace zedod::cli::tui::core
