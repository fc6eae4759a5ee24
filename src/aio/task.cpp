/*
 * Converts tasks to and from JSON, reads loosely typed task metadata, and records how a background
 * shell run ended. Reading goes from text through a parsed value to a Task, and stops at the first
 * field that does not fit. The metadata getters share one lookup and then coerce what they find,
 * so a number or flag stored as a string can still be read. Applying a shell result changes the
 * caller's task in place, setting its status, update time and metadata together.
 */
#include "aio/task.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"

namespace zedod::aio {
namespace {

namespace json = base::json;

// A base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty string, a lone sign and a second sign, as in "+-5".
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Parsing stops at the first non-digit, so "12a" leaves `end` short of the end of the text and
  // is refused; a magnitude beyond 64 bits sets `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // accepted while +9223372036854775808 is not.
    if (magnitude > kMax + 1) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow for the minimum: 5 wraps to 2^64 - 5,
    // which converts to -5.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Go's float-to-int64 conversion on x86-64, without undefined behaviour: the
// value truncated toward zero, or the minimum for NaN and out-of-range values.
int64_t TruncateToInt64(double d) {
  // The upper test is >= 2^63 because the largest int64 has no exact double; -2^63 is exact and in
  // range, so the lower test is strict.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// Returns a pointer into the map, good only while that entry stays there. Null means the key is
// absent; a stored JSON null still gives a non-null pointer.
const json::Json* Lookup(const TaskMetadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

int64_t NowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// A missing or null field leaves `out` as it was. When an element is not a string, `out` keeps the
// elements read before it, so callers should discard it on failure.
base::Status ReadStringList(const json::Json& object, std::string_view key,
                            std::vector<std::string>& out) {
  const json::Json* v = json::Field(object, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(base::Errorf("json: field {} is not a list", key));
  out.clear();
  for (const auto& element : *v) {
    if (!element.is_string()) {
      return base::Fail(base::Errorf("json: field {} holds a non-string", key));
    }
    out.push_back(element.get<std::string>());
  }
  return base::Ok();
}

}  // namespace

// Empty optional texts, empty metadata and zero times are left out, but id, kind, subject and
// status are written even when empty, and both lists appear as [] when they have no entries.
void WriteJSON(json::Writer& w, const Task& task) {
  w.BeginObject();
  w.Key("id").String(task.id);
  w.Key("kind").String(task.kind);
  w.Key("subject").String(task.subject);
  w.StringIfNotEmpty("description", task.description);
  w.StringIfNotEmpty("activeForm", task.active_form);
  w.Key("status").String(task.status);
  w.StringIfNotEmpty("owner", task.owner);
  if (!task.metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [key, value] : task.metadata) w.Key(key).Value(value);
    w.EndObject();
  }
  w.Key("blocks").BeginArray();
  for (const auto& id : task.blocks) w.String(id);
  w.EndArray();
  w.Key("blockedBy").BeginArray();
  for (const auto& id : task.blocked_by) w.String(id);
  w.EndArray();
  w.IntIfNotZero("createdAt", task.created_at);
  w.IntIfNotZero("updatedAt", task.updated_at);
  w.EndObject();
}

std::string MarshalJSON(const Task& task) {
  json::Writer w;
  WriteJSON(w, task);
  // A task embeds no raw JSON, so the writer cannot fail.
  return std::move(w).Finish().value_or(std::string());
}

// Builds into a local task, so a failure never hands back a half-filled one. Keys not named here
// are ignored, and kind and status are not checked against the known values.
base::Result<Task> TaskFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(base::Error("json: task is not an object"));
  Task task;
  const std::pair<std::string_view, std::string*> strings[] = {
      {"id", &task.id},
      {"kind", &task.kind},
      {"subject", &task.subject},
      {"description", &task.description},
      {"activeForm", &task.active_form},
      {"status", &task.status},
      {"owner", &task.owner},
  };
  for (const auto& [key, out] : strings) {
    if (auto st = json::ReadString(value, key, *out); !st) return base::Fail(st.error());
  }
  // A null metadata field counts as absent; any other non-object is an error.
  if (const json::Json* metadata = json::Field(value, "metadata");
      metadata != nullptr && !metadata->is_null()) {
    if (!metadata->is_object())
      return base::Fail(base::Error("json: field metadata is not an object"));
    for (const auto& [key, member] : metadata->items()) task.metadata.insert_or_assign(key, member);
  }
  if (auto st = ReadStringList(value, "blocks", task.blocks); !st) return base::Fail(st.error());
  if (auto st = ReadStringList(value, "blockedBy", task.blocked_by); !st) {
    return base::Fail(st.error());
  }
  if (auto st = json::ReadInt(value, "createdAt", task.created_at); !st) {
    return base::Fail(st.error());
  }
  if (auto st = json::ReadInt(value, "updatedAt", task.updated_at); !st) {
    return base::Fail(st.error());
  }
  return task;
}

base::Result<Task> UnmarshalTask(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return base::Fail(value.error());
  return TaskFromJSON(*value);
}

bool IsBackgroundTask(const Task& task) {
  return task.kind == kTaskKindBackgroundShell || task.kind == kTaskKindBackgroundAgent;
}

// A status outside these five, including an empty or unknown one, counts as not finished.
bool IsTerminalTaskStatus(std::string_view status) {
  return status == kTaskCompleted || status == kTaskFailed || status == kTaskStopped ||
         status == kTaskTimedOut || status == kTaskDeleted;
}

// Nullopt keeps "absent or unreadable" apart from false. The string " True " gives true after
// trimming, while "yes" and the JSON number 1 give nullopt.
std::optional<bool> TaskMetadataBool(const TaskMetadata& metadata, std::string_view key) {
  const json::Json* v = Lookup(metadata, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return std::nullopt;
  const std::string_view text = base::TrimSpace(v->get_ref<const std::string&>());
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Floats lose their fraction, so 4.9 gives 4, but the string "4.9" gives nullopt. A float out of
// range yields the int64 minimum, whereas a string out of range yields nullopt.
std::optional<int64_t> TaskMetadataInt64(const TaskMetadata& metadata, std::string_view key) {
  const json::Json* v = Lookup(metadata, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return TruncateToInt64(v->get<double>());
  if (v->is_string()) return ParseInt64(base::TrimSpace(v->get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<int> TaskMetadataInt(const TaskMetadata& metadata, std::string_view key) {
  const auto value = TaskMetadataInt64(metadata, key);
  // This also catches the minimum that stands for NaN or a huge float: 1e300 arrives as the int64
  // minimum and becomes nullopt.
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// Numbers come back as their JSON text. Missing keys, booleans, nulls, lists and objects all give
// an empty string, so callers cannot tell these from a stored empty one.
std::string TaskMetadataString(const TaskMetadata& metadata, std::string_view key) {
  const json::Json* v = Lookup(metadata, key);
  if (v == nullptr) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return json::Write(*v);
  return std::string();
}

void ApplyShellResultToTask(Task& task, const ShellResult* result) {
  // One clock reading serves all three times, so they agree exactly. They are set before the null
  // check so that a run without a result also gets a finish time.
  const int64_t now = NowMillis();
  task.updated_at = now;
  task.metadata.insert_or_assign(std::string(kMetaFinishedAt), now);
  task.metadata.insert_or_assign(std::string(kMetaLastActivityAt), now);
  if (result == nullptr) {
    task.status = kTaskFailed;
    task.metadata.insert_or_assign(std::string(kMetaError), "no shell result");
    return;
  }
  task.metadata.insert_or_assign(std::string(kMetaExitCode), result->exit_code);
  task.metadata.insert_or_assign(std::string(kMetaShellReason), result->reason);

  const std::string& reason = result->reason;
  // Only here does the exit code decide the status: with an empty reason, 0 gives completed and 3
  // gives failed. A timeout or cancellation keeps its own status even with exit code 0.
  if (reason == kShellCompleted || reason.empty()) {
    task.status = result->exit_code == 0 ? kTaskCompleted : kTaskFailed;
  } else if (reason == kShellTimedOut) {
    task.status = kTaskTimedOut;
  } else if (reason == kShellUserCancelled) {
    task.status = kTaskStopped;
  } else {
    // An unrecognised reason counts as failure, whatever the exit code.
    task.status = kTaskFailed;
  }

  const std::string_view stderr_trimmed = base::TrimSpace(result->stderr_text);
  // Output on stderr is stored as the error only for a non-zero exit, so warnings from a
  // successful run are not reported as one.
  if (result->exit_code != 0 && !stderr_trimmed.empty()) {
    task.metadata.insert_or_assign(std::string(kMetaError), std::string(stderr_trimmed));
  }
  task.metadata.insert_or_assign(
      std::string(kMetaLastActivitySummary),
      fmt::format("Background shell exited with {} ({}).", result->exit_code, reason));
}

}  // namespace zedod::aio
