// Memory review: distils the daily observation logs that memory extraction
// appends into the curated memory files shown to the model at the start of
// every conversation. The project review turns the project's unprocessed
// logs (at least five sessions, at most once a day) and its MEMORY.md into a
// new MEMORY.md; the cross-project review turns every project's MEMORY.md and
// the global one into a new global MEMORY.md (at most once a week). Each is
// one model call through the "memoryReview" side-model chain, plus a merge
// call when the file changed on disk while the review ran.
//
// Called by the review launcher (cli/memoryreview) on its own thread; the
// agent may write the same MEMORY.md through its tools meanwhile, which the
// modification-time check before and after the call detects. MEMORY.md and
// _meta.json are replaced whole (temporary file, then rename) where the file
// system can, so a review cut short never leaves a torn file. The reviewers
// hold no mutable state; each call stands alone.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "env/file_system.h"
#include "provider/metrics.h"
#include "provider/router.h"

namespace zedod::memory::review {

// Review state, `<folder>/_meta.json`.
struct Meta {
  base::TimePoint last_review_time{};  // the epoch: never reviewed
  std::vector<std::string> processed_logs;
};

// Thresholds.
inline constexpr auto kMinProjectInterval = std::chrono::hours(24);
inline constexpr auto kMinCrossInterval = std::chrono::hours(168);
inline constexpr std::size_t kMinSessions = 5;
inline constexpr std::size_t kMaxLogs = 20;
inline constexpr std::size_t kMaxProjectAnswer = 25600;
inline constexpr std::size_t kMinProjectAnswer = 500;
inline constexpr int kLogRetentionDays = 30;

// Any read or decoding failure gives an empty Meta.
Meta LoadMeta(env::FileSystem& fs, std::string_view folder);
// Writes `<folder>/_meta.json`, indented by two spaces, without a final line
// feed; processed_logs is left out when empty.
base::Status SaveMeta(env::FileSystem& fs, std::string_view folder, base::TimePoint time,
                      const std::vector<std::string>& processed_logs);

// Where a reviewer reads and writes, and what it reports to.
struct ReviewEnv {
  std::shared_ptr<env::FileSystem> fs;
  std::shared_ptr<provider::MetricSink> on_metric;  // null: no-op
  const base::Clock* clock = nullptr;               // null: the system clock
};

class Reviewer {
 public:
  Reviewer(ReviewEnv env, std::string project_dir);
  // Runs the project review when it is due. Errors: a failed model call, a
  // failed write, or the context's end before a write.
  base::Status ReviewIfNeeded(const base::Context& ctx, provider::Router& router,
                              const std::vector<std::string>& chain);

 private:
  ReviewEnv env_;
  std::string project_dir_;
};

class CrossProjectReviewer {
 public:
  CrossProjectReviewer(ReviewEnv env, std::string projects_dir, std::string global_dir);
  base::Status ReviewIfNeeded(const base::Context& ctx, provider::Router& router,
                              const std::vector<std::string>& chain);

 private:
  ReviewEnv env_;
  std::string projects_dir_;
  std::string global_dir_;
};

struct RunParams {
  std::vector<std::string> chain;
  std::string project_dir;
  std::string projects_dir;  // empty: no cross-project review
  std::string global_dir;    // empty: no cross-project review
};

// The project review, then the cross-project review; errors "project
// review: ..." (the second is then not tried) and "cross-project review: ...".
base::Status Run(const base::Context& ctx, const ReviewEnv& env, provider::Router& router,
                 const RunParams& params);

}  // namespace zedod::memory::review
