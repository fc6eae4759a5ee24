/*
 * Turns each submitted input into at most one question to the model and the backend requests its
 * answer calls for. Analyze records the input and picks a path: without a current task the model
 * decides on creating or adopting one; with one, on renaming, completing or just keeping it alive.
 * The paths copy state under mu_, release it for the model call and the requests, then lock again
 * to store the outcome, so fields may change in between. A successful SetIntent makes the next
 * input skip the model. StartInit and StartAnalyze run the same methods on threads tracked under a
 * second mutex, owned_mu_.
 */
#include "cli/presence/intent.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "prompt/prompt.h"

namespace zedod::cli::presence {

namespace {

// The mode names label the trace span only; the caller has already chosen the prompt by the time
// it passes one to CallModel.
constexpr std::string_view kModeCreateOrMatch = "create_or_match";
constexpr std::string_view kModeTrackOrComplete = "track_or_complete";

// The answer when no task is current. existing_task_id is the model's own text, so
// AnalyzeWithoutTask checks it against the open tasks before using it.
struct CreateOrMatchAnswer {
  bool is_dev_task = false;
  std::string task;
  std::string existing_task_id;  // "" for JSON null
};

struct TrackOrCompleteAnswer {
  bool completed = false;
  std::string task;
};

// The record is returned only when Done reports no error, so a reply such as "is_dev_task":"yes"
// gives a failure and not a half-filled answer.
base::Result<CreateOrMatchAnswer> ParseCreateOrMatch(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(value.error());
  CreateOrMatchAnswer a;
  auto st = base::json::RecordReader(*value)
                .Bool("is_dev_task", a.is_dev_task)
                .Str("task", a.task)
                .Str("existing_task_id", a.existing_task_id)
                .Done();
  if (!st) return base::Fail(st.error());
  return a;
}

base::Result<TrackOrCompleteAnswer> ParseTrackOrComplete(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(value.error());
  TrackOrCompleteAnswer a;
  auto st =
      base::json::RecordReader(*value).Bool("completed", a.completed).Str("task", a.task).Done();
  if (!st) return base::Fail(st.error());
  return a;
}

// A separator is added only once there is text before it, so "a" and "b" give "a\n---\nb" with
// nothing at either end.
std::string JoinInputs(const std::vector<std::string>& inputs) {
  std::string out;
  for (const auto& input : inputs) {
    if (!out.empty()) out += kInputSeparator;
    out += input;
  }
  return out;
}

// The first slot of the create-or-match prompt: the open tasks as one
// compact JSON array, or "none".
std::string TasksSlot(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "none";
  base::json::Writer w;
  w.BeginArray();
  for (const Task& t : tasks) WriteJSON(w, t);
  w.EndArray();
  auto text = std::move(w).Finish();
  // If the writer fails, the prompt says "none", as it does for an empty list, and the analysis
  // goes on.
  return text ? std::move(*text) : std::string("none");
}

void KeepLast(std::vector<std::string>& inputs) {
  // The newest input is at the back, so the surplus goes from the front: 11 inputs lose the first.
  // Without the size test, a shorter list would put the end of the erased range before its
  // beginning.
  if (inputs.size() > kMaxInputs) {
    inputs.erase(inputs.begin(), inputs.end() - static_cast<std::ptrdiff_t>(kMaxInputs));
  }
}

}  // namespace

std::vector<std::string> ExtractUserMessages(std::span<const message::Message> messages) {
  std::vector<std::string> out;
  for (const message::Message& m : messages) {
    if (m.role != message::kRoleUser) continue;
    std::string text;
    for (const message::ContentBlock& block : m.content) {
      const auto* t = std::get_if<message::TextBlock>(&block);
      if (t == nullptr || !t->reminder_source.empty()) continue;
      text += t->text;
      text += '\n';
    }
    std::string_view trimmed = base::TrimSpace(text);
    // Blank messages are dropped before KeepLast counts, so a message holding only tool results or
    // reminders takes none of the ten places.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  KeepLast(out);
  return out;
}

std::string StripFence(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // The longer fence is tried first, since the bare one would leave "json" in front of the object.
  // For "```json```" this takes seven characters, the next test takes the remaining three, and the
  // result is empty, which the parsers then reject.
  if (s.size() >= 7 && s.starts_with("```json")) s.remove_prefix(7);
  if (s.size() >= 3 && s.starts_with("```")) s.remove_prefix(3);
  if (s.size() >= 3 && s.ends_with("```")) s.remove_suffix(3);
  return std::string(base::TrimSpace(s));
}

IntentExtractor::IntentExtractor(provider::Router& router, std::vector<std::string> models,
                                 std::shared_ptr<const Client> client, SessionInfo info)
    : router_(router),
      models_(std::move(models)),
      client_(std::move(client)),
      session_(std::move(info)) {}

IntentExtractor::~IntentExtractor() {
  std::list<Owned> owned;
  {
    std::lock_guard lock(owned_mu_);
    // Set under the same lock that empties owned_, so a later StartOwned returns early instead of
    // adding a thread that this destructor would not join.
    closing_ = true;
    owned.swap(owned_);
  }
  // All contexts are cancelled before the first join, so the threads wind down together and the
  // waits do not add up.
  for (Owned& o : owned) o.cancel();
  // The threads are joined as `owned` goes, before any field they use.
  owned.clear();
  // Analyze leaves its cancel function behind when it returns, so the last analysis context is
  // still to be ended here.
  std::lock_guard lock(mu_);
  if (cancel_analyze_) cancel_analyze_();
}

void IntentExtractor::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  session_.session_id = std::move(id);
}

void IntentExtractor::Init(const base::Context& ctx) {
  GetTasksFilter filter;
  {
    std::lock_guard lock(mu_);
    filter = {.repo_url = session_.repo_url,
              .user_email = session_.user_email,
              .status = std::string(kStatusInProgress)};
  }
  auto tasks = client_->GetTasks(ctx, filter);
  if (!tasks) return;
  // The list is built before locking and replaced as a whole. An analysis that already holds the
  // old pointer keeps reading the old list.
  auto loaded = std::make_shared<const std::vector<Task>>(std::move(*tasks));
  std::lock_guard lock(mu_);
  incomplete_tasks_ = std::move(loaded);
}

void IntentExtractor::LoadHistory(std::span<const message::Message> messages) {
  // Inputs that Analyze recorded earlier are lost in the assignment below, so this belongs before
  // the first analysis.
  auto inputs = ExtractUserMessages(messages);
  std::lock_guard lock(mu_);
  user_inputs_ = std::move(inputs);
}

void IntentExtractor::Analyze(const base::Context& ctx, std::string input) {
  base::CancelFunc previous;
  base::Context analysis = ctx;
  bool override_once = false;
  bool has_task = false;
  std::string noted_id;
  {
    std::lock_guard lock(mu_);
    // The old cancel function is taken out and the new one put in under one lock, so with
    // concurrent callers each one cancels exactly the analysis registered before its own.
    previous = std::move(cancel_analyze_);
    auto [child, cancel] = base::WithCancel(ctx);
    analysis = std::move(child);
    cancel_analyze_ = std::move(cancel);
    // Recorded before the path is chosen, so an input whose analysis is skipped or cancelled still
    // appears in the next prompt.
    user_inputs_.push_back(std::move(input));
    KeepLast(user_inputs_);
    // The flag is used up by one input. The id may be empty by now if the task was completed or
    // forgotten since SetIntent.
    if (manual_override_) {
      manual_override_ = false;
      override_once = true;
      noted_id = current_task_id_;
    } else {
      has_task = !current_task_id_.empty();
    }
  }
  // Called after mu_ is released, so nothing that cancelling sets off runs under the lock.
  if (previous) previous();
  if (override_once) {
    if (!noted_id.empty()) SendHeartbeat(analysis, noted_id);
    return;
  }
  if (has_task) {
    AnalyzeWithTask(analysis);
  } else {
    AnalyzeWithoutTask(analysis);
  }
}

void IntentExtractor::AnalyzeWithoutTask(const base::Context& ctx) {
  std::vector<std::string> inputs = RecentInputs();
  if (inputs.empty()) return;
  std::shared_ptr<const std::vector<Task>> open_tasks;
  SessionInfo session;
  {
    std::lock_guard lock(mu_);
    open_tasks = incomplete_tasks_;
    session = session_;
  }
  // The pointer is not null: the field starts as an empty list and Init replaces it only with a
  // newly built one.
  const std::vector<Task>& tasks = *open_tasks;
  auto text =
      CallModel(ctx, prompt::RenderPresenceCreateOrMatch(TasksSlot(tasks), JoinInputs(inputs)),
                kModeCreateOrMatch);
  if (!text) return;
  auto answer = ParseCreateOrMatch(*text);
  if (!answer || !answer->is_dev_task) return;

  // The model reads the user's inputs, channel messages among them, so the
  // id it names is adopted only when it is one of the user's open tasks in
  // this repository; any other id gets a new task.
  const std::string& named = answer->existing_task_id;
  // The id is checked against the same snapshot the prompt was built from. With "t-open" listed,
  // the answer "t-open" is adopted; JSON null, the text "null" and an unlisted id all lead to
  // CreateTask.
  const bool adopt =
      !named.empty() && named != "null" &&
      std::any_of(tasks.begin(), tasks.end(), [&named](const Task& t) { return t.id == named; });
  std::string id;
  if (adopt) {
    // Adopting moves the task to this session and branch. If the request fails, the return comes
    // before the fields are written, so the current task stays as it was.
    auto updated = client_->UpdateTask(
        ctx, named,
        {.session_id = session.session_id, .branch = session.branch, .description = answer->task});
    if (!updated) return;
    id = named;
  } else {
    auto created = client_->CreateTask(ctx, {.repo_url = session.repo_url,
                                             .branch = session.branch,
                                             .workspace_id = session.workspace_id,
                                             .session_id = session.session_id,
                                             .client_type = session.client_type,
                                             .client_version = session.client_version,
                                             .description = answer->task});
    if (!created) return;
    id = created->id;
  }
  {
    // Id and intent are stored under one lock because AnalyzeWithTask reads them as a pair.
    std::lock_guard lock(mu_);
    current_task_id_ = id;
    current_intent_ = answer->task;
  }
  if (!id.empty()) SendHeartbeat(ctx, id);
}

void IntentExtractor::AnalyzeWithTask(const base::Context& ctx) {
  std::string id;
  std::string intent;
  {
    std::lock_guard lock(mu_);
    id = current_task_id_;
    intent = current_intent_;
  }
  std::vector<std::string> inputs = RecentInputs();
  if (!inputs.empty()) {
    auto text = CallModel(ctx, prompt::RenderPresenceTrackOrComplete(intent, JoinInputs(inputs)),
                          kModeTrackOrComplete);
    // A failed call and an unreadable reply both end as a failed answer, so both fall through to
    // the heartbeat below.
    auto answer = text ? ParseTrackOrComplete(*text)
                       : base::Result<TrackOrCompleteAnswer>(base::Fail(text.error()));
    if (answer) {
      if (answer->completed) {
        // The result of the request is ignored: the session forgets the task even when the backend
        // did not record the completion.
        CompleteTaskByID(ctx, id);
        std::lock_guard lock(mu_);
        current_task_id_.clear();
        current_intent_.clear();
        return;
      }
      (void)client_->UpdateTask(ctx, id, {.description = answer->task});
      std::lock_guard lock(mu_);
      // Kept whatever the backend replied, because the next tracking prompt quotes this text as
      // the current task.
      current_intent_ = answer->task;
      return;
    }
  }
  // The model could not say: the task stays alive on the backend.
  if (!id.empty()) SendHeartbeat(ctx, id);
}

void IntentExtractor::SetIntent(const base::Context& ctx, std::string description) {
  std::string previous;
  SessionInfo session;
  {
    std::lock_guard lock(mu_);
    previous = current_task_id_;
    session = session_;
  }
  if (!previous.empty()) {
    CompleteTaskByID(ctx, previous);
    std::lock_guard lock(mu_);
    // The lock was released during the request, so another thread may have stored a different
    // task; only the one just completed is cleared.
    if (current_task_id_ == previous) {
      current_task_id_.clear();
      current_intent_.clear();
    }
  }
  auto created = client_->CreateTask(ctx, {.repo_url = session.repo_url,
                                           .branch = session.branch,
                                           .workspace_id = session.workspace_id,
                                           .session_id = session.session_id,
                                           .client_type = session.client_type,
                                           .client_version = session.client_version,
                                           .description = description});
  std::lock_guard lock(mu_);
  if (!created) {
    current_task_id_.clear();
    current_intent_.clear();
    return;
  }
  current_task_id_ = created->id;
  current_intent_ = std::move(description);
  // Set only after a successful creation and together with the id, so the next input finds both.
  manual_override_ = true;
}

void IntentExtractor::CompleteTask(const base::Context& ctx) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // The id is taken out before the request, so of two concurrent calls only one finds it and
    // sends the completion.
    id = std::exchange(current_task_id_, std::string());
    current_intent_.clear();
  }
  if (!id.empty()) CompleteTaskByID(ctx, id);
}

