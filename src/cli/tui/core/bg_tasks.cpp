/*
 * Turns a background task's record and its output file into the short texts and times a task list
 * shows. BackgroundTaskPSMeta joins the status label, id, runtime and exit code, leaving out what
 * is unknown. Stored times are Unix milliseconds in which zero or less means "not set", and they
 * pass through FromUnixMillis before any clock arithmetic. The file readers report failure as an
 * empty string or a default time, so callers need no error path.
 */
#include "cli/tui/core/bg_tasks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::tui::core {

namespace bg_detail {

// Unix milliseconds as a wall time, clamped so that no stored value, however
// large, overflows the clock's nanoseconds.
WallTime FromUnixMillis(int64_t ms) {
  // One millisecond is 1'000'000 ns, so the bound is 9'223'372'036'854 ms, roughly 292 years
  // either side of 1970.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::milliseconds(std::clamp(ms, -kMax, kMax))));
}

// An absent, zero or negative value becomes 0, which callers read as "not set".
int64_t PositiveMillis(const env::TaskMetadata& meta, std::string_view key) {
  const std::optional<int64_t> v = env::TaskMetadataInt64(meta, key);
  return v && *v > 0 ? *v : 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx: of the bytes E4 B8 AD, the last two match and
// the first does not.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace bg_detail

bool IsListedBackgroundTask(const env::Task& task) {
  return env::IsBackgroundTask(task) &&
         env::TaskMetadataString(task.metadata, "agent_name") != "Explore-shadow";
}

std::string BackgroundTaskPSStatus(const env::Task& task) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {env::kTaskInProgress, "tasks.ps_status_running"},
      {env::kTaskCompleted, "tasks.ps_status_completed"},
      {env::kTaskFailed, "tasks.ps_status_failed"},
      {env::kTaskTimedOut, "tasks.ps_status_timed_out"},
      {env::kTaskStopped, "tasks.ps_status_stopped"},
  };
  for (const auto& [status, key] : kLabels) {
    if (task.status == status) return i18n::T(key);
  }
  // A status outside the table is shown as stored, only trimmed; it may be empty, in which case
  // BackgroundTaskPSMeta drops it.
  return std::string(base::TrimSpace(task.status));
}

// Fractions of a second are cut off and a negative duration counts as 0. 59 s gives "59s", 65 s
// "1m 05s" and 3725 s "1h 02m"; hours are the largest unit, so 90000 s gives "25h 00m".
std::string FormatTaskDuration(std::chrono::nanoseconds d) {
  const int64_t secs =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {:02}s", secs / 60, secs % 60);
  return fmt::format("{}h {:02}m", secs / 3600, secs % 3600 / 60);
}

std::string FormatTaskRuntime(const env::Task& task, WallTime now) {
  int64_t start = bg_detail::PositiveMillis(task.metadata, env::kMetaStartedAt);
  // The recorded start wins; the creation time stands in for it when there is none.
  if (start == 0) start = std::max<int64_t>(task.created_at, 0);
  if (start == 0) return i18n::T("tasks.runtime_unknown");
  return FormatTaskDuration(now - bg_detail::FromUnixMillis(start));
}

std::string BackgroundTaskPSMeta(const env::Task& task, WallTime now) {
  std::vector<std::string> parts;
  if (std::string status = BackgroundTaskPSStatus(task); !status.empty()) {
    parts.push_back(std::move(status));
  }
  if (!task.id.empty()) parts.push_back(task.id);
  // FormatTaskRuntime reports a missing start as translated text, so it is recognized by comparing
  // with the same translation.
  if (std::string runtime = FormatTaskRuntime(task, now);
      !runtime.empty() && runtime != i18n::T("tasks.runtime_unknown")) {
    parts.push_back(std::move(runtime));
  }
  // An exit code is shown only once the task has left the in-progress state, giving for example "…
  // · t1 · 1m 05s · exit 2".
  if (task.status != env::kTaskInProgress) {
    if (const auto code = env::TaskMetadataInt64(task.metadata, env::kMetaExitCode)) {
      parts.push_back(fmt::format("exit {}", *code));
    }
  }
  return fmt::format("{}", fmt::join(parts, " · "));
}

// The first trim removes leading blank lines, so that the line kept is one with text; the second
// removes what the cut leaves at its end, such as a carriage return. "\n build \nmore" gives
// "build".
std::string FirstTaskSubjectLineForTUI(std::string_view subject) {
  std::string_view s = base::TrimSpace(subject);
  if (const size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  return std::string(base::TrimSpace(s));
}

WallTime BackgroundTaskLastActivityTime(WallTime output_mod_time, const env::Task& task) {
  WallTime latest = output_mod_time;
  for (const int64_t ms :
       {bg_detail::PositiveMillis(task.metadata, env::kMetaLastActivityAt), task.updated_at,
        bg_detail::PositiveMillis(task.metadata, env::kMetaStartedAt), task.created_at}) {
    // Unset times are skipped; if none is set, the output file's time is returned as it came in.
    if (ms > 0) latest = std::max(latest, bg_detail::FromUnixMillis(ms));
  }
  return latest;
}

std::string BackgroundOutputTail(const std::string& path, size_t max_bytes) {
  // Never opened unless it is a regular file: a FIFO would block the UI.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto fd = platform::os::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // The path may point to something else by now, so the opened descriptor is checked again; this
  // also refreshes the size used below. O_NONBLOCK keeps the open itself from waiting on a FIFO.
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  // At most kBackgroundTailReadBytes from the end are read, however large the file is.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(size, kBackgroundTailReadBytes));
  const uint64_t from = size - window;
  std::string buf(window, '\0');
  size_t got = 0;
  // pread may deliver less than asked for, so it is repeated until the window is full or the file
  // ends.
  while (got < window) {
    const ssize_t n =
        ::pread(fd->get(), buf.data() + got, window - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  std::string_view text = base::TrimSpace(buf);
  // A window that starts inside the file may start inside a character, as
  // may the snippet's own cut.
  if (text.size() > max_bytes || from > 0) {
    if (text.size() > max_bytes) text = text.substr(text.size() - max_bytes);
    // A UTF-8 character has at most three continuation bytes, so no more are skipped. If the cut
    // falls after the first byte of a three-byte character, the two left over are dropped.
    size_t skip = 0;
    while (skip < text.size() && skip < 3 && bg_detail::IsContinuationByte(text[skip])) ++skip;
    text = base::TrimSpace(text.substr(skip));
  }
  return std::string(text);
}

// A missing or non-regular file gives the clock's epoch, which loses to any set time in
// BackgroundTaskLastActivityTime.
WallTime OutputModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Clamped like stored times: a file dated far off must not overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The bound is one second below the largest that fits, which leaves room for the nanoseconds
  // added next.
  const int64_t secs = std::clamp<int64_t>(st.st_mtim.tv_sec, -kMaxSecs, kMaxSecs);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace zedod::cli::tui::core
