// The headless run's hold on its session: a run lease taken before the
// session's log is read and kept until the run has written its last record,
// so two runs never write one log at once. A run on a session that another
// run holds fails at once with an error naming the session; a run asked to
// continue the latest session waits for it instead, saying so once on
// standard error, until the holder ends or the run is cancelled.
//
// Used on Run's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "env/env.h"

namespace zedod::cli::headless {

// A held lease, released when destroyed. Move-only; a default one holds nothing.
class SessionLease {
 public:
  SessionLease() = default;
  SessionLease(std::shared_ptr<env::RunCoordinator> coordinator, env::RunLease lease)
      : coordinator_(std::move(coordinator)), lease_(std::move(lease)) {}
  SessionLease(SessionLease&& other) noexcept { *this = std::move(other); }
  SessionLease& operator=(SessionLease&& other) noexcept;
  ~SessionLease() { Release(); }

  bool held() const { return coordinator_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<env::RunCoordinator> coordinator_;
  env::RunLease lease_;
};

// Takes the lease of `session_id`. When another run holds it: with `wait`,
// prints the holder once to `notice_fd` and tries again every `poll` until
// it is free or `ctx` ends ("wait for session <id>: <ctx error>"); without,
// fails at once with the coordinator's error.
base::Result<SessionLease> TakeSessionLease(
    const base::Context& ctx, std::shared_ptr<env::RunCoordinator> coordinator,
    std::string_view session_id, bool wait, int notice_fd,
    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace zedod::cli::headless
