/*
 * Converts scheduled-prompt records to and from JSON and makes their ids. MarshalJSON and
 * UnmarshalCronTaskRecord handle whole texts, while WriteJSON and CronTaskRecordFromJSON do the
 * work on one value. Both directions fill in the default execution mode, but not for the same
 * input.
 */
#include "env/cron_task_record.h"

#include <utility>

#include "base/crypto.h"

namespace zedod::env {

namespace json = base::json;

void WriteJSON(json::Writer& w, const CronTaskRecord& record) {
  w.BeginObject();
  w.Key("id").String(record.id);
  w.Key("cron").String(record.cron);
  w.Key("prompt").String(record.prompt);
  w.Key("createdAt").Int(record.created_at);
  if (record.last_fired_at) w.Key("lastFiredAt").Int(*record.last_fired_at);
  w.BoolIfTrue("recurring", record.recurring);
  w.BoolIfTrue("durable", record.durable);
  w.Key("executionMode")
      .String(record.execution_mode.empty() ? kDefaultCronExecutionMode
                                            : std::string_view(record.execution_mode));
  w.EndObject();
}

base::Result<std::string> MarshalJSON(const CronTaskRecord& record) {
  return json::WriteRecord(record);
}

base::Result<CronTaskRecord> CronTaskRecordFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(base::Error("json: cron task is not an object"));
  CronTaskRecord record;
  // The readers fill the record in place, and Done gives the outcome of the chain; on an error the
  // partly filled record is dropped.
  auto st = json::RecordReader(value)
                .Str("id", record.id)
                .Str("cron", record.cron)
                .Str("prompt", record.prompt)
                .Str("executionMode", record.execution_mode)
                .Int("createdAt", record.created_at)
                .OptInt("lastFiredAt", record.last_fired_at)
                .Bool("recurring", record.recurring)
                .Bool("durable", record.durable)
                .Done();
  if (!st) return base::Fail(st.error());
  // Only a missing key gets the default here. An explicit empty string stays empty in the record
  // and turns into the default when it is next written.
  if (json::Field(value, "executionMode") == nullptr) {
    record.execution_mode = kDefaultCronExecutionMode;
  }
  return record;
}

base::Result<CronTaskRecord> UnmarshalCronTaskRecord(std::string_view text) {
  return json::ParseRecord(text, CronTaskRecordFromJSON);
}

// Four bytes give eight digits, the form that JitterFrac can read as a fraction.
base::Result<std::string> NewCronTaskID() { return base::RandomHex(4); }

}  // namespace zedod::env
