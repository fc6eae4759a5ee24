/*
 * Runs one memory review on its own thread and gives the caller the object that ends it.
 * LaunchForAgent marks the review as started on the agent's provider, then runs it under a context
 * that Stop cancels; when the thread's work ends, the provider is told so.
 */
#include "cli/memoryreview/memoryreview.h"

#include "base/log.h"
#include "memory/review/review.h"
#include "otelutil/trace.h"

namespace zedod::cli::memoryreview {

void ReviewLaunch::Stop() {
  // Cancelled before the join, which would otherwise last as long as the review. An object that
  // never got a thread has an empty cancel_.
  if (cancel_) cancel_();
  Wait();
}

void ReviewLaunch::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ReviewLaunch> LaunchForAgent(const base::Context& ctx, agent::Agent& agent,
                                             std::shared_ptr<env::FileSystem> fs,
                                             std::shared_ptr<provider::Router> router,
                                             const base::Clock* clock) {
  std::shared_ptr<agent::MemoryReminderProvider> provider = agent.MemoryProvider();
  if (!provider || !router || !fs) return nullptr;
  // Asked only after the null checks, so a launch refused for a missing part does not use up the
  // agent's one review.
  if (provider->MarkReviewStarted()) return nullptr;
  // The review outlives the request that started it: only its owner's Stop
  // ends it.
  auto [review_ctx, cancel] = base::WithCancel(otelutil::DetachedContext(ctx));
  auto launch = std::make_unique<ReviewLaunch>();
  launch->cancel_ = cancel;
  // The thread shares ownership of what it uses, but `clock` is a plain pointer and must outlive
  // it.
  launch->thread_ = std::jthread(
      [review_ctx = review_ctx, provider, fs = std::move(fs), router = std::move(router), clock] {
        // Declared first, so its destructor tells the provider last, after a failure has been
        // logged as well as after success.
        struct Complete {
          agent::MemoryReminderProvider& p;
          ~Complete() { p.NotifyReviewComplete(); }
        } complete{*provider};
        base::Status st = memory::review::Run(
            review_ctx,
            memory::review::ReviewEnv{.fs = fs, .on_metric = provider->OnMetric(), .clock = clock},
            *router,
            memory::review::RunParams{.chain = provider->ReviewModels(),
                                      .project_dir = provider->ProjectDir(),
                                      .projects_dir = provider->ProjectsDir(),
                                      .global_dir = provider->GlobalDir()});
        if (!st) base::log::Warn("memory review failed", {{"err", st.error()}});
      });
  return launch;
}

}  // namespace zedod::cli::memoryreview
