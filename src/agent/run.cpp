// A user turn (Run) and the continuation of a stored session (Resume).
#include <utility>

#include "agent/agent.h"

namespace zedod::agent {

namespace {

template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

void Prepend(std::vector<message::ContentBlock>& list, std::string text) {
  list.insert(list.begin(), message::TextBlock{std::move(text)});
}

}  // namespace

base::Status Agent::Run(const base::Context& parent, std::vector<message::ContentBlock> prompt) {
  auto [ctx, end_run] = WithCancel(parent);
  Defer end{end_run};

  // Session load: the first turn of an agent picks up the stored log.
  bool empty = false;
  if (reverted_) {
    reverted_ = false;
  } else {
    {
      std::shared_lock lock(msg_mu_);
      empty = messages_.empty();
    }
    if (empty) {
      if (auto st = LoadSession(ctx, /*replace=*/false); !st) return st;
    }
  }
  {
    std::shared_lock lock(msg_mu_);
    empty = messages_.empty();
  }

  std::vector<message::ContentBlock> session_start;
  if (empty) {
    std::string source =
        next_session_start_source_.empty() ? "startup" : std::move(next_session_start_source_);
    next_session_start_source_.clear();
    HookOutcome start = RunHook(ctx, HookInput{.event_name = std::string(kHookSessionStart),
                                               .source = source,
                                               .trigger = source,
                                               .model = model_});
    HookOutcome setup;
    if (source == "startup") {
      setup = RunHook(ctx, HookInput{.event_name = std::string(kHookSetup),
                                     .source = "startup",
                                     .trigger = "startup",
                                     .model = model_});
      if (setup.decision == "block")
        return base::Fail(base::Error("session setup blocked by hook"));
    }
    auto reminders = reminders_->Collect(ctx, kReminderSessionStart);
    if (!reminders) return base::Fail(reminders.error());
    session_start = std::move(*reminders);
    if (!start.additional_context.empty()) Prepend(session_start, start.additional_context);
    if (!setup.additional_context.empty()) Prepend(session_start, setup.additional_context);
  }

  HookOutcome submit = RunHook(ctx, HookInput{.event_name = std::string(kHookUserPromptSubmit),
                                              .prompt = ExtractPromptText(prompt)});
  if (submit.decision == "block") return base::Fail(base::Error("prompt blocked by hook"));
  if (!submit.session_title.empty()) session_title_ = submit.session_title;

  auto before = reminders_->Collect(ctx, kReminderBeforePrompt);
  if (!before) return base::Fail(before.error());
  auto after = reminders_->Collect(ctx, kReminderAfterPrompt);
  if (!after) return base::Fail(after.error());

  std::vector<message::ContentBlock> content = std::move(session_start);
  content.insert(content.end(), before->begin(), before->end());
  if (!submit.additional_context.empty()) {
    content.push_back(message::TextBlock{submit.additional_context});
  }
  content.insert(content.end(), std::make_move_iterator(prompt.begin()),
                 std::make_move_iterator(prompt.end()));
  content.insert(content.end(), after->begin(), after->end());

  // A reply whose tool calls were never answered (a turn stopped before its
  // tools ran) would make every vendor refuse the next request.
  if (auto st = AnswerUnansweredToolCalls(ctx); !st) return st;

  ++turn_counter_;
  on_metric_->Counter("zedod.agent.turn", 1, {});
  message::Message user{.role = std::string(message::kRoleUser),
                        .content = std::move(content),
                        .meta = message::MessageMeta{.kind = std::string(message::kKindUserInput),
                                                     .turn_id = turn_counter_}};
  if (auto st = AppendMessageCtx(ctx, std::move(user)); !st) return st;

  auto st = Loop(ctx);
  if (!st) return st;
  RunHook(ctx, HookInput{.event_name = std::string(kHookSessionEnd), .reason = "other"});
  return base::Ok();
}

base::Status Agent::Resume(const base::Context& parent) {
  auto [ctx, end_run] = WithCancel(parent);
  Defer end{end_run};
  auto loaded = session_store_->Load(ctx, agent_ctx_.session_id);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
  if (loaded->empty()) return base::Ok();
  {
    std::unique_lock lock(msg_mu_);
    messages_ = std::move(*loaded);
    full_history_.clear();
    full_history_head_.clear();
    msg_counter_ = static_cast<int64_t>(messages_.size());
    current_head_uuid_ = messages_.back().uuid;
  }
  SetIdCounterAtLeast(msg_counter_);
  LoadFullHistory(ctx);

  message::Message last;
  {
    std::shared_lock lock(msg_mu_);
    last = messages_.back();
  }
  if (last.role == message::kRoleUser) return Loop(ctx);
  return base::Ok();
}

}  // namespace zedod::agent