void IntentExtractor::ClearCurrentTask(std::string_view id) {
  std::lock_guard lock(mu_);
  if (current_task_id_ != id) return;
  current_task_id_.clear();
  current_intent_.clear();
}

std::string IntentExtractor::CurrentTaskID() const {
  std::lock_guard lock(mu_);
  return current_task_id_;
}

std::vector<std::string> IntentExtractor::RecentInputs() const {
  std::lock_guard lock(mu_);
  return user_inputs_;
}

// An update that sets no field serves as the heartbeat; its result is dropped because the next
// input sends another request anyway.
void IntentExtractor::SendHeartbeat(const base::Context& ctx, const std::string& id) const {
  (void)client_->UpdateTask(ctx, id, {});
}

void IntentExtractor::CompleteTaskByID(const base::Context& ctx, const std::string& id) const {
  (void)client_->UpdateTask(ctx, id, {.status = std::string(kStatusCompleted)});
}

// Clears out finished entries before adding one, so the list does not grow with every input of a
// long session.
template <class F>
void IntentExtractor::StartOwned(const base::Context& ctx, F work) {
  std::list<Owned> finished;  // joined after the lock is released
  std::lock_guard lock(owned_mu_);
  if (closing_) return;
  for (auto it = owned_.begin(); it != owned_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping on from it
    // afterwards would walk finished instead of owned_.
    auto next = std::next(it);
    // The flag is the last thing a thread sets, so joining such an entry hardly waits.
    if (it->done->load()) {
      it->cancel();
      finished.splice(finished.end(), owned_, it);
    }
    it = next;
  }
  auto [child, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // List nodes do not move, so this reference stays good while the fields are filled in. The flag
  // is shared because the thread and the entry both use it.
  Owned& o = owned_.emplace_back();
  o.cancel = std::move(cancel);
  o.done = done;
  o.thread = std::jthread([child = std::move(child), done, work = std::move(work)]() mutable {
    work(child);
    done->store(true);
  });
}

void IntentExtractor::StartInit(const base::Context& ctx) {
  // The raw this pointer holds because the destructor joins every owned thread before the fields
  // go.
  StartOwned(ctx, [this](const base::Context& c) { Init(c); });
}

void IntentExtractor::StartAnalyze(const base::Context& ctx, std::string input) {
  // Mutable so that the input can be moved on into Analyze; the work runs once per thread.
  StartOwned(ctx, [this, input = std::move(input)](const base::Context& c) mutable {
    Analyze(c, std::move(input));
  });
}

}  // namespace zedod::cli::presence
