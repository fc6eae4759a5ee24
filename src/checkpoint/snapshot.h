// File-history snapshots: what one user prompt's checkpoint names for each
// file the agent's Write and Edit tools touched, the backup names and content
// hashes behind it, and the one-line "file-history-snapshot" record a session
// log keeps of it. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zedod::checkpoint {

// The record type readers find snapshot lines by.
inline constexpr std::string_view kRecordType = "file-history-snapshot";

// One file at one snapshot. An empty name means the file did not exist then.
struct FileBackup {
  std::string backup_file_name;
  int64_t version = 0;  // from 1
  base::TimePoint backup_time;
  std::string content_hash;  // empty when the file did not exist
  friend bool operator==(const FileBackup&, const FileBackup&) = default;
};

// The plan-mode state at a snapshot, restored with a rewind.
struct PlanModeState {
  bool active = false;
  std::string last_plan_file;
  std::string plans_dir;
  bool pending_enter_reminder = false;
  bool pending_exit_reminder = false;
  int64_t tool_result_count = 0;
  friend bool operator==(const PlanModeState&, const PlanModeState&) = default;
};

struct Snapshot {
  std::string message_id;  // the user message the snapshot belongs to
  // Keyed by the path exactly as the tools passed it; std::map keeps the
  // paths in byte order, the order the record writes them in.
  std::map<std::string, FileBackup> tracked_file_backups;
  base::TimePoint timestamp;
  std::string user_prompt;
  std::optional<PlanModeState> plan_mode;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The first 8 bytes of the SHA-256 of the path, as 16 lower-case hex digits.
std::string PathHash(std::string_view path);
// The SHA-256 of the content as 64 lower-case hex digits.
std::string ContentHash(std::string_view content);
// "<path hash>@v<n>".
std::string BackupName(std::string_view path, int64_t version);

// The record as one compact JSON line (no line feed).
base::Result<std::string> EncodeRecord(const Snapshot& snapshot);
// Reads a record back; any valid JSON form is accepted. Fails on text that is
// not a snapshot record (a member of the wrong type, a bad time).
base::Result<Snapshot> DecodeRecord(std::string_view line);

}  // namespace zedod::checkpoint
