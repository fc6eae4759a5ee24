#include "cli/localenv/session_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/strconv.h"
#include "cli/localenv/session_rows.h"
#include "message/utils.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/fsutil.h"
#include "platform/os/huge_pages.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {

// The messages of a log in file order, checkpoints as placeholders, the
// checkpoint payloads under their placeholder ids, and the typed rows.
struct ScannedLog {
  std::vector<message::Message> messages;
  std::unordered_map<std::string, CheckpointRow> payloads;
  TypedRows typed;
  bool found = false;  // the log exists
};

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

base::Status CheckSessionID(std::string_view session_id) {
  if (platform::os::IsPlainFileName(session_id)) return base::Ok();
  return std::unexpected(
      base::Errorf("session store: invalid session id {}", base::Quote(session_id)));
}

// The active chain, moved out of `messages` (which is left unspecified). A log
// without branches is its own chain and is handed over whole; otherwise only
// the chain's messages move, none is copied.
std::vector<message::Message> TakeActiveChain(std::vector<message::Message>& messages) {
  const std::vector<size_t> order = message::ActiveChainIndices(messages);
  bool whole = order.size() == messages.size();
  for (size_t i = 0; whole && i < order.size(); ++i) whole = order[i] == i;
  if (whole) return std::move(messages);
  std::vector<message::Message> chain;
  chain.reserve(order.size());
  for (size_t i : order) chain.push_back(std::move(messages[i]));
  return chain;
}

// The full history along `chain`: its messages, checkpoints as nodes that
// carry their compacted lists.
template <class Chain>
std::vector<env::HistoryNode> HistoryOf(Chain&& chain,
                                        const std::unordered_map<std::string, CheckpointRow>& payloads) {
  std::vector<env::HistoryNode> out;
  out.reserve(chain.size());
  platform::os::AdviseHugePages(out.data(), out.capacity() * sizeof(env::HistoryNode));
  for (auto& m : chain) {
    env::HistoryNode& node = out.emplace_back();
    if constexpr (std::is_const_v<std::remove_reference_t<Chain>> ||
                  std::is_lvalue_reference_v<Chain>) {
      static_cast<message::Message&>(node) = m;
    } else {
      static_cast<message::Message&>(node) = std::move(m);
    }
    if (auto it = payloads.find(node.uuid); it != payloads.end()) {
      node.compacted_messages = it->second.messages;
      node.compaction_kind = it->second.compaction_kind;
    }
  }
  return out;
}

// Opens a log for reading; nullopt (no error) when it does not exist. What
// is not a regular file (a FIFO, a link to a device) is refused unopened.
base::Result<std::optional<platform::os::UniqueFd>> OpenLog(const std::string& path) {
  auto fd = platform::os::OpenRegularFile(path);
  if (fd) return std::optional<platform::os::UniqueFd>(std::move(*fd));
  if (base::Is(fd.error(), platform::os::kErrNoSuchFile)) {
    return std::optional<platform::os::UniqueFd>();
  }
  return base::Fail(fd.error());
}

