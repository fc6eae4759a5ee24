// The session store: each conversation as one append-only log of JSON lines
// at <dir>/<session id>.jsonl (rows: session_rows.h), read back as the working
// messages, the full history with compaction checkpoints, raw typed records,
// and summaries for the session picker.
//
// Called by the agent (appends, checkpoints, runtime records, restore), the
// checkpoint tracker (file-history snapshots), the interactive front end
// (resume, fork, titles, the picker) and the headless front end (the latest
// session). Opens the file it needs per call, so any thread may use it.
// Beyond its folder it holds only the typed records of the log it last read
// whole, until its next write: the readers that follow a resume (file
// snapshots, runtime records) take them from there while the file is as it
// was, instead of reading a long log again. Appends from several threads or processes
// to one log stay whole lines: each takes an advisory lock on the log for its
// one write. CopySession and StripProviderReasoning must not race a writer of
// the same log; the front end runs them on a fresh fork's id only.
//
// A record (one line) holds at most max_line() - 1 bytes (kMaxRecordBytes of
// session_rows.h unless the store was given a smaller limit), the readers'
// line limit less its line feed; a larger one is refused with
// kErrRecordTooLarge and nothing is written, so every log reads back.
//
// Logs hold whole conversations: files are private (0600), and so are the
// folders the store creates (0700). Session ids name files, so an id must be
// one plain file-name component.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "cli/localenv/session_rows.h"
#include "env/env.h"

namespace zedod::cli::localenv {

// One entry of the session picker.
struct SessionSummary {
  std::string id;         // the file name without ".jsonl"
  std::string title;      // the last non-empty title row
  std::string last_user;  // the last real user text, trimmed
  std::chrono::system_clock::time_point mod_time;
  int msg_count = 0;  // message rows, every branch counted
};

// A session read back in one pass: the working messages (Load) and the full
// history along the same chain (LoadFull). The history's last nodes are the
// last `history_shared` working messages, which `history` does not repeat:
// LoadFull is `history` followed by those messages, so each message is held
// once.
struct LoadedSession {
  std::vector<message::Message> messages;
  std::vector<env::HistoryNode> history;
  size_t history_shared = 0;
};

// The typed rows of one log, as written, in file order, and the log's stamp
// when they were read.
struct TypedRows {
  std::string session_id;
  base::FileStamp stamp;
  std::vector<std::pair<std::string, std::string>> rows;  // type, text
};

// A log read whole (session_store.cpp).
struct ScannedLog;

class SessionStore final : public env::SessionStore {
 public:
  // `dir`: the project's sessions folder; the store never derives it.
  // `max_line`: the longest line, line feed included, that it writes and
  // reads (tests give a smaller one).
  explicit SessionStore(std::string dir, size_t max_line = LogLineReader::kMaxLine)
      : dir_(std::move(dir)), max_line_(max_line) {}

  const std::string& dir() const { return dir_; }
  size_t max_line() const { return max_line_; }
  std::string SessionPath(std::string_view session_id) const;
  // Fails with "session not found" when no log was ever written for
  // `session_id` (and with the id's own error when it cannot name one).
  base::Status CheckExists(std::string_view session_id) const;

  // The contract. The context is accepted and not consulted: no operation of
  // the store can be cancelled part-way.
  base::Status Append(const base::Context& ctx, std::string_view session_id,
                      const message::Message& message) override;
  // `record` must be valid JSON ("invalid JSON record" otherwise) on one line.
  base::Status AppendRaw(const base::Context& ctx, std::string_view session_id,
                         std::string_view record) override;
  base::Status Checkpoint(const base::Context& ctx, std::string_view session_id,
                          const std::vector<message::Message>& compacted_messages,
                          std::string_view logical_parent_uuid, std::string_view uuid,
                          std::string_view compaction_kind) override;
  base::Result<std::vector<message::Message>> Load(const base::Context& ctx,
                                                   std::string_view session_id) override;
  base::Result<std::vector<env::HistoryNode>> LoadFull(const base::Context& ctx,
                                                       std::string_view session_id) override;
  // Load and LoadFull from one read of the log.
  base::Result<LoadedSession> LoadSession(const base::Context& ctx, std::string_view session_id);
  // The typed rows whose parsed top-level "type" equals `record_type`, as
  // written, in file order.
  base::Result<std::vector<base::json::RawJson>> LoadRaw(const base::Context& ctx,
                                                         std::string_view session_id,
                                                         std::string_view record_type) override;

