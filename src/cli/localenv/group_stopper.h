// The process-wide owner of the threads that stop commands after a time-out
// or a cancellation: each stop signals the command's process group, reaps the
// command's process, closes its pipes and then closes the command's done
// signal. The caller has already returned its result by then.
//
// One instance per process (Instance()); any thread may hand it a stop. Its
// threads are joined when they are next looked at and when the process exits
// (a polite stop then skips the rest of its grace period and kills at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cli/localenv/process.h"
#include "cli/localenv/shell.h"
#include "env/shell.h"

namespace zedod::cli::localenv {

class GroupStopper {
 public:
  static GroupStopper& Instance();

  GroupStopper() = default;
  GroupStopper(const GroupStopper&) = delete;
  GroupStopper& operator=(const GroupStopper&) = delete;
  // Asks running stops to kill at once, then joins them.
  ~GroupStopper();

  // Stops `child`'s group with `strategy` on a thread of its own, then closes `done`.
  void Stop(ChildProcess child, StopStrategy strategy, std::shared_ptr<env::DoneSignal> done);

  static constexpr std::chrono::seconds kGracePeriod{1};

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::mutex mu_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace zedod::cli::localenv
