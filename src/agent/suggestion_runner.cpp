// The suggestion's run control (see suggestion.h).
#include "agent/suggestion.h"

#include <utility>

#include "otelutil/trace.h"

namespace zedod::agent {

// Cancelling first keeps the joins short. The threads are taken out under the lock but joined
// after it is released, because each one needs mu_ in Finish and would otherwise wait forever.
SuggestionRunner::~SuggestionRunner() {
  Cancel();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void SuggestionRunner::SetEnabled(bool on) {
  enabled_.store(on);
  if (!on) Cancel();
}

// run_ stays set here; the run clears it in Finish, so Running() remains true until the cancelled
// body has returned.
void SuggestionRunner::Cancel() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (run_) cancel = run_->cancel;
  }
  if (cancel) cancel();
}

bool SuggestionRunner::Running() const {
  std::lock_guard lock(mu_);
  return run_.has_value();
}

void SuggestionRunner::Finish(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    // A finishing old run never clears a newer one.
    if (run_ && run_->id == id) run_.reset();
  }
}

// A body must not call Start itself: its own thread would be among those joined here.
void SuggestionRunner::Start(const base::Context& parent,
                             std::function<void(const base::Context&)> body,
                             std::chrono::nanoseconds limit) {
  Cancel();
  auto [run_ctx, cancel] = base::WithTimeout(otelutil::DetachedContext(parent), limit);
  auto [done, mark_done] = base::WithCancel(base::Context::Background());
  std::vector<std::jthread> ended;
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_id_;
  run_ = Run{id, cancel, done};
  // Earlier threads were cancelled above; they end quickly and are joined
  // here, outside the lock (ended is declared before the guard).
  ended.swap(threads_);
  threads_.emplace_back([this, id, body = std::move(body), run_ctx, cancel, mark_done] {
    body(run_ctx);
    cancel();
    // Finish comes before mark_done, so a Drain woken by the mark finds this run already cleared.
    Finish(id);
    mark_done();
  });
}

base::Status SuggestionRunner::Drain(const base::Context& ctx) {
  std::optional<base::Context> done;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (run_) {
      done = run_->done;
      cancel = run_->cancel;
    }
  }
  if (!done) return base::Ok();
  cancel();
  // wait ends when the run is done or when ctx is cancelled, whichever comes first.
  auto [wait, stop_wait] = base::WithCancel(*done);
  base::CancelRegistration reg = ctx.OnCancel(stop_wait);
  wait.Wait();
  // The run is checked before ctx: if both have ended, the drain still counts as a success.
  if (!done->Done()) {
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  return base::Ok();
}

}  // namespace zedod::agent