  // Forks a log: the destination gets a durable copy of the source's bytes,
  // replacing what it held. On a failed copy the destination is removed.
  base::Status CopySession(std::string_view source_id, std::string_view destination_id);
  // Drops one provider's reasoning from every message and checkpoint row of
  // the log, rewriting it through a temporary file and a rename; other rows
  // stay byte for byte. An empty provider changes nothing.
  base::Status StripProviderReasoning(std::string_view session_id, std::string_view provider);
  // A fork in one pass: the destination gets the source's rows with one
  // provider's reasoning dropped (as StripProviderReasoning), written through
  // a temporary file and a rename, so a failure leaves no destination.
  base::Status CopySessionWithoutReasoning(std::string_view source_id,
                                           std::string_view destination_id,
                                           std::string_view provider);

  // Records a rewind of the conversation to just after `head_uuid` (the id
  // of a message, or of a checkpoint as the loader names it): the log is
  // rewritten through a temporary file and a rename without the message and
  // checkpoint rows after the last row of that id, so every later load, copy
  // or fork resolves the chain that ends there. An empty `head_uuid` (a
  // rewind to the first prompt) drops every message and checkpoint row.
  // Other rows (titles, file snapshots, runtime records) and unreadable rows
  // stay where they are. A head the log does not hold changes nothing and
  // fails; a missing log is left missing.
  base::Status CutAfter(std::string_view session_id, std::string_view head_uuid);

  // Sessions with at least one message, most recently modified first.
  base::Result<std::vector<SessionSummary>> ListSessions() const;
  // The first of ListSessions, or "" when there is none.
  base::Result<std::string> LatestSessionID() const;
  // Appends {"title":...,"type":"session-title"}.
  base::Status SaveSessionTitle(std::string_view session_id, std::string_view title);
  // The title of the last title row; "" when none can be read.
  std::string LoadSessionTitle(std::string_view session_id);
  // Appends {"head":...,"type":"run-stopped"}: the user stopped the run
  // whose conversation ended at the message `head_uuid`.
  base::Status SaveRunStopped(std::string_view session_id, std::string_view head_uuid);
  // The head of the last stop row; "" when none can be read.
  std::string LoadRunStoppedHead(std::string_view session_id);

 private:
  base::Status AppendLine(std::string_view session_id, std::string_view line);
  base::Result<LoadedSession> ReadLog(const base::Context& ctx, std::string_view session_id,
                                      bool with_history);
  // Writes the rows of `source_path`, `provider`'s reasoning dropped (none
  // when empty), to the log of `destination_id` through a temporary file.
  base::Status RewriteWithoutReasoning(const std::string& source_path,
                                       std::string_view destination_id, std::string_view provider);
  // Writes the rows of the open `source` (read from where it stands) to the
  // log of `destination_id` through a temporary file and a rename. `edit`
  // sees each row with its index: false drops it; it may point the row at
  // text it keeps in `scratch`.
  base::Status RewriteRows(
      int source, const std::string& source_path, std::string_view destination_id,
      const std::function<bool(size_t index, std::string_view& row, std::string& scratch)>& edit);

  // Reads the log of `session_id` whole, keeping its typed rows for LoadRaw.
  base::Result<ScannedLog> Scan(std::string_view session_id);

  std::string dir_;
  size_t max_line_;
  std::mutex typed_mu_;
  std::optional<TypedRows> typed_;  // guarded by typed_mu_
};

}  // namespace zedod::cli::localenv
