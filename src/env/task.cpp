/*
 * Turns Task records into JSON and back, reads loosely typed metadata values, and applies outcomes
 * to tasks. The metadata readers share Lookup and then decide by the JSON type they find; the int
 * reader only narrows what the 64-bit reader returns, so both accept the same forms.
 * ApplyShellResultToTask edits just the Task it is given, so its result lasts only once the caller
 * saves it. ModifyTask is the one function here that talks to a store. Nothing is kept between
 * calls.
 */
#include "env/task.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"
#include "base/time.h"

namespace zedod::env {
namespace {

namespace json = base::json;

// A base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only one sign has been removed, so "+-5" is refused here, and so is a lone "-", which is empty
  // by now.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // An error code covers magnitudes beyond 64 unsigned bits; an early stop covers trailing text,
  // as in "42x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is kMax + 1, and the unsigned subtraction from 0 wraps to the bit pattern of the
    // int64 minimum without signed overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Go's float-to-int64 conversion on x86-64, without undefined behaviour: the
// value truncated toward zero, or the minimum for NaN and out-of-range values.
int64_t TruncateToInt64(double d) {
  // Both limits are powers of two that a double holds exactly. 2^63 itself does not fit, hence >=,
  // while -2^63 does, hence the strict <. So 3.9 gives 3, -3.9 gives -3, and 1e300 gives the
  // minimum.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// Null means the key is absent; a stored JSON null still yields a pointer. The pointer refers into
// `metadata` and holds only while that entry exists.
const json::Json* Lookup(const TaskMetadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

}  // namespace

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

base::Result<std::string> MarshalJSON(const Task& task) { return json::WriteRecord(task); }

base::Result<Task> TaskFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(base::Error("json: task is not an object"));
  // Keys missing from the input leave these defaults in place, which is why WriteJSON can omit
  // empty fields and the record still reads back equal.
  Task task;
  auto st = json::RecordReader(value)
                .Str("id", task.id)
                .Str("kind", task.kind)
                .Str("subject", task.subject)
                .Str("description", task.description)
                .Str("activeForm", task.active_form)
                .Str("status", task.status)
                .Str("owner", task.owner)
                .StrList("blocks", task.blocks)
                .StrList("blockedBy", task.blocked_by)
                .Int("createdAt", task.created_at)
                .Int("updatedAt", task.updated_at)
                .Done();
  if (!st) return base::Fail(st.error());
  // Metadata is read apart from the chain above because its values may be of any JSON type. Absent
  // and null both give an empty map; any other non-object fails the whole read.
  if (const json::Json* metadata = json::Field(value, "metadata");
      metadata != nullptr && !metadata->is_null()) {
    if (!metadata->is_object())
      return base::Fail(base::Error("json: field metadata is not an object"));
    for (const auto& [key, member] : metadata->items()) task.metadata.insert_or_assign(key, member);
  }
  return task;
}

base::Result<Task> UnmarshalTask(std::string_view text) {
  return json::ParseRecord(text, TaskFromJSON);
}

bool IsBackgroundTask(const Task& task) {
  return task.kind == kTaskKindBackgroundShell || task.kind == kTaskKindBackgroundAgent;
}

bool IsTerminalTaskStatus(std::string_view status) {
  return status == kTaskCompleted || status == kTaskFailed || status == kTaskStopped ||
         status == kTaskTimedOut || status == kTaskDeleted;
}

// Real booleans and the listed spellings count, but numbers do not: the text "1" is true while the
// number 1 is nullopt. Case must match exactly, so "tRUE" is nullopt too.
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

std::optional<int64_t> TaskMetadataInt64(const TaskMetadata& metadata, std::string_view key) {
  const json::Json* v = Lookup(metadata, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return TruncateToInt64(v->get<double>());
  if (v->is_string()) return ParseInt64(base::TrimSpace(v->get_ref<const std::string&>()));
  return std::nullopt;
}

// The range is checked before the cast, so a value is never cut down to its low bits: 2^40 gives
// nullopt where int has 32 bits. A float such as 1e300 first becomes the int64 minimum and is then
// refused here as well.
std::optional<int> TaskMetadataInt(const TaskMetadata& metadata, std::string_view key) {
  const auto value = TaskMetadataInt64(metadata, key);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// Text comes back untrimmed, unlike in the other readers. A caller cannot tell a missing key, a
// boolean or a failed number write from a stored empty string.
std::string TaskMetadataString(const TaskMetadata& metadata, std::string_view key) {
  const json::Json* v = Lookup(metadata, key);
  if (v == nullptr) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) {
    auto text = json::Write(*v);
    return text ? std::move(*text) : std::string();
  }
  return std::string();
}

void ApplyShellResultToTask(Task& task, const ShellResult* result, const base::Clock& clock) {
  // The clock is read once so that updated_at, finished_at and last_activity_at carry the same
  // value.
  const int64_t now = base::UnixMilli(clock.Now());
  task.updated_at = now;
  task.metadata.insert_or_assign(std::string(kMetaFinishedAt), now);
  task.metadata.insert_or_assign(std::string(kMetaLastActivityAt), now);
  // The times above are already set at this point, but exit code, reason and summary stay
  // unwritten because there is nothing to take them from.
  if (result == nullptr) {
    task.status = kTaskFailed;
    task.metadata.insert_or_assign(std::string(kMetaError), "no shell result");
    return;
  }
  task.metadata.insert_or_assign(std::string(kMetaExitCode), result->exit_code);
  task.metadata.insert_or_assign(std::string(kMetaShellReason), result->reason);

  const std::string& reason = result->reason;
  // Only for these reasons does the exit code decide the status: "completed" with exit 2 is a
  // failed task. Below, the reason wins: "timed_out" with 124 gives timed_out, and an unlisted
  // reason fails even at exit 0.
  if (reason == kShellCompleted || reason.empty()) {
    task.status = result->exit_code == 0 ? kTaskCompleted : kTaskFailed;
  } else if (reason == kShellTimedOut) {
    task.status = kTaskTimedOut;
  } else if (reason == kShellUserCancelled) {
    task.status = kTaskStopped;
  } else {
    task.status = kTaskFailed;
  }

  const std::string_view stderr_trimmed = base::TrimSpace(result->stderr_text);
  // Output on stderr at exit 0 is not recorded as an error. A nonzero exit with blank stderr
  // changes the status but adds no error text.
  if (result->exit_code != 0 && !stderr_trimmed.empty()) {
    task.metadata.insert_or_assign(std::string(kMetaError), std::string(stderr_trimmed));
  }
  task.metadata.insert_or_assign(
      std::string(kMetaLastActivitySummary),
      fmt::format("Background shell exited with {} ({}).", result->exit_code, reason));
}

base::Result<bool> ModifyTask(TaskStore& store, std::string_view id,
                              const std::function<bool(Task&)>& change) {
  // TaskModifier is a sibling base, not a base of TaskStore, so this cross-cast has to look at the
  // store's runtime type.
  if (auto* m = dynamic_cast<TaskModifier*>(&store)) return m->Modify(id, change);
  auto task = store.Get(id);
  if (!task) return base::Fail(task.error());
  // Here `change` has edited a local copy, so a refusal leaves the store untouched. It is reported
  // as a successful false, which keeps it distinct from a failed Get or Update.
  if (!change(*task)) return false;
  if (auto st = store.Update(id, *task); !st) return base::Fail(st.error());
  return true;
}

}  // namespace zedod::env
