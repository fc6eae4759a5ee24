// Scheduled prompts: the records the cron task manager exchanges, and their
// JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zedod::env {

// How a fired prompt runs.
using CronExecutionMode = std::string;
// The fired prompt runs in the current session; the mode of a request that
// leaves it empty.
inline constexpr std::string_view kDefaultCronExecutionMode = "inline_current_session";

// What a CronCreate call asks for.
struct CronCreateTaskRequest {
  std::string cron;  // five-field expression
  std::string prompt;
  bool recurring = false;
  bool durable = false;  // kept across sessions in the durable store
  CronExecutionMode execution_mode;
};

// ListCronTasks takes no arguments beyond this empty request.
struct CronListTaskRequest {};

// One scheduled prompt.
struct CronTaskRecord {
  std::string id;
  std::string cron;
  std::string prompt;
  int64_t created_at = 0;                // Unix milliseconds
  std::optional<int64_t> last_fired_at;  // Unix milliseconds; absent until it fires
  bool recurring = false;
  bool durable = false;
  CronExecutionMode execution_mode;
  friend bool operator==(const CronTaskRecord&, const CronTaskRecord&) = default;
};

// The JSON form, keys in this order: "id", "cron", "prompt", "createdAt",
// "lastFiredAt" (only when set), "recurring" and "durable" (only when true),
// "executionMode" (an empty mode written as "inline_current_session").
void WriteJSON(base::json::Writer& writer, const CronTaskRecord& record);
base::Result<std::string> MarshalJSON(const CronTaskRecord& record);
// Reads the JSON form: keys matched case-insensitively after exact, unknown
// keys ignored, a null "lastFiredAt" meaning never fired, a missing
// "executionMode" reading as "inline_current_session", a value of the wrong
// JSON type an error.
base::Result<CronTaskRecord> CronTaskRecordFromJSON(const base::json::Json& value);
base::Result<CronTaskRecord> UnmarshalCronTaskRecord(std::string_view text);

// Eight lowercase hexadecimal digits from four cryptographically random bytes.
base::Result<std::string> NewCronTaskID();

}  // namespace zedod::env
