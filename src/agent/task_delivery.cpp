// The agent's side of queued input and background-task delivery: queueing
// user input and task notifications, leasing them into a turn, and the
// delivered marks on task records that keep a finished task from being
// reported twice.
#include "agent/task_delivery.h"

#include "agent/agent.h"
#include "agent/input_queue.h"
#include "base/time.h"

namespace zedod::agent {

namespace {

int64_t DeliveryNowMillis(const base::Clock& clock) { return base::UnixMilli(clock.Now()); }

// Marks the background task delivered (`notified` and its time) in one
// locked update; nothing for another kind or a task already marked.
base::Status MarkTaskNotifiedInStore(env::TaskStore* store, std::string_view task_id,
                                     int64_t now_ms) {
  // No store or no id counts as success, because there is no record to mark.
  if (store == nullptr || task_id.empty()) return base::Ok();
  auto stored = env::ModifyTask(*store, task_id, [&](env::Task& task) {
    if (!env::IsBackgroundTask(task)) return false;
    // Checked inside the update, so two deliveries of one task cannot both find it unmarked, and
    // the first delivery time is kept.
    if (env::TaskMetadataBool(task.metadata, env::kMetaNotified).value_or(false)) return false;
    task.metadata[std::string(env::kMetaNotified)] = true;
    task.metadata["notified_at"] = now_ms;
    task.updated_at = now_ms;
    return true;
  });
  if (!stored) return base::Fail(stored.error());
  return base::Ok();
}

// The reminder place of queued input after a tool batch: leases one batch
// and holds it until the message carrying it is stored.
class AsyncInputReminderProvider final : public ReminderProvider {
 public:
  explicit AsyncInputReminderProvider(std::function<std::optional<AsyncReminder>()> lease)
      : lease_(std::move(lease)) {}
  std::string Name() const override { return "async_input"; }
  std::vector<int> Points() const override { return {kReminderAfterTools}; }
  // Handing out the text does not settle the lease. The callback has parked it in
  // pending_async_leases_, and it stays open until the pending leases are acked or nacked.
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override {
    (void)point;
    (void)ctx;
    auto r = lease_();
    if (!r) return ReminderResult{};
    return ReminderResult{.text = std::move(r->text), .source = std::move(r->source)};
  }

