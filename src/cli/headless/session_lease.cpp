/*
 * Takes a session's run lease by polling the coordinator, and gives it back through a move-only
 * holder. The coordinator pointer doubles as the "held" flag: Release clears it, so a second call
 * or the destructor does nothing.
 */
#include "cli/headless/session_lease.h"

#include <unistd.h>

#include <string>

#include "cli/headless/runner.h"

namespace zedod::cli::headless {

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far must be given back before its fields are overwritten, or nobody could
    // release it afterwards.
    Release();
    coordinator_ = std::move(other.coordinator_);
    lease_ = std::move(other.lease_);
    other.coordinator_.reset();
  }
  return *this;
}

void SessionLease::Release() {
  if (!coordinator_) return;
  (void)coordinator_->Release(base::Context::Background(), lease_);
  coordinator_.reset();
}

base::Result<SessionLease> TakeSessionLease(const base::Context& ctx,
                                            std::shared_ptr<env::RunCoordinator> coordinator,
                                            std::string_view session_id, bool wait, int notice_fd,
                                            std::chrono::milliseconds poll) {
  const std::string owner = "headless-" + std::to_string(::getpid());
  bool told = false;
  for (;;) {
    // The lock is the process's own, so its lifetime is the run's, not a TTL.
    auto lease = coordinator->Acquire(ctx, session_id, owner, std::chrono::nanoseconds(0));
    if (lease) return SessionLease(std::move(coordinator), std::move(*lease));
    // Only "owned by another runner" is worth retrying; other errors end the attempt even when
    // waiting was asked for.
    if (!wait || !base::Is(lease.error(), env::kErrSessionOwnedByAnotherRunner)) {
      return base::Fail(lease.error());
    }
    if (!told) {
      told = true;
      (void)WriteAll(notice_fd, lease.error().What() + "; waiting for it to finish\n");
    }
    // Cancelling the context ends the wait here.
    if (auto st = base::SleepFor(ctx, poll); !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("wait for session {}", session_id)));
    }
  }
}

}  // namespace zedod::cli::headless
