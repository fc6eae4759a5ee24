// The next-action suggestion's run control: at most one suggestion runs at
// a time, each on a thread of its own under a context detached from the turn
// with a 30-second limit. A new start cancels the run before it; switching
// the feature off, Cancel and Drain cancel the current one.
//
// Owned by the agent (one per agent; the body it runs is Agent's, in
// suggestion.cpp). THREAD-SAFETY: every operation may be called from any
// thread; mu_ guards run_ and threads_ and is never held while a body runs,
// is cancelled or is joined. The destructor cancels and joins every thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zedod::agent {

inline constexpr std::chrono::seconds kSuggestionTimeLimit{30};

class SuggestionRunner {
 public:
  explicit SuggestionRunner(bool enabled) : enabled_(enabled) {}
  SuggestionRunner(const SuggestionRunner&) = delete;
  SuggestionRunner& operator=(const SuggestionRunner&) = delete;
  ~SuggestionRunner();

  bool Enabled() const { return enabled_.load(); }
  // Switching off cancels the running suggestion.
  void SetEnabled(bool on);
  // Cancels the running suggestion, then runs `body` on a new thread with a
  // context that keeps `parent`'s values (trace) but not its cancellation,
  // limited to `limit`.
  void Start(const base::Context& parent, std::function<void(const base::Context&)> body,
             std::chrono::nanoseconds limit = kSuggestionTimeLimit);
  void Cancel();
  // Cancels, then waits until the run has finished or `ctx` ends (its error).
  base::Status Drain(const base::Context& ctx);
  // Whether a suggestion runs now.
  bool Running() const;

 private:
  struct Run {
    uint64_t id = 0;
    base::CancelFunc cancel;
    base::Context done;  // cancelled when the run has finished
  };
  void Finish(uint64_t id);

  std::atomic<bool> enabled_;
  mutable std::mutex mu_;  // guards run_, next_id_, threads_
  std::optional<Run> run_;
  uint64_t next_id_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace zedod::agent