 private:
  std::function<std::optional<AsyncReminder>()> lease_;
};

}  // namespace

// The callback keeps a plain pointer to the agent, so the provider must not be asked after the
// agent is gone. A lease that cannot be turned into a reminder is nacked at once; any other waits
// in pending_async_leases_ for AckPendingAsyncInputLeases or NackPendingAsyncInputLeases.
std::shared_ptr<ReminderProvider> Agent::NewAsyncInputReminder() {
  return std::make_shared<AsyncInputReminderProvider>(
      [this]() -> std::optional<AsyncReminder> {
        auto lease = async_input_->LeaseNext();
        if (!lease) return std::nullopt;
        // Built before the lease is moved into the pending list below.
        auto r = ReminderFromLease(*lease);
        if (!r) {
          async_input_->Nack(lease->id);
          return std::nullopt;
        }
        pending_async_leases_.push_back(std::move(*lease));
        return r;
      });
}

// The returned pointer shares ownership, so callers can go on using the store without the lock,
// even if the agent's own pointer is replaced meanwhile.
std::shared_ptr<env::TaskStore> Agent::TaskStoreRef() const {
  std::lock_guard lock(task_store_mu_);
  return task_store_;
}

// --- Queued input ---

void Agent::EnqueueUserInput(std::string source, std::string text) {
  if (source.empty()) source = kAsyncSourceUserTerminal;
  // Queued before the event below moves both strings away.
  async_input_->EnqueueUserInput(source, text);
  (void)DumpRuntimeState(base::Context::Background());
  // During a turn no queued event is sent; the host hears of the input through the interject event
  // when its lease is acked.
  if (!IsRunning()) {
    Emit(event::UserInputQueuedEvent{Base(event::kTypeUserInputQueued), std::move(source),
                                     std::move(text)});
  }
}

// The caller has to settle the lease with AckAsyncInputLease, or with NackAsyncInputLease if the
// input was not delivered.
std::optional<AsyncInputLease> Agent::LeaseNextAsyncInput() { return async_input_->LeaseNext(); }

std::optional<std::vector<message::ContentBlock>> Agent::AsyncInputLeaseToBlocks(
    const AsyncInputLease& lease) const {
  return ContentFromLease(lease);
}

// To be called only once the message carrying the input is stored. It settles the lease, tells the
// host, then marks each finished task in the store; that mark is what makes
// PrepareTaskNotificationDelivery turn down a later notification for the same task.
void Agent::AckAsyncInputLease(const AsyncInputLease& lease) {
  async_input_->Ack(lease.id);
  EmitConsumed(lease);
  if (auto store = TaskStoreRef()) {
    const int64_t now = DeliveryNowMillis(*clock_);
    for (const auto& n : TaskNotificationsFromLease(lease)) {
      // A notification of a kind that is not terminal leaves the task unmarked, because its end
      // has still to be reported.
      if (!IsTerminalNotificationKind(n.kind) || n.task_id.empty()) continue;
      (void)MarkTaskNotifiedInStore(store.get(), n.task_id, now);
    }
  }
}

void Agent::NackAsyncInputLease(const AsyncInputLease& lease) { async_input_->Nack(lease.id); }

void Agent::NackPendingAsyncInputLeases() {
  for (const auto& l : pending_async_leases_) async_input_->Nack(l.id);
  pending_async_leases_.clear();
}

void Agent::AckPendingAsyncInputLeases() {
  // The list is emptied before the first ack, so nothing reached from the acks, events included,
  // finds these leases still pending. The clear gives the moved-from vector a known state.
  auto leases = std::move(pending_async_leases_);
  pending_async_leases_.clear();
  for (const auto& l : leases) AckAsyncInputLease(l);
}

// A lease holding user input yields one interject event for each user envelope and stops there.
// Any other lease yields one consumed event for each task notification in it.
void Agent::EmitConsumed(const AsyncInputLease& lease) {
  if (LeaseHoldsUserInput(lease)) {
    for (const auto& e : lease.envelopes) {
      if (!IsUserInputEnvelope(e)) continue;
      Emit(event::UserInterjectEvent{Base(event::kTypeUserInterject), {}, e.body, e.source});
    }
    return;
  }
  const int64_t now = DeliveryNowMillis(*clock_);
  for (const auto& n : TaskNotificationsFromLease(lease)) {
    EmitTaskNotification(n, event::kActionConsumed, FormatTaskNotificationMessage(n, now));
  }
}

// A missing exit code stays missing in the event, so the host can tell it from an exit code of 0.
void Agent::EmitTaskNotification(const TaskNotification& n, std::string_view action,
                                 std::string message) {
  Emit(event::TaskNotificationEvent{
      .base = Base(event::kTypeTaskNotification),
      .source = n.source,
      .task_id = n.task_id,
      .kind = n.kind,
      .status = n.status,
      .action = std::string(action),
      .summary = n.summary,
      .output_file = n.output_file,
      .tail = n.tail,
      .exit_code = n.exit_code ? std::optional<int64_t>(*n.exit_code) : std::nullopt,
      .reason = n.reason,
      .created_at = n.created_at,
      .message = std::move(message)});
}

// Leases one batch, appends it as a user message, and acks only after the append succeeded. If the
// append fails, the lease is nacked and the error returned, so the input is not counted as
// delivered. False means that no message was added, either because nothing was leased or because
// the lease had no usable content.
base::Result<bool> Agent::DeliverAsyncInputAtReplyEnd(const base::Context& ctx) {
  auto lease = async_input_->LeaseNext();
  if (!lease) return false;
  std::optional<std::vector<message::ContentBlock>> content = ContentFromLease(*lease);
  if (!content) {
    async_input_->Nack(lease->id);
    return false;
  }
  auto st = AppendMessageCtx(ctx, message::Message{.role = std::string(message::kRoleUser),
                                                   .content = std::move(*content)});
  if (!st) {
    async_input_->Nack(lease->id);
    return base::Fail(st.error());
  }
  AckAsyncInputLease(*lease);
  return true;
}

// --- Background tasks ---

void Agent::SendTaskNotification(TaskNotification n) {
  const int64_t now = DeliveryNowMillis(*clock_);
  // Normalised first, so the delivery check, the event and the queued copy all see the same
  // values.
  NormalizeTaskNotification(n, now);
  if (!PrepareTaskNotificationDelivery(n, now)) return;
  std::string message = FormatTaskNotificationMessage(n, now);
  // Told before it is queued: once queued, a running turn may take it at
  // once, and its "consumed" must not reach the host ahead of its "queued".
  EmitTaskNotification(n, event::kActionQueued, std::move(message));
  async_input_->EnqueueTaskNotification(n);
}

// False only when the store already marks the task as delivered. A kind that is not terminal, a
// missing id, a missing store and a failed update all give true, so trouble with the store costs
// at most a repeated report, not a lost one. The queueing stamp alone does not hold a notification
// back.
bool Agent::PrepareTaskNotificationDelivery(const TaskNotification& n, int64_t now_ms) {
  if (!IsTerminalNotificationKind(n.kind) || n.task_id.empty()) return true;
  auto store = TaskStoreRef();
  if (!store) return true;
  bool notified = false;
  // One locked update: the read and the stamp of the first queueing.
  auto stored = env::ModifyTask(*store, n.task_id, [&](env::Task& task) {
    if (!env::IsBackgroundTask(task)) return false;
    if (env::TaskMetadataBool(task.metadata, env::kMetaNotified).value_or(false)) {
      notified = true;
      return false;
    }
    auto it = task.metadata.find("notification_queued_at");
    // Keeps the first queueing time: a task queued at 1000 and again at 5000 still says 1000. A
    // JSON null counts as not yet stamped.
    if (it != task.metadata.end() && !it->second.is_null()) return false;
    task.metadata["notification_queued_at"] = now_ms;
    return true;
  });
  (void)stored;  // a failed read or write still delivers
  return !notified;
}

// Gives nothing when there is no store, the id is empty or unknown, or the task is not a finished
// background task.
std::optional<TaskNotification> Agent::BuildTerminalNotification(std::string_view task_id) {
  auto store = TaskStoreRef();
  if (!store || task_id.empty()) return std::nullopt;
  auto task = store->Get(task_id);
  if (!task) return std::nullopt;
  return BuildNotificationFromTask(*store, *task);
}

std::optional<TaskNotification> Agent::BuildNotificationFromTask(env::TaskStore& store,
                                                                 const env::Task& task) {
  if (!env::IsBackgroundTask(task) || !env::IsTerminalTaskStatus(task.status)) return std::nullopt;
  // Output that cannot be read becomes empty text, and the notification is still built. The view
  // passed on points into `output`, which therefore has to outlive the call.
  auto output = store.ReadOutput(task.id);
  return NotificationFromTerminalTask(task, output ? std::string_view(*output) : std::string_view(),
                                      store.OutputPath(task.id), DeliveryNowMillis(*clock_));
}

void Agent::EmitTaskStatus(std::string_view task_id) {
  auto store = TaskStoreRef();
  if (!store || task_id.empty()) return;
  auto task = store->Get(task_id);
  if (!task) return;
  EmitTaskStatusOf(*task);
}

void Agent::EmitTaskStatusOf(const env::Task& task) {
  Emit(event::TaskStatusEvent{Base(event::kTypeTaskStatus), task.id, task.kind, task.status,
                              task.subject, task.active_form, task.blocked_by});
}

// Walks the stored tasks and reports the finished background ones. The status event goes out for
// each of these on every scan, even if already delivered; only the notification is held back,
// inside SendTaskNotification, for tasks marked as delivered.
void Agent::ScanTerminalBackgroundTasks() {
  auto store = TaskStoreRef();
  if (!store) return;
  auto tasks = store->List();
  if (!tasks) return;
  for (const auto& task : *tasks) {
    auto n = BuildNotificationFromTask(*store, task);
    if (!n) continue;
    EmitTaskStatusOf(task);
    SendTaskNotification(std::move(*n));
  }
}

// Tool metadata can name a background task as already reported. Marking it here makes a later
// terminal notification for that task stop in PrepareTaskNotificationDelivery. A missing, empty or
// non-string id is ignored.
void Agent::MarkBackgroundTaskNotifiedFromToolMeta(const tool::Metadata& meta) {
  auto it = meta.find(std::string(tool::kMetaBackgroundTaskNotifiedTaskID));
  if (it == meta.end() || !it->second.is_string()) return;
  const std::string id = it->second.get<std::string>();
  if (id.empty()) return;
  auto store = TaskStoreRef();
  if (!store) return;
  (void)MarkTaskNotifiedInStore(store.get(), id, DeliveryNowMillis(*clock_));
}

}  // namespace zedod::agent
