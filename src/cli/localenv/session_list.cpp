// The session picker's view of the logs (ListSessions, LatestSessionID) and
// session titles.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "cli/localenv/session_rows.h"
#include "cli/localenv/session_store.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

constexpr std::string_view kLogSuffix = ".jsonl";

struct SessionMeta {
  std::string title;
  std::string last_user;
  int count = 0;
  bool unreadable = false;  // the log is there but cannot be read whole
};

// The last block of a user message that the user really wrote: a text block
// without a reminder source whose trimmed text is neither empty nor a
// system reminder.
std::optional<std::string> LastUserText(const MessageGist& gist) {
  for (auto it = gist.content.rbegin(); it != gist.content.rend(); ++it) {
    if (it->type != "text" || !it->reminder_source.empty()) continue;
    const std::string_view text = base::TrimSpace(it->text);
    if (text.empty() || text.starts_with("<system-reminder>")) continue;
    return std::string(text);
  }
  return std::nullopt;
}

// What the picker shows of one log; a log that cannot be read whole counts
// no messages and is marked unreadable (one that is gone is not). With
// `first_message`, the reading stops at the first message (counted once):
// enough to know the log holds one.
SessionMeta ReadMeta(const std::string& path, size_t max_line, bool first_message = false) {
  SessionMeta meta;
  auto fd = platform::os::OpenRegularFile(path);
  if (!fd) {
    meta.unreadable = !base::Is(fd.error(), platform::os::kErrNoSuchFile);
    return meta;
  }
  LogLineReader reader(fd->get(), path, max_line);
  for (;;) {
    auto line = reader.Next();
    if (!line) return SessionMeta{.unreadable = true};
    if (!line->has_value()) break;
    const std::string_view row = **line;
    const RowProbe probe = ProbeRow(row);
    if (probe.has_checkpoint) {
      auto checkpoint = DecodeCheckpointRow(row);
      if (checkpoint && checkpoint->checkpoint) continue;
    }
    if (auto type = TypedRowType(probe)) {
      if (*type == "session-title") {
        if (auto title = DecodeTitle(row); title && !title->empty()) meta.title = *title;
      }
      continue;
    }
    auto gist = DecodeMessageGist(row);
    if (!gist) continue;
    ++meta.count;
    if (first_message) break;
    if (gist->role == "user") {
      if (auto text = LastUserText(*gist)) meta.last_user = std::move(*text);
    }
  }
  return meta;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

namespace {

struct LogEntry {
  std::string id;
  struct stat st;
};

// The logs of `dir` (files named "<id>.jsonl"); none when it is missing.
base::Result<std::vector<LogEntry>> ListLogs(const std::string& dir) {
  std::vector<LogEntry> logs;
  auto fd = platform::os::OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (platform::os::IsNotExist(fd.error())) return logs;
    return base::Fail(fd.error());
  }
  auto listed = platform::os::ForEachDirEntry(
      std::move(*fd), dir, [&](int dir_fd, const struct dirent& entry) {
        const std::string_view name = entry.d_name;
        if (entry.d_type == DT_DIR || !name.ends_with(kLogSuffix)) return;
        struct stat st;
        if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) return;
        logs.push_back({std::string(name.substr(0, name.size() - kLogSuffix.size())), st});
      });
  if (!listed) return base::Fail(listed.error());
  return logs;
}

bool NewerFirst(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return a > b;
}

}  // namespace

base::Result<std::vector<SessionSummary>> SessionStore::ListSessions() const {
  auto logs = ListLogs(dir_);
  if (!logs) return base::Fail(logs.error());
  std::vector<SessionSummary> out;
  for (auto& log : *logs) {
    SessionMeta meta = ReadMeta(SessionPath(log.id), max_line_);
    if (meta.count == 0) continue;
    out.push_back({.id = std::move(log.id),
                   .title = std::move(meta.title),
                   .last_user = std::move(meta.last_user),
                   .mod_time = ModTime(log.st),
                   .msg_count = meta.count});
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return NewerFirst(a.mod_time, b.mod_time);
  });
  return out;
}

// The newest log with a message. A log that cannot be read is not passed
// over for an older one: it is the session to continue, and loading it
// reports why it cannot be.
base::Result<std::string> SessionStore::LatestSessionID() const {
  auto logs = ListLogs(dir_);
  if (!logs) return base::Fail(logs.error());
  std::stable_sort(logs->begin(), logs->end(), [](const LogEntry& a, const LogEntry& b) {
    return NewerFirst(ModTime(a.st), ModTime(b.st));
  });
  for (const auto& log : *logs) {
    SessionMeta meta = ReadMeta(SessionPath(log.id), max_line_, /*first_message=*/true);
    if (meta.unreadable || meta.count > 0) return log.id;
  }
  return std::string();
}

base::Status SessionStore::SaveSessionTitle(std::string_view session_id, std::string_view title) {
  return AppendRaw(base::Context::Background(), session_id, EncodeTitleRow(title));
}

std::string SessionStore::LoadSessionTitle(std::string_view session_id) {
  auto rows = LoadRaw(base::Context::Background(), session_id, "session-title");
  if (!rows || rows->empty()) return "";
  PaddedCopy row(rows->back().text);
  return DecodeTitle(row.view()).value_or("");
}

base::Status SessionStore::SaveRunStopped(std::string_view session_id,
                                          std::string_view head_uuid) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("head").String(head_uuid);
  w.Key("type").String("run-stopped");
  w.EndObject();
  auto row = std::move(w).Finish();
  if (!row) return base::Fail(row.error());
  return AppendRaw(base::Context::Background(), session_id, *row);
}

std::string SessionStore::LoadRunStoppedHead(std::string_view session_id) {
  auto rows = LoadRaw(base::Context::Background(), session_id, "run-stopped");
  if (!rows || rows->empty()) return "";
  auto value = base::json::Parse(rows->back().text);
  if (!value) return "";
  std::string head;
  if (!base::json::RecordReader(*value).Str("head", head).Done()) return "";
  return head;
}

}  // namespace zedod::cli::localenv
