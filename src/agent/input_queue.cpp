// The asynchronous input queue: batching, leases, the saved form, and what a
// lease becomes in the conversation.
#include "agent/input_queue.h"

#include <algorithm>

#include "agent/task_delivery.h"
#include "base/strconv.h"
#include "base/time.h"
#include "message/utils.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

int64_t QueueNowMillis() { return base::UnixMilli(std::chrono::system_clock::now()); }

// The number of "<prefix>N", or 0 when `id` is not of that form.
uint64_t CounterOf(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return 0;
  id.remove_prefix(prefix.size());
  // Nineteen digits are the most that fit whatever their value: 9999999999999999999 is still below
  // the uint64_t maximum of 18446744073709551615. Longer ids give 0, so the sum below can't
  // overflow.
  if (id.empty() || id.size() > 19) return 0;
  uint64_t n = 0;
  for (char c : id) {
    // One character that is not a digit rejects the whole id: "async-12x" gives 0, not 12. Restore
    // takes the maximum with this value, so 0 leaves its counters alone.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

bool IsUserInputEnvelope(const AsyncEnvelope& e) { return e.kind == kAsyncKindUserInput; }

bool IsTaskNotificationEnvelope(const AsyncEnvelope& e) {
  // The kind goes before the source: user input stays user input even if its source is that of a
  // task.
  return !IsUserInputEnvelope(e) &&
         (e.source == kTaskNotificationSourceBash || e.source == kTaskNotificationSourceAgent);
}

// The caller must hold mu_. Two notices match when task id, kind and source are all equal, so a
// stalled notice does not hold back a later terminal one for the same task. Without a task id
// nothing matches.
bool AsyncInputQueue::HasMatchingTaskNotificationLocked(const AsyncEnvelope& e) const {
  if (e.refs.task_id.empty()) return false;
  auto same = [&](const AsyncEnvelope& o) {
    return IsTaskNotificationEnvelope(o) && o.refs.task_id == e.refs.task_id &&
           o.kind == e.kind && o.source == e.source;
  };
  if (std::any_of(pending_.begin(), pending_.end(), same)) return true;
  // Leased notices count too, because they may still come back through Nack. After an Ack the same
  // notice can be queued again.
  for (const auto& [id, list] : leased_) {
    if (std::any_of(list.begin(), list.end(), same)) return true;
  }
  return false;
}

// Fills in a missing time, priority and id, then appends. A notice that matches one already
// pending or leased is dropped silently, and the caller is not told.
void AsyncInputQueue::Enqueue(AsyncEnvelope e) {
  if (e.created_at == std::chrono::system_clock::time_point{}) {
    e.created_at = std::chrono::system_clock::now();
  }
  if (e.priority.empty()) {
    e.priority = IsUserInputEnvelope(e) ? kAsyncPriorityHigh : kAsyncPriorityNormal;
  }
  std::lock_guard lock(mu_);
  if (IsTaskNotificationEnvelope(e) && HasMatchingTaskNotificationLocked(e)) return;
  // An id given by the caller is kept. Numbers are taken only after the duplicate check, so a
  // dropped notice uses none up; the first one is async-1.
  if (e.id.empty()) e.id = "async-" + std::to_string(++next_envelope_id_);
  pending_.push_back(std::move(e));
}

void AsyncInputQueue::EnqueueUserInput(std::string source, std::string text) {
  Enqueue(AsyncEnvelope{.source = std::move(source),
                        .kind = std::string(kAsyncKindUserInput),
                        .body = std::move(text),
                        .priority = std::string(kAsyncPriorityHigh)});
}

// Renders the body for the envelope but also stores the single fields in refs, from which
// TaskNotificationFromEnvelope rebuilds the notice later. One reading of the clock serves both
// normalizing and formatting.
void AsyncInputQueue::EnqueueTaskNotification(const TaskNotification& given) {
  const int64_t now = QueueNowMillis();
  TaskNotification n = given;
  NormalizeTaskNotification(n, now);
  std::string body = FormatTaskNotificationMessage(n, now);
  // A kind that is not terminal is stored as stalled, so duplicate matching sees a single kind for
  // all of them.
  std::string kind = IsTerminalNotificationKind(n.kind) ? n.kind
                                                        : std::string(kTaskNotificationStalled);
  Enqueue(AsyncEnvelope{.source = n.source,
                        .kind = std::move(kind),
                        .summary = n.summary,
                        .body = std::move(body),
                        .priority = std::string(kAsyncPriorityNormal),
                        .refs = AsyncArtifactRefs{.task_id = n.task_id,
                                                  .tool_use_id = n.tool_use_id,
                                                  .output_file = n.output_file,
                                                  .tail = n.tail,
                                                  .exit_code = n.exit_code,
                                                  .reason = n.reason,
                                                  .command = n.command,
                                                  .subject = n.subject,
                                                  .status = n.status,
                                                  .result = n.result},
                        .created_at = base::FromUnixMilli(n.created_at)});
}

// Hands out everything of one sort at once, user input before task notices and never both. With a
// task notice and two user inputs pending, the first lease holds the two inputs and the next one
// the notice. Envelopes of neither sort stay pending, and if only such are left the result is
// empty.
std::optional<AsyncInputLease> AsyncInputQueue::LeaseNext() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  auto take = [&](bool (*pred)(const AsyncEnvelope&)) {
    std::vector<AsyncEnvelope> taken, kept;
    // Splits in one pass, so both the taken and the kept envelopes stay in order of arrival.
    for (auto& e : pending_) (pred(e) ? taken : kept).push_back(std::move(e));
    pending_ = std::move(kept);
    return taken;
  };
  std::vector<AsyncEnvelope> taken = take(IsUserInputEnvelope);
  if (taken.empty()) taken = take(IsTaskNotificationEnvelope);
  if (taken.empty()) return std::nullopt;
  // The lease gets a copy and the queue keeps the originals under the same id, so that Nack can
  // put them back. The copy has to be made before the move in the next line.
  AsyncInputLease lease{"lease-" + std::to_string(++next_lease_id_), taken};
  leased_[lease.id] = std::move(taken);
  return lease;
}

// Ends a lease for good and forgets its envelopes. An empty, unknown or already settled id is
// ignored, so a repeated call does no harm.
void AsyncInputQueue::Ack(std::string_view lease_id) {
  if (lease_id.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = leased_.find(std::string(lease_id)); it != leased_.end()) leased_.erase(it);
}

void AsyncInputQueue::Nack(std::string_view lease_id) {
  if (lease_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = leased_.find(std::string(lease_id));
  if (it == leased_.end()) return;
  std::vector<AsyncEnvelope> back = std::move(it->second);
  leased_.erase(it);
  // Returned envelopes go in front of what arrived since: a lease of 1 and 2 with 3 pending gives
  // 1, 2, 3.
  back.insert(back.end(), std::make_move_iterator(pending_.begin()),
              std::make_move_iterator(pending_.end()));
  pending_ = std::move(back);
}

// Copies both containers under one lock, so an envelope that is being leased at that moment is in
// exactly one of them.
AsyncInputQueue::Saved AsyncInputQueue::Snapshot() const {
  std::lock_guard lock(mu_);
  return Saved{pending_, leased_};
}

// Merges a snapshot into the queue. The order is saved leases, then saved pending input, then what
// was already pending here. Restoring the same snapshot again adds nothing for envelopes that have
// an id and are still pending.
void AsyncInputQueue::Restore(const Saved& saved) {
  std::lock_guard lock(mu_);
  // Points into pending_ and saved, which stay unchanged while it is used. Pointers into taken
  // would dangle when that vector grows.
  std::map<std::string, const AsyncEnvelope*> seen;
  for (const auto& e : pending_) {
    if (!e.id.empty()) seen.emplace(e.id, &e);
  }
  std::vector<AsyncEnvelope> taken;
  std::vector<size_t> renumber;  // other input that arrived under a restored id
  auto add = [&](const AsyncEnvelope& e) {
    if (!e.id.empty()) {
      if (auto it = seen.find(e.id); it != seen.end()) {
        if (*it->second == e) return;  // restored already
        // Restored before under a new id?
        auto same_but_id = [&](const AsyncEnvelope& o) {
          AsyncEnvelope x = o;
          x.id = e.id;
          return x == e;
        };
        if (std::any_of(pending_.begin(), pending_.end(), same_but_id)) return;
        // Remembers the position only. A new number can't be given until every saved id has raised
        // the counter.
        renumber.push_back(taken.size());
      }
    }
    // Keeps ids handed out later above every restored one. An empty or foreign id counts as 0 and
    // changes nothing.
    next_envelope_id_ = std::max(next_envelope_id_, CounterOf(e.id, "async-"));
    taken.push_back(e);
    if (!e.id.empty()) seen.emplace(e.id, &e);
  };
  for (const auto& [lease_id, list] : saved.leased) {  // std::map: lexicographic order
    // New leases must not reuse a saved lease id, or a late Ack for the old one would settle the
    // new one.
    next_lease_id_ = std::max(next_lease_id_, CounterOf(lease_id, "lease-"));
    for (const auto& e : list) add(e);
  }
  for (const auto& e : saved.pending) add(e);
  // Example: async-1 is pending here, and the snapshot holds a different async-1 and an async-2.
  // The counter stands at 2 by now, so the restored async-1 becomes async-3.
  for (size_t i : renumber) taken[i].id = "async-" + std::to_string(++next_envelope_id_);
  taken.insert(taken.end(), std::make_move_iterator(pending_.begin()),
               std::make_move_iterator(pending_.end()));
  pending_ = std::move(taken);
  // No lease survives a restore. Saved leases have become pending input, so an Ack or Nack with an
  // old lease id finds nothing.
  leased_.clear();
}

// Counts pending envelopes only; leased ones are left out until a Nack returns them.
size_t AsyncInputQueue::PendingSize() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Rebuilds a notice from the envelope's fields and leaves the rendered body aside. An unset time
// becomes 0 before the notice is normalized.
TaskNotification TaskNotificationFromEnvelope(const AsyncEnvelope& e) {
  TaskNotification n{.source = e.source,
                     .task_id = e.refs.task_id,
                     .tool_use_id = e.refs.tool_use_id,
                     .kind = e.kind,
                     .status = e.refs.status,
                     .summary = e.summary,
                     .subject = e.refs.subject,
                     .command = e.refs.command,
                     .output_file = e.refs.output_file,
                     .tail = e.refs.tail,
                     .result = e.refs.result,
                     .exit_code = e.refs.exit_code,
                     .reason = e.refs.reason,
                     .priority = e.priority,
                     .created_at = e.created_at == std::chrono::system_clock::time_point{}
                                       ? 0
                                       : base::UnixMilli(e.created_at)};
  NormalizeTaskNotification(n, QueueNowMillis());
  return n;
}

std::vector<TaskNotification> TaskNotificationsFromLease(const AsyncInputLease& lease) {
  std::vector<TaskNotification> out;
  for (const auto& e : lease.envelopes) {
    if (IsTaskNotificationEnvelope(e)) out.push_back(TaskNotificationFromEnvelope(e));
  }
  return out;
}

bool LeaseHoldsUserInput(const AsyncInputLease& lease) {
  return std::any_of(lease.envelopes.begin(), lease.envelopes.end(), IsUserInputEnvelope);
}

// Joins the bodies with newlines in lease order. The flag, and not a test for empty output,
// decides about the separator, so an empty first body followed by "b" gives a newline and then
// "b".
std::string JoinUserInputs(const AsyncInputLease& lease) {
  std::string out;
  bool first = true;
  for (const auto& e : lease.envelopes) {
    if (!IsUserInputEnvelope(e)) continue;
    if (!first) out += '\n';
    out += e.body;
    first = false;
  }
  return out;
}

// User input wins: if a lease holds any, task notices in it are not rendered. A lease with neither
// gives no reminder. Notices are formatted anew with the current time.
std::optional<AsyncReminder> ReminderFromLease(const AsyncInputLease& lease) {
  if (LeaseHoldsUserInput(lease)) {
    return AsyncReminder{prompt::RenderInterjectTextReminder(JoinUserInputs(lease)),
                         "user_interject"};
  }
  auto list = TaskNotificationsFromLease(lease);
  if (list.empty()) return std::nullopt;
  return AsyncReminder{FormatTaskNotificationMessages(list, QueueNowMillis()), "task_notification"};
}

// Makes the same choice as ReminderFromLease but returns message content: user input as a plain
// text block, notices wrapped in a reminder block.
std::optional<std::vector<message::ContentBlock>> ContentFromLease(const AsyncInputLease& lease) {
  if (LeaseHoldsUserInput(lease)) {
    return std::vector<message::ContentBlock>{message::TextBlock{JoinUserInputs(lease)}};
  }
  auto list = TaskNotificationsFromLease(lease);
  if (list.empty()) return std::nullopt;
  return std::vector<message::ContentBlock>{message::NewReminderBlock(
      WrapTaskNotificationMessage(FormatTaskNotificationMessages(list, QueueNowMillis())),
      "task_notification")};
}

// The key names are the saved form and must stay the same as those AsyncEnvelopeFromJSON reads.
void WriteJSON(base::json::Writer& w, const AsyncEnvelope& e) {
  w.BeginObject();
  w.Key("ID").String(e.id);
  w.Key("Source").String(e.source);
  w.Key("Kind").String(e.kind);
  w.Key("Summary").String(e.summary);
  w.Key("Body").String(e.body);
  w.Key("Priority").String(e.priority);
  w.Key("ArtifactRefs").BeginObject();
  w.Key("TaskID").String(e.refs.task_id);
  w.Key("ToolUseID").String(e.refs.tool_use_id);
  w.Key("OutputFile").String(e.refs.output_file);
  w.Key("Tail").String(e.refs.tail);
  w.Key("ExitCode");
  if (e.refs.exit_code) {
    w.Int(*e.refs.exit_code);
  } else {
    // A missing exit code is written as null, which keeps it apart from a real exit code of 0.
    w.Null();
  }
  w.Key("Reason").String(e.refs.reason);
  w.Key("Command").String(e.refs.command);
  w.Key("Subject").String(e.refs.subject);
  w.Key("Status").String(e.refs.status);
  w.Key("Result").String(e.refs.result);
  w.EndObject();
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(e.created_at, base::Zone::kLocal));
  w.EndObject();
}

base::Result<AsyncEnvelope> AsyncEnvelopeFromJSON(const base::json::Json& v) {
  if (!v.is_object()) return base::Fail(base::Error("async envelope: not an object"));
  AsyncEnvelope e;
  std::string created;
  // Read as 64 bits first, so the range can be checked before narrowing to int.
  std::optional<int64_t> exit_code;
  auto st = base::json::RecordReader(v)
                .Str("ID", e.id)
                .Str("Source", e.source)
                .Str("Kind", e.kind)
                .Str("Summary", e.summary)
                .Str("Body", e.body)
                .Str("Priority", e.priority)
                .Member("ArtifactRefs",
                        [&](const base::json::Json& r, std::string path) {
                          return base::json::RecordReader(r, std::move(path))
                              .Str("TaskID", e.refs.task_id)
                              .Str("ToolUseID", e.refs.tool_use_id)
                              .Str("OutputFile", e.refs.output_file)
                              .Str("Tail", e.refs.tail)
                              .OptInt("ExitCode", exit_code)
                              .Str("Reason", e.refs.reason)
                              .Str("Command", e.refs.command)
                              .Str("Subject", e.refs.subject)
                              .Str("Status", e.refs.status)
                              .Str("Result", e.refs.result)
                              .Done();
                        })
                .Str("CreatedAt", created)
                .Done();
  if (!st) return base::Fail(st.error());
  // A value outside the 32-bit range, such as 2147483648, is dropped and the rest of the envelope
  // is kept.
  if (exit_code && *exit_code >= INT32_MIN && *exit_code <= INT32_MAX) {
    e.refs.exit_code = static_cast<int>(*exit_code);
  }
  if (!created.empty()) {
    // A time that can't be parsed does not fail the envelope either; created_at then keeps its
    // initial value.
    if (auto t = base::ParseRFC3339(created)) e.created_at = *t;
  }
  return e;
}

}  // namespace zedod::agent
