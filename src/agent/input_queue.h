// The asynchronous input queue: input that reaches the agent from sources
// that do not wait for it, namely prompts the host or the cron scheduler
// queues and notifications of background tasks. Consumers lease a batch, put
// it into the conversation, then acknowledge the lease, or return it (the
// envelopes go back to the front) when delivering failed. User input always
// goes first, and a batch never mixes user input and task notifications.
//
// One queue per agent, built at construction. Producers (the UI thread, the
// scheduler, background threads) enqueue while the turn's thread leases;
// `mu_` guards everything and no event is emitted while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_notification.h"
#include "base/error.h"
#include "base/json.h"
#include "message/message.h"

namespace zedod::agent {

inline constexpr std::string_view kAsyncSourceUserTerminal = "user_terminal";
inline constexpr std::string_view kAsyncSourceCron = "cron";
inline constexpr std::string_view kAsyncKindUserInput = "user_input";
inline constexpr std::string_view kAsyncPriorityHigh = "high";
inline constexpr std::string_view kAsyncPriorityNormal = "normal";

struct AsyncArtifactRefs {
  std::string task_id;
  std::string tool_use_id;
  std::string output_file;
  std::string tail;
  std::optional<int> exit_code;
  std::string reason;
  std::string command;
  std::string subject;
  std::string status;
  std::string result;
  friend bool operator==(const AsyncArtifactRefs&, const AsyncArtifactRefs&) = default;
};

struct AsyncEnvelope {
  std::string id;  // "async-N" when it arrives empty
  std::string source;
  std::string kind;
  std::string summary;
  std::string body;  // the user's text, or a notification's formatted text
  std::string priority;
  AsyncArtifactRefs refs;
  std::chrono::system_clock::time_point created_at{};
  friend bool operator==(const AsyncEnvelope&, const AsyncEnvelope&) = default;
};

// Kind "user_input".
bool IsUserInputEnvelope(const AsyncEnvelope& e);
// Not user input, and from "bg_bash" or "bg_agent". An envelope that is
// neither is kept but never leased.
bool IsTaskNotificationEnvelope(const AsyncEnvelope& e);

struct AsyncInputLease {
  std::string id;  // "lease-N"
  std::vector<AsyncEnvelope> envelopes;
};

class AsyncInputQueue {
 public:
  // Defaults the time and priority, drops a task notification equal (task,
  // kind, source) to one pending or leased, and numbers an envelope without
  // an id.
  void Enqueue(AsyncEnvelope e);
  void EnqueueUserInput(std::string source, std::string text);
  // Normalises and formats the notification, then queues it.
  void EnqueueTaskNotification(const TaskNotification& n);
  // Every pending user input; when there is none, every pending task
  // notification. Nothing when neither is pending.
  std::optional<AsyncInputLease> LeaseNext();
  // An unknown or empty lease id changes nothing.
  void Ack(std::string_view lease_id);
  // Puts the lease's envelopes in front of everything pending.
  void Nack(std::string_view lease_id);

  struct Saved {
    std::vector<AsyncEnvelope> pending;
    std::map<std::string, std::vector<AsyncEnvelope>> leased;
  };
  Saved Snapshot() const;
  // Saved leases (in lease-id order) and then saved pending input go in
  // front of what is pending now. An envelope queued already (same id, same
  // content) is skipped; one whose id other input took meanwhile is kept
  // under a new id. The counters move past every restored "async-N" and
  // "lease-N", so new ids never repeat a restored one.
  void Restore(const Saved& saved);
  size_t PendingSize() const;

 private:
  bool HasMatchingTaskNotificationLocked(const AsyncEnvelope& e) const;

  mutable std::mutex mu_;  // guards everything below
  std::vector<AsyncEnvelope> pending_;
  std::map<std::string, std::vector<AsyncEnvelope>> leased_;
  uint64_t next_envelope_id_ = 0;
  uint64_t next_lease_id_ = 0;
};

// The task notifications of a lease, read back from their envelopes.
std::vector<TaskNotification> TaskNotificationsFromLease(const AsyncInputLease& lease);
TaskNotification TaskNotificationFromEnvelope(const AsyncEnvelope& e);
// True when the lease holds user input.
bool LeaseHoldsUserInput(const AsyncInputLease& lease);
// The user-input bodies joined by line breaks.
std::string JoinUserInputs(const AsyncInputLease& lease);

// The reminder a lease becomes after a tool batch: text and source
// ("user_interject" or "task_notification"); nothing for an empty lease.
struct AsyncReminder {
  std::string text;
  std::string source;
};
std::optional<AsyncReminder> ReminderFromLease(const AsyncInputLease& lease);
// The content a lease becomes as a user message: the joined user input as
// one plain text block, or the notifications as one "task_notification"
// block. Nothing when the lease holds neither.
std::optional<std::vector<message::ContentBlock>> ContentFromLease(const AsyncInputLease& lease);

// The envelope's JSON form, every key present.
void WriteJSON(base::json::Writer& w, const AsyncEnvelope& e);
base::Result<AsyncEnvelope> AsyncEnvelopeFromJSON(const base::json::Json& v);

}  // namespace zedod::agent