// Reads a log whole; its stamp is taken before the first byte is read, so
// a row written meanwhile makes it another log than the one recorded.
base::Result<ScannedLog> ScanLog(const std::string& path, size_t max_line) {
  ScannedLog out;
  auto fd = OpenLog(path);
  if (!fd) return base::Fail(fd.error());
  if (!fd->has_value()) return out;
  // Room for the messages at once: a row is rarely under kBytesPerRow bytes,
  // and room never filled is never touched.
  constexpr std::size_t kBytesPerRow = 192;
  struct stat st {};
  if (::fstat((*fd)->get(), &st) != 0) {
    return base::Fail(platform::os::PathError("stat", path, errno));
  }
  out.found = true;
  out.typed.stamp = base::StampOf(st);
  // The messages' text, about as long as the log, is made in huge pages.
  platform::os::HugePageHeap heap(static_cast<std::size_t>(st.st_size));
  if (st.st_size > 0) {
    out.messages.reserve(static_cast<std::size_t>(st.st_size) / kBytesPerRow + 1);
    // The array is filled front to back once: a long log's is tens of
    // megabytes, faulted in far more cheaply in huge pages.
    platform::os::AdviseHugePages(out.messages.data(),
                                  out.messages.capacity() * sizeof(message::Message));
  }
  LogLineReader reader((*fd)->get(), path, max_line);
  std::string pending;  // the placeholder id the next message hangs from
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::Fail(line.error());
    if (!line->has_value()) break;
    Row row = ClassifyRow(**line);
    switch (row.kind) {
      case Row::Kind::kTyped:
        // The pending link survives other records.
        out.typed.rows.emplace_back(std::move(row.type), std::string(**line));
        break;
      case Row::Kind::kCheckpoint: {
        CheckpointRow& cp = row.checkpoint;
        if (cp.logical_parent_uuid.empty()) {
          pending.clear();
          break;
        }
        message::Message placeholder;
        placeholder.uuid = cp.uuid.empty() ? "cp-" + cp.logical_parent_uuid : cp.uuid;
        placeholder.parent_uuid = cp.logical_parent_uuid;
        pending = placeholder.uuid;
        out.payloads.insert_or_assign(placeholder.uuid, std::move(cp));
        out.messages.push_back(std::move(placeholder));
        break;
      }
      case Row::Kind::kMessage:
        if (!pending.empty()) row.message.parent_uuid = std::move(pending);
        pending.clear();
        out.messages.push_back(std::move(row.message));
        break;
      case Row::Kind::kUnreadable:
        pending.clear();
        break;
    }
  }
  return out;
}

// The path of the temporary file and the rewritten log, written in chunks.
class BufferedOutput {
 public:
  BufferedOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Status Line(std::string_view line) {
    buf_.append(line);
    buf_.push_back('\n');
    if (buf_.size() >= (1 << 20)) return Flush();
    return base::Ok();
  }
  base::Status Flush() {
    auto st = platform::os::WriteAll(fd_, buf_, path_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
};

// The row with `provider`'s reasoning removed, or the row unchanged.
std::string StripRow(std::string_view line, std::string_view provider) {
  Row row = ClassifyRow(line);
  if (row.kind == Row::Kind::kCheckpoint) {
    if (row.checkpoint.messages) {
      row.checkpoint.messages =
          message::StripReasoningFromProvider(*row.checkpoint.messages, provider);
    }
    auto encoded = EncodeCheckpointRow(row.checkpoint);
    return encoded ? std::move(*encoded) : std::string(line);
  }
  if (row.kind == Row::Kind::kMessage) {
    auto stripped = message::StripReasoningFromProvider({row.message}, provider);
    if (stripped.size() != 1) return std::string(line);
    auto encoded = message::MarshalJSON(stripped.front());
    return encoded ? std::move(*encoded) : std::string(line);
  }
  return std::string(line);
}

// Writes `line` and its line feed, after one more line feed when
// `end_torn_line`, in one system call unless the kernel takes less.
base::Status WriteRecordLine(int fd, bool end_torn_line, std::string_view line,
                             std::string_view path) {
  static const char kBreak = '\n';
  iovec parts[3];
  int count = 0;
  if (end_torn_line) parts[count++] = {const_cast<char*>(&kBreak), 1};
  parts[count++] = {const_cast<char*>(line.data()), line.size()};
  parts[count++] = {const_cast<char*>(&kBreak), 1};
  iovec* next = parts;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os::PathError("write", path, errno));
    }
    while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
      n -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + n;
      next->iov_len -= static_cast<size_t>(n);
    }
  }
  return base::Ok();
}

