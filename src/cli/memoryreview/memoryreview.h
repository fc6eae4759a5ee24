// The memory review of one agent, started in the background when a host has
// built the agent: the project and cross-project reviews of memory/review
// over the agent's memory folders and its "memoryReview" model chain.
//
// Called by the headless runner and the interactive session right after the
// agent exists. The review runs on a thread the returned ReviewLaunch owns;
// the host does not wait for it while it works, and at its end Stop cancels
// the review (it stops at its next model call or write) and joins the
// thread. Nothing is detached.
#pragma once
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "env/file_system.h"
#include "provider/router.h"

namespace zedod::cli::memoryreview {

// A running (or finished) review.
class ReviewLaunch {
 public:
  ReviewLaunch() = default;
  ReviewLaunch(const ReviewLaunch&) = delete;
  ReviewLaunch& operator=(const ReviewLaunch&) = delete;
  ~ReviewLaunch() { Stop(); }

  // Cancels the review and waits for its thread. Idempotent.
  void Stop();
  // Waits for the review to end by itself.
  void Wait();

 private:
  friend std::unique_ptr<ReviewLaunch> LaunchForAgent(const base::Context&, agent::Agent&,
                                                      std::shared_ptr<env::FileSystem>,
                                                      std::shared_ptr<provider::Router>,
                                                      const base::Clock*);
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Starts the agent's memory review; null (nothing started) when the agent has
// no memory reminder provider, no router or file system is given, or a review
// was already started for this agent. The review keeps the trace of `ctx` but
// not its cancellation; failures are logged as "memory review failed", and the
// provider's memory reminders resume when it ends. `clock`: null for the
// system clock.
std::unique_ptr<ReviewLaunch> LaunchForAgent(const base::Context& ctx, agent::Agent& agent,
                                             std::shared_ptr<env::FileSystem> fs,
                                             std::shared_ptr<provider::Router> router,
                                             const base::Clock* clock = nullptr);

}  // namespace zedod::cli::memoryreview
