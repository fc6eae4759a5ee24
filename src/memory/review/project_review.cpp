/*
 * Folds a project's unprocessed daily logs into its MEMORY.md through the model, then marks those
 * logs as processed and deletes old ones. Cheap checks come first: new logs, the interval since
 * the last review, and enough distinct sessions. The memory file is written before any log is
 * deleted or the record saved, so a review that stops earlier keeps its input and is tried again
 * on a later call.
 */
#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "memory/extractor.h"
#include "memory/review/review.h"
#include "memory/review/review_internal.h"
#include "prompt/prompt.h"

namespace zedod::memory::review {
namespace {

constexpr std::string_view kSessionHeader = "## Session ";
constexpr std::string_view kTimezoneComment = "<!-- timezone:";

// Adds the session id of every "## Session " line of `log` to `ids`.
void CollectSessions(std::string_view log, std::set<std::string>& ids) {
  std::size_t start = 0;
  // A log ending in a line feed leaves start equal to the size. The search then finds nothing and
  // the loop ends after one empty line. A last line without a line feed is still examined.
  while (start <= log.size()) {
    std::size_t end = log.find('\n', start);
    std::string_view line =
        log.substr(start, end == std::string_view::npos ? log.npos : end - start);
    if (line.starts_with(kSessionHeader)) {
      ids.emplace(base::TrimSpace(line.substr(kSessionHeader.size())));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Guards MEMORY.md against answers of an implausible size. A 120-byte answer passes only if it
// holds the timezone comment, 500 to 25600 bytes pass without it, and 25601 bytes fail either way.
bool AcceptableProjectAnswer(std::string_view answer) {
  if (answer.empty() || answer.size() > kMaxProjectAnswer) return false;
  return answer.size() >= kMinProjectAnswer || answer.find(kTimezoneComment) != answer.npos;
}

bool IsLogName(const env::DirEntry& e) { return !e.is_dir && e.name.ends_with(".md"); }

}  // namespace

Reviewer::Reviewer(ReviewEnv env, std::string project_dir)
    : env_(std::move(env)), project_dir_(std::move(project_dir)) {
  env_.on_metric = provider::SinkOrNop(std::move(env_.on_metric));
  if (env_.clock == nullptr) env_.clock = &base::SystemClock();
}

base::Status Reviewer::ReviewIfNeeded(const base::Context& ctx, provider::Router& router,
                                      const std::vector<std::string>& chain) {
  env::FileSystem& fs = *env_.fs;
  Meta meta = LoadMeta(fs, project_dir_);
  const std::string logs_dir = base::path::Join(project_dir_, "logs");
  auto entries = fs.ReadDir(logs_dir);
  if (!entries) return base::Ok();

  const std::set<std::string> processed(meta.processed_logs.begin(), meta.processed_logs.end());
  std::vector<std::string> unprocessed;
  for (const auto& e : *entries) {
    if (IsLogName(e) && !processed.contains(e.name)) unprocessed.push_back(e.name);
  }
  // Dated names sort from oldest to newest, which the choice of the newest logs below relies on.
  // The listing order is not used.
  std::sort(unprocessed.begin(), unprocessed.end());
  if (unprocessed.empty()) return base::Ok();
  const auto now = env_.clock->Now();
  // A project never reviewed has the epoch here, so the difference is far above a day and needs no
  // separate test.
  if (now - meta.last_review_time < kMinProjectInterval) return base::Ok();

  std::vector<std::pair<std::string, std::string>> read;  // name, content
  std::set<std::string> sessions;
  for (const auto& name : unprocessed) {
    auto text = env::ReadDataFile(fs, base::path::Join(logs_dir, name));
    if (!text || !*text) continue;
    CollectSessions(**text, sessions);
    read.emplace_back(name, std::move(**text));
  }
  // The count covers all logs read, including those too old to be given to the model. Too few
  // sessions leave the record unchanged, so the logs add up until a later call.
  if (sessions.size() < kMinSessions) return base::Ok();

  // The newest logs only: those of the newest kMaxLogs names that were read.
  const std::string& oldest_kept =
      unprocessed[unprocessed.size() > kMaxLogs ? unprocessed.size() - kMaxLogs : 0];
  std::string logs_text;
  std::size_t logs_given = 0;
  for (const auto& [name, content] : read) {
    if (name < oldest_kept) continue;
    // The file name becomes a heading, so the model can tell the days apart.
    logs_text += "# " + name + "\n" + content + "\n";
    ++logs_given;
  }
  if (logs_text.empty()) return base::Ok();

  const std::string memory_path = base::path::Join(project_dir_, "MEMORY.md");
  auto read_current = detail::ReadOrEmpty(fs, memory_path);
  if (!read_current) return base::Fail(read_current.error());
  const std::string current = std::move(*read_current);
  const auto before = detail::ModTime(fs, memory_path);

  auto answer = detail::CallModel(ctx, router, chain,
                                  {.preset = provider::MemoryReviewParams(),
                                   .system_text_name = prompt::kMemoryReviewSystem,
                                   .span_prefix = "memory_review/",
                                   .feature = "review",
                                   .input = prompt::RenderMemoryReviewInput(current, logs_text)});
  if (!answer) return base::Fail(answer.error());
  // A rejected answer is not an error. Nothing is written or marked, so the same logs are offered
  // again on the next call.
  if (!AcceptableProjectAnswer(*answer)) return base::Ok();

  std::string content = std::move(*answer);
  // Inequality also catches a file that was deleted or given an older time. The merge gets both
  // the answer and the text now on disk.
  if (detail::ModTime(fs, memory_path) != before) {
    auto changed = detail::ReadOrEmpty(fs, memory_path);
    if (!changed) return base::Fail(changed.error());
    auto merged = detail::CallModel(ctx, router, chain,
                                    {.preset = provider::MemoryReviewMergeParams(),
                                     .system_text_name = prompt::kMemoryReviewSystem,
                                     .span_prefix = "memory_review_merge/",
                                     .feature = "review_merge",
                                     .input = prompt::RenderMemoryReviewMerge(content, *changed)});
    if (!merged || merged->empty()) return base::Ok();
    content = std::move(*merged);
  }

  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  if (auto st = detail::ReplaceFile(fs, memory_path, content); !st) return st;

  env_.on_metric->Histogram("zedod.memory.review.logs", static_cast<double>(logs_given), {});
  env_.on_metric->Histogram("zedod.memory.review.sessions", static_cast<double>(sessions.size()),
                            {});

  // Today's log keeps growing after this review: it stays unprocessed so the
  // rest of the day is reviewed next time.
  const std::string today = LocalDate(now) + ".md";
  std::vector<std::string> now_processed = meta.processed_logs;
  for (const auto& name : unprocessed) {
    if (name != today) now_processed.push_back(name);
  }

  // On 2026-04-07 the cutoff is 2026-03-08: the log of that day is kept and the one of 2026-03-07
  // is deleted.
  const std::string cutoff = detail::LocalDateDaysBefore(now, kLogRetentionDays);
  // Goes over the whole listing, so logs processed in earlier reviews are deleted too once they
  // are old enough.
  for (const auto& e : *entries) {
    if (!IsLogName(e)) continue;
    // IsLogName has checked for the ending, so there are three characters to remove. Zero-padded
    // dates compare correctly as text.
    std::string_view date = std::string_view(e.name).substr(0, e.name.size() - 3);
    if (date >= cutoff) continue;
    (void)fs.DeleteFile(base::path::Join(logs_dir, e.name));
    // Dropping the name keeps the record from growing with logs that are past retention.
    std::erase(now_processed, e.name);
  }

  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  return SaveMeta(fs, project_dir_, now, now_processed);
}

}  // namespace zedod::memory::review