// Opens the log for appending (and reading its last byte) and takes its
// lock. Writers take turns, so a writer that was killed part-way through its
// line can be mended by the next one: it ends the torn line before its own,
// and the torn line alone stays unreadable. A log replaced while the lock was
// awaited (a rewind's rewrite) is opened again, so no line goes to the file
// that left the path.
base::Result<platform::os::UniqueFd> OpenLockedForAppend(const std::string& path,
                                                         std::string_view session_id) {
  for (int attempt = 1;; ++attempt) {
    auto fd = platform::os::OpenFile(path, O_RDWR | O_APPEND | O_CREAT, kPrivateFile);
    if (!fd) return base::Fail(fd.error());
    // A FIFO or device at the log's path would take the line (or block).
    struct stat held {};
    if (::fstat(fd->get(), &held) == 0 && !S_ISREG(held.st_mode)) {
      return base::Fail(
          base::Errorf("append to session {}: {} is not a regular file", session_id, path));
    }
    if (auto st = platform::os::LockFile(fd->get()); !st) return base::Fail(st.error());
    struct stat now {};
    // A path replaced on every try is written through the last one opened.
    if (attempt == 8 || (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
                         now.st_ino == held.st_ino)) {
      return std::move(*fd);
    }
  }
}

}  // namespace

std::string SessionStore::SessionPath(std::string_view session_id) const {
  return base::path::Join(dir_, std::string(session_id) + ".jsonl");
}

base::Status SessionStore::CheckExists(std::string_view session_id) const {
  if (auto st = CheckSessionID(session_id); !st) return st;
  struct stat st {};
  if (::lstat(SessionPath(session_id).c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT && errno != ENOTDIR) {
    return base::Fail(base::Errorf("stat session log: {}", std::strerror(errno)));
  }
  return base::Fail(base::Error("session not found"));
}

base::Status SessionStore::AppendLine(std::string_view session_id, std::string_view line) {
  if (auto st = CheckSessionID(session_id); !st) return st;
  if (line.size() > max_line_ - 1) {
    return std::unexpected(
        base::Error(fmt::format("append to session {}: record of {} bytes exceeds the {}-byte "
                                "limit of a session log line",
                                session_id, line.size(), max_line_ - 1))
            .WithCause(kErrRecordTooLarge, false));
  }
  if (auto st = platform::os::MkdirAll(dir_, kPrivateDir); !st) return st;
  {
    // Once a session runs on, the rows kept from its reading are not read again.
    std::lock_guard lock(typed_mu_);
    typed_.reset();
  }
  const std::string path = SessionPath(session_id);
  auto opened = OpenLockedForAppend(path, session_id);
  if (!opened) return std::unexpected(opened.error());
  platform::os::UniqueFd* fd = &*opened;
  bool torn = false;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(platform::os::PathError("stat", path, errno));
  }
  if (st.st_size > 0) {
    char last = '\n';
    torn = ::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
  }
  auto written = WriteRecordLine(fd->get(), torn, line, path);
  if (!written && ::ftruncate(fd->get(), st.st_size) != 0) {
    // A full disk may take part of the line: it is cut off again while the
    // lock is held, so the log stays as it was and no later row follows a
    // torn one. Shortening a file needs no room, so this fails only on a
    // file system that is failing.
    written = std::unexpected(base::Wrap(
        written.error(),
        fmt::format("log left with a partial row (truncate: {})", platform::os::ErrnoText(errno))));
  }
  auto closed = fd->Close(path);  // closing releases the lock
  if (!written) return written;
  return closed;
}

base::Status SessionStore::Append(const base::Context&, std::string_view session_id,
                                  const message::Message& message) {
  auto line = message::MarshalJSON(message);
  if (!line) return std::unexpected(line.error());
  return AppendLine(session_id, *line);
}

base::Status SessionStore::AppendRaw(const base::Context&, std::string_view session_id,
                                     std::string_view record) {
  if (!base::json::Valid(record)) return std::unexpected(base::Error("invalid JSON record"));
  // In valid JSON a line break can only be white space between tokens; drop
  // it so the record stays one row. A record without one, the usual case, is
  // written from where it lies.
  if (record.find_first_of("\n\r") == std::string_view::npos) {
    return AppendLine(session_id, record);
  }
  std::string line(record);
  std::erase_if(line, [](char c) { return c == '\n' || c == '\r'; });
  return AppendLine(session_id, line);
}

