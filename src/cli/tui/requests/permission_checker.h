// TUIChecker: the permission engine's checker of last resort in the
// interactive front end. A tool call the engine could not decide stops its
// thread here; the request queues behind any others (the main turn, parallel
// tool calls, sub-agents, the sandbox's questions about hosts) and is shown
// when it reaches the head, one at a time, through PermissionRequestMsg. The
// UI answers with Respond and shows the request it returns next.
//
// Before SetProgram requests queue unseen until answered or cancelled. A
// caller whose context ends leaves the queue: when it was the head, the next
// head is posted, or PermissionCancelMsg when none is left.
//
// THREAD-SAFETY: Check from any thread, many at once; Respond from the UI
// thread; SetProgram once before the UI runs; SetBypass from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/tui/requests/prompt_msgs.h"
#include "cli/tui/requests/rendezvous.h"
#include "permission/permission.h"

namespace zedod::cli::tui::core {

class TUIChecker final : public permission::Checker {
 public:
  // Blocks until the user answers (true: allowed) or `ctx` ends (false with
  // the context's error). With bypass set, true at once.
  base::Result<bool> Check(const base::Context& ctx, const permission::Request& request) override;

  // The answer for the shown request `seq`; the request to show next, if
  // any (the current head again when `seq` is stale).
  std::optional<PermissionRequestMsg> Respond(bool allowed, uint64_t seq);

  void SetProgram(std::shared_ptr<Messenger> program) { program_ = std::move(program); }
  void SetBypass(bool on) { bypass_.store(on); }

  // Requests waiting, the shown one included.
  size_t Pending() const { return queue_.Size(); }

 private:
  std::shared_ptr<Messenger> program_;  // set before the UI runs, then only read
  std::atomic<bool> bypass_{false};
  Rendezvous<PermissionAsk, bool> queue_;
};

}  // namespace zedod::cli::tui::core
