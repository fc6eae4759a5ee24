/*
 * Joins blocked tool threads to the UI through queue_: Check waits inside Ask until Respond
 * delivers the answer for its seq. The first request is posted as a message, while the one after
 * an answer travels back as Respond's return value.
 */
#include "cli/tui/requests/permission_checker.h"

#include "permission/engine.h"

namespace zedod::cli::tui::core {

base::Result<bool> TUIChecker::Check(const base::Context& ctx, const permission::Request& request) {
  // Read once on entry, so switching bypass on later does not release callers already queued.
  if (bypass_.load()) return true;
  std::shared_ptr<Messenger> program = program_;
  return queue_.Ask(
      ctx, PermissionAsk{request, permission::AskingEngine(ctx)},
      [&program](std::optional<QueuedRequest<PermissionAsk>> head, uint64_t withdrawn) {
        if (!program) return;
        if (head) {
          program->Send(PermissionRequestMsg{head->seq, std::move(head->req.req),
                                             std::move(head->req.asker)});
        } else {
          program->Send(PermissionCancelMsg{withdrawn});
        }
      });
}

std::optional<PermissionRequestMsg> TUIChecker::Respond(bool allowed, uint64_t seq) {
  auto next = queue_.Respond(seq, allowed);
  if (!next) return std::nullopt;
  return PermissionRequestMsg{next->seq, std::move(next->req.req), std::move(next->req.asker)};
}

}  // namespace zedod::cli::tui::core