base::Status SessionStore::Checkpoint(const base::Context&, std::string_view session_id,
                                      const std::vector<message::Message>& compacted_messages,
                                      std::string_view logical_parent_uuid, std::string_view uuid,
                                      std::string_view compaction_kind) {
  CheckpointRow row{.checkpoint = true,
                    .messages = compacted_messages,
                    .logical_parent_uuid = std::string(logical_parent_uuid),
                    .uuid = std::string(uuid),
                    .compaction_kind = std::string(compaction_kind)};
  auto line = EncodeCheckpointRow(row);
  if (!line) return std::unexpected(line.error());
  return AppendLine(session_id, *line);
}

base::Result<std::vector<message::Message>> SessionStore::Load(const base::Context& ctx,
                                                               std::string_view session_id) {
  auto loaded = ReadLog(ctx, session_id, /*with_history=*/false);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->messages);
}

base::Result<std::vector<env::HistoryNode>> SessionStore::LoadFull(const base::Context& /*ctx*/,
                                                                   std::string_view session_id) {
  if (auto st = CheckSessionID(session_id); !st) return base::Fail(st.error());
  auto scanned = Scan(session_id);
  if (!scanned) return base::Fail(scanned.error());
  std::vector<message::Message> chain = TakeActiveChain(scanned->messages);
  return HistoryOf(std::move(chain), scanned->payloads);
}

base::Result<ScannedLog> SessionStore::Scan(std::string_view session_id) {
  auto scanned = ScanLog(SessionPath(session_id), max_line_);
  if (!scanned) return scanned;
  std::lock_guard lock(typed_mu_);
  if (scanned->found) {
    scanned->typed.session_id = std::string(session_id);
    typed_ = std::move(scanned->typed);
  } else {
    typed_.reset();
  }
  return scanned;
}

base::Result<LoadedSession> SessionStore::LoadSession(const base::Context& ctx,
                                                      std::string_view session_id) {
  return ReadLog(ctx, session_id, /*with_history=*/true);
}

base::Result<LoadedSession> SessionStore::ReadLog(const base::Context&, std::string_view session_id,
                                                  bool with_history) {
  if (auto st = CheckSessionID(session_id); !st) return base::Fail(st.error());
  auto scanned = Scan(session_id);
  if (!scanned) return base::Fail(scanned.error());
  LoadedSession out;
  if (scanned->messages.empty()) return out;
  std::vector<message::Message> chain = TakeActiveChain(scanned->messages);

  // Everything up to the last checkpoint on the chain gives way to its
  // compacted messages.
  size_t last = chain.size();
  for (size_t i = chain.size(); i-- > 0;) {
    if (scanned->payloads.contains(chain[i].uuid)) {
      last = i;
      break;
    }
  }
  if (last == chain.size()) {
    if (with_history) out.history_shared = chain.size();
    out.messages = std::move(chain);
    return out;
  }
  CheckpointRow& cp = scanned->payloads.at(chain[last].uuid);
  if (with_history) {
    // The messages up to the last checkpoint are not working messages: they
    // move into the history. The rest are, and stay only there.
    out.history = HistoryOf(std::span<message::Message>(chain.data(), last + 1), scanned->payloads);
    out.history_shared = chain.size() - last - 1;
  }
  if (cp.messages) out.messages = std::move(*cp.messages);
  out.messages.reserve(out.messages.size() + chain.size() - last - 1);
  for (size_t i = last + 1; i < chain.size(); ++i) out.messages.push_back(std::move(chain[i]));
  return out;
}

