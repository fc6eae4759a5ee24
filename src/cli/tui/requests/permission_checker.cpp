#include "cli/tui/requests/permission_checker.h"

namespace zedod::cli::tui::core {

base::Result<bool> TUIChecker::Check(const base::Context& ctx, const permission::Request& request) {
  if (bypass_.load()) return true;
  std::shared_ptr<Messenger> program = program_;
  return queue_.Ask(
      ctx, request,
      [&program](std::optional<QueuedRequest<permission::Request>> head, uint64_t withdrawn) {
        if (!program) return;
        if (head) {
          program->Send(PermissionRequestMsg{head->seq, std::move(head->req)});
        } else {
          program->Send(PermissionCancelMsg{withdrawn});
        }
      });
}

std::optional<PermissionRequestMsg> TUIChecker::Respond(bool allowed, uint64_t seq) {
  auto next = queue_.Respond(seq, allowed);
  if (!next) return std::nullopt;
  return PermissionRequestMsg{next->seq, std::move(next->req)};
}

}  // namespace zedod::cli::tui::core
