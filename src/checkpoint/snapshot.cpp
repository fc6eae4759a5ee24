/*
 * Turns a Snapshot into its JSON record and back, and derives backup names and content hashes.
 * EncodeRecord sends everything through one json::Writer in a fixed order, with helpers for the
 * nested backup and plan-mode objects. DecodeRecord parses the line and hands the inner object to
 * ReadSnapshot, which fills a Snapshot member by member. The first read that fails ends the
 * decoding, and its Status is passed up unchanged. A path string travels down with the values so
 * that errors can say where they arose.
 */
#include "checkpoint/snapshot.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace zedod::checkpoint {

namespace json = base::json;

namespace {

// Writes all four members even when they are empty, so a file that did not exist still has an
// entry, with "" as its name.
void WriteBackup(json::Writer& w, const FileBackup& b) {
  w.BeginObject();
  w.Key("backupFileName").String(b.backup_file_name);
  w.Key("version").Int(b.version);
  w.Key("backupTime").String(base::FormatRFC3339Nano(b.backup_time));
  w.Key("contentHash").String(b.content_hash);
  w.EndObject();
}

// Apart from "active", members at their default are left out. PlanModeState starts with the same
// defaults, so a decoded state equals the one written.
void WritePlanMode(json::Writer& w, const PlanModeState& p) {
  w.BeginObject();
  w.Key("active").Bool(p.active);
  w.StringIfNotEmpty("lastPlanFile", p.last_plan_file);
  w.StringIfNotEmpty("plansDir", p.plans_dir);
  w.BoolIfTrue("pendingEnterReminder", p.pending_enter_reminder);
  w.BoolIfTrue("pendingExitReminder", p.pending_exit_reminder);
  w.IntIfNotZero("toolResultCount", p.tool_result_count);
  w.EndObject();
}

// Reads a time kept as text. A parse error is wrapped with the member's place, such as
// "snapshot.timestamp".
base::Status ReadTime(const json::Json& object, std::string_view key, std::string_view path,
                      base::TimePoint& out) {
  std::string text;
  if (auto st = json::ReadString(object, key, text); !st) return st;
  // Without text `out` keeps its value, which for a fresh record is the epoch.
  if (text.empty()) return base::Ok();
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Wrap(t.error(), fmt::format("{}.{}", path, key)));
  out = *t;
  return base::Ok();
}

// The time is read separately after the plain members, because its text still has to be parsed
// into a TimePoint.
base::Status ReadBackup(const json::Json& v, const std::string& path, FileBackup& b) {
  auto st = json::RecordReader(v, path)
                .Str("backupFileName", b.backup_file_name)
                .Int("version", b.version)
                .Str("contentHash", b.content_hash)
                .Done();
  if (!st) return st;
  return ReadTime(v, "backupTime", path, b.backup_time);
}

// May leave `s` partly filled when it fails; DecodeRecord then returns the error and drops it.
base::Status ReadSnapshot(const json::Json& v, const std::string& path, Snapshot& s) {
  auto st =
      json::RecordReader(v, path)
          .Str("messageId", s.message_id)
          .Str("userPrompt", s.user_prompt)
          .Member("trackedFileBackups",
                  [&](const json::Json& files, const std::string& files_path) -> base::Status {
                    if (!files.is_object()) {
                      return base::Fail(base::Errorf("{}: expected object", files_path));
                    }
                    for (const auto& [file, backup] : files.items()) {
                      // A fresh value for each file, so members missing from one entry cannot
                      // carry over from the entry before.
                      FileBackup b;
                      if (auto bst = ReadBackup(backup, files_path + "." + file, b); !bst) {
                        return bst;
                      }
                      s.tracked_file_backups.insert_or_assign(file, std::move(b));
                    }
                    return base::Ok();
                  })
          .Member("planMode",
                  [&](const json::Json& plan, const std::string& plan_path) -> base::Status {
                    PlanModeState p;
                    auto pst = json::RecordReader(plan, plan_path)
                                   .Bool("active", p.active)
                                   .Str("lastPlanFile", p.last_plan_file)
                                   .Str("plansDir", p.plans_dir)
                                   .Bool("pendingEnterReminder", p.pending_enter_reminder)
                                   .Bool("pendingExitReminder", p.pending_exit_reminder)
                                   .Int("toolResultCount", p.tool_result_count)
                                   .Done();
                    // Stored only once the whole object has been read, so a failure never leaves a
                    // half-filled plan mode. Without a "planMode" member the optional stays empty,
                    // which is distinct from an inactive plan mode.
                    if (pst) s.plan_mode = std::move(p);
                    return pst;
                  })
          .Done();
  if (!st) return st;
  return ReadTime(v, "timestamp", path, s.timestamp);
}

}  // namespace

// The digest is cut while it is still raw bytes: 8 bytes become 16 hex digits, whereas cutting the
// hex text at 8 would keep only 4 bytes.
std::string PathHash(std::string_view path) {
  return base::HexEncode(base::Sha256(path).substr(0, 8));
}

std::string ContentHash(std::string_view content) { return base::Sha256Hex(content); }

// The hash covers the path and not the content, so all versions of one file share a prefix and
// differ only after "@v".
std::string BackupName(std::string_view path, int64_t version) {
  return fmt::format("{}@v{}", PathHash(path), version);
}

base::Result<std::string> EncodeRecord(const Snapshot& s) {
  json::Writer w;
  // The prompt is most of a record: room for it at once, half again for its
  // escapes and some for the rest, so a large one is not copied as the
  // record grows (room never written is never touched).
  w.Reserve(s.user_prompt.size() + s.user_prompt.size() / 2 + 1024);
  w.BeginObject();
  w.Key("type").String(kRecordType);
  w.Key("messageId").String(s.message_id);
  w.Key("snapshot").BeginObject();
  // The id is written twice, beside the type and inside the snapshot. DecodeRecord prefers this
  // inner one.
  w.Key("messageId").String(s.message_id);
  w.Key("trackedFileBackups").BeginObject();
  // The map's byte order makes the output repeatable: equal snapshots give equal lines.
  for (const auto& [path, backup] : s.tracked_file_backups) {
    w.Key(path);
    WriteBackup(w, backup);
  }
  w.EndObject();
  w.Key("timestamp").String(base::FormatRFC3339Nano(s.timestamp));
  w.Key("userPrompt").String(s.user_prompt);
  if (s.plan_mode) {
    w.Key("planMode");
    WritePlanMode(w, *s.plan_mode);
  }
  w.EndObject();
  w.EndObject();
  return std::move(w).Finish();
}

// The "type" member is not looked at here, so picking out the snapshot lines of a log is left to
// the caller.
base::Result<Snapshot> DecodeRecord(std::string_view line) {
  auto value = json::Parse(line);
  if (!value) return base::Fail(value.error());
  Snapshot s;
  const json::Json* inner = json::Field(*value, "snapshot");
  if (!value->is_object() || inner == nullptr || !inner->is_object()) {
    return base::Fail(base::Error("file-history snapshot: no snapshot object"));
  }
  if (auto st = ReadSnapshot(*inner, "snapshot", s); !st) return base::Fail(st.error());
  // Falls back to the outer id when the inner one is missing or empty. If neither is there, the id
  // stays empty and the record is still accepted.
  if (s.message_id.empty()) {
    if (auto st = json::ReadString(*value, "messageId", s.message_id); !st) {
      return base::Fail(st.error());
    }
  }
  return s;
}

}  // namespace zedod::checkpoint
