// The session picker's view of the logs (ListSessions, LatestSessionID) and
// session titles.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/text.h"
#include "cli/localio/session_rows.h"
#include "cli/localio/session_store.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localio {
namespace {

constexpr std::string_view kLogSuffix = ".jsonl";

// `title` and `last_user` hold the latest value met in the log; a `count` of 0 keeps the log out
// of the list.
struct SessionMeta {
  std::string title;
  std::string last_user;
  int count = 0;
};

// The last block of a user message that the user really wrote: a text block
// without a reminder source whose trimmed text is neither empty nor a
// system reminder.
std::optional<std::string> LastUserText(const MessageGist& gist) {
  // Searched from the end: for the blocks "fix it", then a system reminder, the answer is "fix
  // it".
  for (auto it = gist.content.rbegin(); it != gist.content.rend(); ++it) {
    if (it->type != "text" || !it->reminder_source.empty()) continue;
    const std::string_view text = base::TrimSpace(it->text);
    if (text.empty() || text.starts_with("<system-reminder>")) continue;
    return std::string(text);
  }
  return std::nullopt;
}

// What the picker shows of one log; a log that cannot be read whole counts
// no messages, so it is left out.
SessionMeta ReadMeta(const std::string& path) {
  SessionMeta meta;
  auto fd = platform::os::OpenFile(path, O_RDONLY);
  if (!fd) return meta;
  LogLineReader reader(fd->get(), path);
  for (;;) {
    auto line = reader.Next();
    // The outer result fails on a read error; the inner optional is empty at the end of the log.
    if (!line) return SessionMeta{};
    if (!line->has_value()) break;
    const std::string_view row = **line;
    const RowProbe probe = ProbeRow(row);
    // The probe alone does not settle it: a row is skipped as a checkpoint only if it also decodes
    // as one, otherwise it is tried as the kinds below.
    if (probe.has_checkpoint) {
      auto checkpoint = DecodeCheckpointRow(row);
      if (checkpoint && checkpoint->checkpoint) continue;
    }
    if (auto type = TypedRowType(probe)) {
      // A later title replaces an earlier one, while an empty or undecodable title leaves it in
      // place. Typed rows of any kind never count as messages.
      if (*type == "session-title") {
        if (auto title = DecodeTitle(row); title && !title->empty()) meta.title = *title;
      }
      continue;
    }
    auto gist = DecodeMessageGist(row);
    // One row that does not decode is passed over without giving up the log.
    if (!gist) continue;
    ++meta.count;
    if (gist->role == "user") {
      // A user message with no text of the user's own still counts, but the previous `last_user`
      // stays.
      if (auto text = LastUserText(*gist)) meta.last_user = std::move(*text);
    }
  }
  return meta;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  // The nanoseconds are added before the cast, so logs changed within the same second can still be
  // put in order.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

base::Result<std::vector<SessionSummary>> SessionStore::ListSessions() const {
  std::vector<SessionSummary> out;
  auto fd = platform::os::OpenFile(dir_, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // No folder yet means no sessions, not a failure.
    if (platform::os::IsNotExist(fd.error())) return out;
    return base::Fail(fd.error());
  }
  std::vector<std::pair<std::string, struct stat>> logs;
  auto listed =
      platform::os::ForEachDirEntry(std::move(*fd), dir_, [&](int dir, const struct dirent& entry) {
        const std::string_view name = entry.d_name;
        // Some file systems do not fill in d_type, so folders are checked for again after fstatat.
        if (entry.d_type == DT_DIR || !name.ends_with(kLogSuffix)) return;
        struct stat st;
        // A log removed since it was listed is skipped. For a symbolic link, this takes the link's
        // own time, not its target's.
        if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) return;
        logs.emplace_back(std::string(name), st);
      });
  if (!listed) return base::Fail(listed.error());
  for (const auto& [name, st] : logs) {
    SessionMeta meta = ReadMeta(dir_ + "/" + name);
    if (meta.count == 0) continue;
    // "abc.jsonl" gets the id "abc".
    out.push_back({.id = name.substr(0, name.size() - kLogSuffix.size()),
                   .title = std::move(meta.title),
                   .last_user = std::move(meta.last_user),
                   .mod_time = ModTime(st),
                   .msg_count = meta.count});
  }
  // Newest first, which LatestSessionID relies on; logs of equal time keep the order in which the
  // folder listed them.
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.mod_time > b.mod_time;
  });
  return out;
}

base::Result<std::string> SessionStore::LatestSessionID() const {
  // Reads every log in full, since a log without messages must not be chosen.
  auto sessions = ListSessions();
  if (!sessions) return base::Fail(sessions.error());
  // Success with an empty id means there is no session.
  if (sessions->empty()) return std::string();
  return sessions->front().id;
}

base::Status SessionStore::SaveSessionTitle(std::string_view session_id, std::string_view title) {
  // The title is appended as a new row; earlier ones stay in the log and the last one counts.
  return AppendRaw(base::Context::Background(), session_id, EncodeTitleRow(title));
}

std::string SessionStore::LoadSessionTitle(std::string_view session_id) {
  auto rows = LoadRaw(base::Context::Background(), session_id, "session-title");
  // A failed read and a session without a title both give "", so callers cannot tell them apart.
  if (!rows || rows->empty()) return "";
  PaddedCopy row(rows->back().text);
  return DecodeTitle(row.view()).value_or("");
}

}  // namespace zedod::cli::localio
