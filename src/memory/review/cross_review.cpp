/*
 * Gathers the non-empty memory files of the projects, sends them to the model with the global
 * memory, and replaces the global file with the answer. The review time is saved last, so a return
 * before that point leaves the review due and the next call tries again. If the global file
 * changes during the model call, a second call merges the answer with the new text. Run puts the
 * project review in front, so the cross-project step reads project memory that is already updated.
 */
#include "base/path.h"
#include "memory/review/review.h"
#include "memory/review/review_internal.h"
#include "prompt/prompt.h"

namespace zedod::memory::review {

// Fills in the sink and the clock once, so later code uses them without null checks. The file
// system has no default and must not be null. A clock passed in is borrowed and must outlive the
// reviewer.
CrossProjectReviewer::CrossProjectReviewer(ReviewEnv env, std::string projects_dir,
                                           std::string global_dir)
    : env_(std::move(env)),
      projects_dir_(std::move(projects_dir)),
      global_dir_(std::move(global_dir)) {
  env_.on_metric = provider::SinkOrNop(std::move(env_.on_metric));
  if (env_.clock == nullptr) env_.clock = &base::SystemClock();
}

base::Status CrossProjectReviewer::ReviewIfNeeded(const base::Context& ctx,
                                                  provider::Router& router,
                                                  const std::vector<std::string>& chain) {
  env::FileSystem& fs = *env_.fs;
  Meta meta = LoadMeta(fs, global_dir_);
  // Taken once and saved at the end, so the interval runs from the start of a review, not from its
  // finish.
  const auto now = env_.clock->Now();
  // The epoch stands for never reviewed and skips the interval test. Exactly 168 hours after the
  // last review the next one is due.
  if (meta.last_review_time != base::TimePoint{} &&
      now - meta.last_review_time < kMinCrossInterval) {
    return base::Ok();
  }

  std::vector<prompt::CrossReviewProject> projects;
  // A projects folder that cannot be listed counts as having no projects, which is not an error.
  if (auto entries = fs.ReadDir(projects_dir_)) {
    for (const auto& e : *entries) {
      if (!e.is_dir) continue;
      auto text =
          env::ReadDataFile(fs, base::path::Join(projects_dir_, e.name, "memory/MEMORY.md"));
      // The three tests drop a file that cannot be read, one that is absent, and one that is
      // empty. One bad project does not stop the others.
      if (text && *text && !(*text)->empty()) projects.push_back({e.name, std::move(**text)});
    }
  }
  if (projects.empty()) return base::Ok();

  const std::string memory_path = base::path::Join(global_dir_, "MEMORY.md");
  auto read_current = detail::ReadOrEmpty(fs, memory_path);
  if (!read_current) return base::Fail(read_current.error());
  const std::string current = std::move(*read_current);
  // Kept for comparison after the model call. A missing file gives the epoch, so a file created
  // meanwhile also shows up as a change.
  const auto before = detail::ModTime(fs, memory_path);

  auto answer =
      detail::CallModel(ctx, router, chain,
                        {.preset = provider::MemoryCrossReviewParams(),
                         .system_text_name = prompt::kMemoryCrossReviewSystem,
                         .span_prefix = "memory_cross_review/",
                         .feature = "cross_review",
                         .input = prompt::RenderMemoryCrossReviewInput(current, projects)});
  if (!answer) return base::Fail(answer.error());
  if (answer->empty()) return base::Ok();

  std::string content = std::move(*answer);
  if (detail::ModTime(fs, memory_path) != before) {
    auto changed = detail::ReadOrEmpty(fs, memory_path);
    if (!changed) return base::Fail(changed.error());
    auto merged =
        detail::CallModel(ctx, router, chain,
                          {.preset = provider::MemoryCrossReviewParams(),
                           .system_text_name = prompt::kMemoryCrossReviewSystem,
                           .span_prefix = "memory_cross_review_merge/",
                           .feature = "cross_review_merge",
                           .input = prompt::RenderMemoryCrossReviewMerge(content, *changed)});
    // A failed or empty merge is not reported as an error. The other writer's text stays in place
    // and the review remains due.
    if (!merged || merged->empty()) return base::Ok();
    content = std::move(*merged);
  }

  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  if (auto st = detail::ReplaceFile(fs, memory_path, content); !st) return st;
  env_.on_metric->Gauge("zedod.memory.cross_review.projects", static_cast<double>(projects.size()),
                        {});
  // If the context ends here, the new global memory stays but its time is not recorded, so the
  // next call reviews again.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  // The log list is passed through unchanged because saving rewrites the whole record.
  return SaveMeta(fs, global_dir_, now, meta.processed_logs);
}

base::Status Run(const base::Context& ctx, const ReviewEnv& env, provider::Router& router,
                 const RunParams& params) {
  Reviewer project(env, params.project_dir);
  if (auto st = project.ReviewIfNeeded(ctx, router, params.chain); !st) {
    return base::Fail(base::Wrap(st.error(), "project review"));
  }
  // Both folders are needed: one to read the projects from, the other to write to.
  if (params.projects_dir.empty() || params.global_dir.empty()) return base::Ok();
  CrossProjectReviewer cross(env, params.projects_dir, params.global_dir);
  if (auto st = cross.ReviewIfNeeded(ctx, router, params.chain); !st) {
    return base::Fail(base::Wrap(st.error(), "cross-project review"));
  }
  return base::Ok();
}

}  // namespace zedod::memory::review
