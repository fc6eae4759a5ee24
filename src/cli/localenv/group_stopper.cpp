#include "cli/localenv/group_stopper.h"

#include <signal.h>

#include <utility>

namespace zedod::cli::localenv {
namespace {

// Sleeps for `d`, or less when a stop is requested.
void SleepUnlessStopped(std::stop_token token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
}

void StopGroup(std::stop_token token, ChildProcess& child, StopStrategy strategy) {
  if (strategy == StopStrategy::kGraceful) {
    (void)SignalProcessGroup(child.pid, SIGTERM);
    SleepUnlessStopped(token, GroupStopper::kGracePeriod);
  }
  (void)SignalProcessGroup(child.pid, SIGKILL);
  // Reaped only now: until then the group id cannot be handed to a new group.
  (void)Reap(child.pid);
  child.stdout_fd.Reset();
  child.stderr_fd.Reset();
  child.pidfd.Reset();
}

}  // namespace

GroupStopper& GroupStopper::Instance() {
  static GroupStopper stopper;
  return stopper;
}

GroupStopper::~GroupStopper() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.request_stop();
  workers.clear();  // joins
}

void GroupStopper::Stop(ChildProcess child, StopStrategy strategy,
                        std::shared_ptr<env::DoneSignal> done) {
  std::list<Worker> finished;
  std::lock_guard lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(
      Worker{flag, std::jthread([child = std::move(child), strategy, done = std::move(done),
                                 flag](std::stop_token token) mutable {
               StopGroup(token, child, strategy);
               done->Close();
               flag->store(true);
             })});
  // `finished` joins its threads (all done with their work) as it goes out of
  // scope, after the lock: declared before the lock_guard, destroyed after it.
}

}  // namespace zedod::cli::localenv