base::Result<std::vector<base::json::RawJson>> SessionStore::LoadRaw(const base::Context&,
                                                                     std::string_view session_id,
                                                                     std::string_view record_type) {
  if (auto st = CheckSessionID(session_id); !st) return base::Fail(st.error());
  const std::string path = SessionPath(session_id);
  std::vector<base::json::RawJson> out;
  auto fd = OpenLog(path);
  if (!fd) return base::Fail(fd.error());
  if (!fd->has_value()) return out;
  {
    // The rows kept from the last whole read, while the log is that one.
    struct stat st {};
    std::lock_guard lock(typed_mu_);
    if (typed_ && typed_->session_id == session_id && ::fstat((*fd)->get(), &st) == 0 &&
        base::StampOf(st) == typed_->stamp) {
      for (const auto& [type, text] : typed_->rows) {
        if (type == record_type) out.push_back({text});
      }
      return out;
    }
  }
  LogLineReader reader((*fd)->get(), path, max_line_);
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::Fail(line.error());
    if (!line->has_value()) break;
    const RowProbe probe = ProbeRow(**line);
    if (probe.type != record_type) continue;
    if (TypedRowType(probe)) out.push_back({std::string(**line)});
  }
  return out;
}

base::Status SessionStore::CopySession(std::string_view source_id,
                                       std::string_view destination_id) {
  if (auto st = CheckSessionID(source_id); !st) return st;
  if (auto st = CheckSessionID(destination_id); !st) return st;
  const std::string source_path = SessionPath(source_id);
  const std::string destination_path = SessionPath(destination_id);
  auto source = platform::os::OpenRegularFile(source_path);
  if (!source) return std::unexpected(base::Wrap(source.error(), "read source session"));
  auto destination = platform::os::OpenFile(destination_path, O_WRONLY | O_CREAT, kPrivateFile);
  if (!destination) {
    return std::unexpected(base::Wrap(destination.error(), "create destination session"));
  }
  // Emptying the destination must never empty the source.
  struct stat src_st, dst_st;
  if (::fstat(source->get(), &src_st) == 0 && ::fstat(destination->get(), &dst_st) == 0 &&
      src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    return std::unexpected(base::Error("copy session: source and destination are the same log"));
  }
  base::Status copied;
  if (::ftruncate(destination->get(), 0) != 0) {
    copied = std::unexpected(platform::os::PathError("truncate", destination_path, errno));
  } else {
    copied = platform::os::CopyContents(source->get(), source_path, destination->get(),
                                        destination_path);
  }
  if (!copied) {
    destination->Reset();
    ::unlink(destination_path.c_str());
    return std::unexpected(base::Wrap(copied.error(), "copy session data"));
  }
  if (::fsync(destination->get()) != 0) {
    const int err = errno;
    destination->Reset();
    ::unlink(destination_path.c_str());
    return std::unexpected(base::Wrap(platform::os::PathError("sync", destination_path, err),
                                      "sync destination session"));
  }
  return destination->Close(destination_path);
}

base::Status SessionStore::StripProviderReasoning(std::string_view session_id,
                                                  std::string_view provider) {
  if (provider.empty()) return base::Ok();
  if (auto st = CheckSessionID(session_id); !st) return st;
  return RewriteWithoutReasoning(SessionPath(session_id), session_id, provider);
}

base::Status SessionStore::CopySessionWithoutReasoning(std::string_view source_id,
                                                       std::string_view destination_id,
                                                       std::string_view provider) {
  if (auto st = CheckSessionID(source_id); !st) return st;
  if (auto st = CheckSessionID(destination_id); !st) return st;
  if (source_id == destination_id) {
    return base::Fail(base::Error("copy session: source and destination are the same log"));
  }
  return RewriteWithoutReasoning(SessionPath(source_id), destination_id, provider);
}

base::Status SessionStore::RewriteWithoutReasoning(const std::string& source_path,
                                                   std::string_view destination_id,
                                                   std::string_view provider) {
  auto source = platform::os::OpenRegularFile(source_path);
  if (!source) return std::unexpected(source.error());
  return RewriteRows(source->get(), source_path, destination_id,
                     [provider](size_t, std::string_view& row, std::string& scratch) {
                       if (!provider.empty()) row = scratch = StripRow(row, provider);
                       return true;
                     });
}

base::Status SessionStore::CutAfter(std::string_view session_id, std::string_view head_uuid) {
  if (auto st = CheckSessionID(session_id); !st) return st;
  const std::string path = SessionPath(session_id);
  auto opened = OpenLog(path);
  if (!opened) return std::unexpected(base::Wrap(opened.error(), "cut session log"));
  if (!opened->has_value()) return base::Ok();
  const int fd = (*opened)->get();
  // Appenders wait while the log is replaced; each then finds the new file
  // in place of the one it opened and writes there (AppendLine).
  if (auto st = platform::os::LockFile(fd); !st) return st;

  // Which rows hold the conversation, and the last row of the head.
  std::vector<bool> conversation_rows;
  std::optional<size_t> head_row;
  {
    LogLineReader reader(fd, path, max_line_);
    for (;;) {
      auto line = reader.Next();
      if (!line) return std::unexpected(base::Wrap(line.error(), "cut session log"));
      if (!line->has_value()) break;
      Row row = ClassifyRow(**line);
      std::string id;
      if (row.kind == Row::Kind::kMessage) {
        id = std::move(row.message.uuid);
      } else if (row.kind == Row::Kind::kCheckpoint &&
                 !row.checkpoint.logical_parent_uuid.empty()) {
        id = row.checkpoint.uuid.empty() ? "cp-" + row.checkpoint.logical_parent_uuid
                                         : std::move(row.checkpoint.uuid);
      }
      const bool conversation =
          row.kind == Row::Kind::kMessage || row.kind == Row::Kind::kCheckpoint;
      if (conversation && !head_uuid.empty() && id == head_uuid) {
        head_row = conversation_rows.size();
      }
      conversation_rows.push_back(conversation);
    }
  }
  if (!head_uuid.empty() && !head_row) {
    return std::unexpected(
        base::Errorf("cut session log: message {} not found in session {}", head_uuid, session_id));
  }
  auto dropped = [&](size_t i) {
    const bool after_head = !head_row || i > *head_row;
    return i < conversation_rows.size() && conversation_rows[i] && after_head;
  };
  bool any = false;
  for (size_t i = 0; i < conversation_rows.size() && !any; ++i) any = dropped(i);
  if (!any) return base::Ok();  // the log already ends at the head
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(platform::os::PathError("seek", path, errno));
  }
  return RewriteRows(fd, path, session_id,
                     [&](size_t i, std::string_view&, std::string&) { return !dropped(i); });
}

base::Status SessionStore::RewriteRows(
    int source, const std::string& source_path, std::string_view destination_id,
    const std::function<bool(size_t index, std::string_view& row, std::string& scratch)>& edit) {
  const std::string path = SessionPath(destination_id);
  auto temp = platform::os::CreateTempFile(dir_, "." + std::string(destination_id) + ".jsonl.tmp-",
                                           kPrivateFile);
  if (!temp) return std::unexpected(temp.error());
  auto& [temp_fd, temp_path] = *temp;
  auto fail = [&](base::Error err) -> base::Status {
    temp_fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };

  LogLineReader reader(source, source_path, max_line_);
  BufferedOutput out(temp_fd.get(), temp_path);
  std::string scratch;
  for (size_t i = 0;; ++i) {
    auto line = reader.Next();
    if (!line) return fail(line.error());
    if (!line->has_value()) break;
    std::string_view row = **line;
    if (!edit(i, row, scratch)) continue;
    if (auto st = out.Line(row); !st) return fail(st.error());
  }
  if (auto st = out.Flush(); !st) return fail(st.error());
  if (::fsync(temp_fd.get()) != 0) return fail(platform::os::PathError("sync", temp_path, errno));
  if (auto st = temp_fd.Close(temp_path); !st) return fail(st.error());
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return std::unexpected(base::Error(
        fmt::format("rename {} {}: {}", temp_path, path, platform::os::ErrnoText(err))));
  }
  return base::Ok();
}

}  // namespace zedod::cli::localenv
