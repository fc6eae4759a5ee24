// A user turn (Run) and the continuation of a stored session (Resume).
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/agent.h"
#include "agent/trace_content.h"
#include "base/text.h"
#include "command/command.h"
#include "message/utils.h"
#include "otelutil/trace.h"
#include "platform/os/free_memory.h"

namespace zedod::agent {

namespace {

namespace trace = platform::trace;

// Runs f when the scope ends, early returns included. Several of them in one scope run in reverse
// order of declaration.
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

// Capture is on unless the variable is exactly "false"; unset, empty, "0" and "FALSE" all leave it
// on.
bool CaptureContent() {
  const char* v = std::getenv("ZEDOD_OTEL_CAPTURE_CONTENT");
  return v == nullptr || std::string_view(v) != "false";
}

}  // namespace

// The attributes travel on the returned context, which Run uses both to start its span and to run
// the turn.
base::Context Agent::WithAgentTraceAttrs(const base::Context& ctx) const {
  otelutil::Attributes attrs{
      trace::String("gen_ai.agent.name", trace_agent_name_.empty() ? "Zedod" : trace_agent_name_),
      trace::String("gen_ai.conversation.id", agent_ctx_.session_id)};
  if (!agent_id_.empty()) attrs.push_back(trace::String("gen_ai.agent.id", agent_id_));
  attrs.insert(attrs.end(), trace_extra_attrs_.begin(), trace_extra_attrs_.end());
  return otelutil::WithTraceAttrs(ctx, std::move(attrs));
}

// Each command block becomes exactly one text block in the same position. An unknown name or a
// hook's block does not fail the turn: the model reads the explanation in place of the command's
// prompt.
std::vector<message::ContentBlock> Agent::ExpandCommands(
    const base::Context& ctx, std::vector<message::ContentBlock> blocks) {
  for (auto& b : blocks) {
    const auto* cmd = std::get_if<message::CommandBlock>(&b);
    if (cmd == nullptr) continue;
    std::string text;
    if (auto found = command::Find(cmd->name)) {
      text = found->prompt;
    } else {
      text = fmt::format("Unknown command: /{}", cmd->name);
    }
    HookOutcome expansion =
        RunHook(ctx, HookInput{.event_name = std::string(kHookUserPromptExpansion),
                               .expansion_type = "slash_command",
                               .command_name = cmd->name,
                               .command_source = "user"});
    if (expansion.decision == "block") {
      text = fmt::format(
          "Command /{} {}", cmd->name,
          expansion.reason.empty() ? "blocked by UserPromptExpansion hook" : expansion.reason);
    } else if (!expansion.additional_context.empty()) {
      // The runner answers with the first context chunk's own text here.
      text = expansion.additional_context;
    }
    // cmd points into b, so b may be overwritten only after the last use of cmd->name.
    b = message::TextBlock{std::move(text)};
  }
  return blocks;
}

// The thread works on the messages as they are at launch and is kept in extraction_threads_, so
// that DrainMemoryExtractor can join it.
void Agent::LaunchMemoryExtraction(bool forced) {
  if (!memory_extractor_) return;
  NoteExtractionSettings();
  std::lock_guard lock(extraction_mu_);
  extraction_threads_.emplace_back([extractor = memory_extractor_, messages = SharedMessages(), forced] {
    // Extraction outlives the turn and is not cancelled by it.
    (void)extractor->Run(base::Context::Background(), messages, forced);
    platform::os::ReleaseFreeMemory();  // the extraction's request, freed in this thread
  });
}

base::Status Agent::DrainMemoryExtractor(const base::Context& ctx) {
  if (!memory_extractor_) return base::Ok();
  base::Status st = memory_extractor_->Drain(ctx);
  std::vector<std::jthread> threads;
  {
    // The threads are taken out under the lock but joined outside it, so LaunchMemoryExtraction on
    // another thread does not wait for a running extraction. The join happens even when Drain
    // returned an error.
    std::lock_guard lock(extraction_mu_);
    threads.swap(extraction_threads_);
  }
  threads.clear();  // joins
  return st;
}

base::Status Agent::Run(const base::Context& parent, std::vector<message::ContentBlock> prompt) {
  return Run(parent, std::move(prompt), RunOptions{});
}

// Opens the span, gets a cancellable context, lets BeginRun claim the session, runs the turn, and
// hands the final status to the function BeginRun returned. That last call writes the closing
// records and gives up the lease, so no return may be added between BeginRun's success and it.
base::Status Agent::Run(const base::Context& parent, std::vector<message::ContentBlock> prompt,
                        RunOptions options) {
  base::Context traced = WithAgentTraceAttrs(parent);
  // Stays null when the run span is suppressed; everything below tests for that.
  std::shared_ptr<trace::Span> span;
  if (!suppress_run_span_) {
    auto [span_ctx, s] = otelutil::StartSpan(
        traced, "zedod_agent_sdk",
        "invoke_agent " + (trace_agent_name_.empty() ? std::string("Zedod") : trace_agent_name_),
        {trace::String("gen_ai.operation.name", "invoke_agent"),
         trace::String("gen_ai.provider.name", VendorOf(model_)),
         trace::String("gen_ai.request.model", model_)});
    traced = span_ctx;
    span = std::move(s);
    // Marshalling copies the whole prompt, so it is done only for a span that records.
    if (CaptureContent() && span->IsRecording()) {
      message::Message input{.role = "user", .content = prompt};
      span->SetAttributes({trace::String("gen_ai.input.messages", MarshalMessages({input}))});
    }
  }
  Defer end_span{[&] {
    if (span) span->End();
  }};
  auto [ctx, end_run] = WithCancel(traced);
  // Declared after end_span and so run before it: the run's context is ended first, then the span.
  Defer end{end_run};
  auto finish = BeginRun(ctx);
  if (!finish) return base::Fail(finish.error());
  // FinishRun may turn the status into success, and the closing record is made from what it
  // returns: a turn ended by a refused tool call is recorded as completed.
  base::Status result = FinishRun(ctx, span.get(), RunTurn(ctx, std::move(prompt), !options.without_checkpoint_snapshot));
  (*finish)(result);
  return result;
}

// Keeps how the last turn ended. The denial text belongs to one turn: it is used only for
// "permission_denied" and is cleared on both paths, so it cannot show up in a later turn.
void Agent::NoteTurnEnd(const base::Status& result) {
  std::lock_guard lock(turn_end_mu_);
  if (result) {
    last_turn_end_ = "completed";
    last_turn_end_text_.clear();
    last_denial_text_.clear();
    return;
  }
  const base::Error& err = result.error();
  last_turn_end_ = base::Is(err, permission::kErrPermissionDenied) ? "permission_denied"
                   : base::Is(err, kErrCancelledByUser)             ? "cancelled"
                   : base::Is(err, kErrMaxTurnsReached)             ? "max_turns"
                                                                    : "error";
  last_turn_end_text_ = err.What();
  if (last_turn_end_ == "permission_denied" && !last_denial_text_.empty()) {
    last_turn_end_text_ = last_denial_text_;
  }
  last_denial_text_.clear();
}

base::Status Agent::FinishRun(const base::Context& ctx, trace::Span* span, base::Status result) {
  // A turn's requests and tool results were large and short-lived, and were
  // freed in the arenas of several threads: give those pages back, so the
  // process keeps about what the conversation holds.
  platform::os::ReleaseFreeMemory();
  // This has to see the status before a refusal becomes Ok below, so the notes say
  // "permission_denied" while the caller gets success. The refusal also returns before the
  // session-end hook, extraction and suggestion.
  NoteTurnEnd(result);
  if (!result) {
    const base::Error& err = result.error();
    if (base::Is(err, kErrCancelledByUser)) {
      if (span != nullptr) {
        span->SetAttributes({trace::String("error.type", "cancelled")});
        span->SetStatus(trace::StatusCode::kError, "cancelled by user");
      }
    } else if (base::Is(err, permission::kErrPermissionDenied)) {
      // A refused tool call ended the turn: the user's answer, not a failure.
      return base::Ok();
    } else if (span != nullptr) {
      RecordSpanError(*span, err, ClassifyLLMError(err));
    }
    return result;
  }
  if (span != nullptr && CaptureContent()) {
    std::string out = LastAssistantText();
    if (!out.empty()) span->SetAttributes({trace::String("gen_ai.output.messages", out)});
  }
  RunHook(ctx, HookInput{.event_name = std::string(kHookSessionEnd), .reason = "other"});
  // No extraction starts while the counter is 1 or 2; the value 3 is the first that allows one.
  if (memory_extractor_ && turn_counter_ > 2) LaunchMemoryExtraction(/*forced=*/false);
  MaybeStartSuggestion(ctx);
  return result;
}

// Prepares the session, builds one user message from session-start blocks, reminders and the
// prompt, then appends it and enters Loop. Everything that can refuse the prompt comes before the
// append, so a refused prompt does not join the conversation.
base::Status Agent::RunTurn(const base::Context& ctx, std::vector<message::ContentBlock> prompt,
                            bool take_snapshot) {
  // Session load: the first turn of an agent picks up the stored log.
  bool empty = false;
  // The flag skips the load for one turn, so a conversation that is empty at this point is not
  // filled again from the stored log.
  if (reverted_) {
    reverted_ = false;
  } else {
    {
      std::shared_lock lock(msg_mu_);
      empty = conversation_.Working().empty();
    }
    if (empty) {
      if (auto st = LoadSession(ctx, /*replace=*/false); !st) return st;
    }
  }
  RestoreRuntimeState(ctx);
  {
    // Read again, because LoadSession may have filled the conversation. Only one that is still
    // empty gets the session-start hooks and reminders.
    std::shared_lock lock(msg_mu_);
    empty = conversation_.Working().empty();
  }

  std::vector<message::ContentBlock> session_start;
  if (empty) {
    std::string source =
        next_session_start_source_.empty() ? "startup" : std::move(next_session_start_source_);
    // A moved-from string has no specified value, so it is cleared explicitly; the next session
    // start then falls back to "startup".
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
      // Only the setup hook can stop the session here; the decision of the session-start hook is
      // not read.
      if (setup.decision == "block")
        return base::Fail(base::Error("session setup blocked by hook"));
    }
    auto reminders = reminders_->Collect(ctx, kReminderSessionStart);
    if (!reminders) return base::Fail(reminders.error());
    session_start = std::move(*reminders);
    // Each Prepend goes to the very front, so the final order is setup context, start context,
    // reminders.
    if (!start.additional_context.empty()) Prepend(session_start, start.additional_context);
    if (!setup.additional_context.empty()) Prepend(session_start, setup.additional_context);
    RunInstructionsLoadedHooks(ctx, session_start);
  }

  // The hook gets the prompt before commands are expanded, and a block ends the turn before any
  // command hook runs.
  HookOutcome submit = RunHook(ctx, HookInput{.event_name = std::string(kHookUserPromptSubmit),
                                              .prompt = ExtractPromptText(prompt)});
  if (submit.decision == "block") return base::Fail(base::Error("prompt blocked by hook"));
  if (!submit.session_title.empty()) session_title_ = submit.session_title;

  prompt = ExpandCommands(ctx, std::move(prompt));
  // The file snapshot's prompt is the last text block given, read where it
  // ends up in the user message (a large prompt is not copied for it). It is
  // found there by its distance from the message's end: only the reminders
  // after the prompt follow it, and compaction adds blocks at the front.
  std::optional<std::size_t> prompt_from_end;
  // Runs after ExpandCommands, so a command's text counts as a text block as well. No text block
  // at all leaves the value unset and the snapshot prompt empty.
  for (std::size_t i = prompt.size(); i-- > 0;) {
    if (std::holds_alternative<message::TextBlock>(prompt[i])) {
      prompt_from_end = prompt.size() - 1 - i;
      break;
    }
  }

  auto before = reminders_->Collect(ctx, kReminderBeforePrompt);
  if (!before) return base::Fail(before.error());
  // Both collections come before pending_session_blocks_ is emptied, so a failure here leaves
  // those blocks for the next turn.
  auto after = reminders_->Collect(ctx, kReminderAfterPrompt);
  if (!after) return base::Fail(after.error());

  std::vector<message::ContentBlock> content = std::move(session_start);
  content.insert(content.end(), std::make_move_iterator(pending_session_blocks_.begin()),
                 std::make_move_iterator(pending_session_blocks_.end()));
  pending_session_blocks_.clear();
  content.insert(content.end(), before->begin(), before->end());
  if (!submit.additional_context.empty()) {
    content.push_back(message::TextBlock{submit.additional_context});
  }
  content.insert(content.end(), std::make_move_iterator(prompt.begin()),
                 std::make_move_iterator(prompt.end()));
  content.insert(content.end(), after->begin(), after->end());
  // The reminders just added push the prompt further from the end. For a prompt of a text block
  // and one other block the distance is 1; two reminders make it 3.
  if (prompt_from_end) *prompt_from_end += after->size();

  message::Message user{.role = std::string(message::kRoleUser), .content = std::move(content)};
  // No compaction shrinks the newest user input, so a prompt that alone fills
  // the window could never be sent. Refuse it before it joins the
  // conversation: kept there, every later turn would fail on it as well.
  if (compactor_ && compactor_->EffectiveWindow() > 0) {
    int64_t own = message::EstimateSingleMessage(user);
    if (own >= compactor_->EffectiveWindow()) {
      return base::Fail(NewContextOverWindowError({own, compactor_->EffectiveWindow(), model_}));
    }
  }

  if (compactor_) {
    if (auto st = ApplyCompaction(ctx, user.content); !st) return st;
  }

  // A reply whose tool calls were never answered (a turn stopped before its
  // tools ran) would make every vendor refuse the next request.
  if (auto st = AnswerUnansweredToolCalls(ctx); !st) return st;

  // Counted only after the checks above, so a refused prompt does not use up a turn number.
  ++turn_counter_;
  on_metric_->Counter("zedod.agent.turn", 1, {});
  user.meta = message::MessageMeta{.kind = std::string(message::kKindUserInput),
                                   .turn_id = turn_counter_};
  std::string_view user_prompt;
  if (prompt_from_end) {
    const auto& block = user.content[user.content.size() - 1 - *prompt_from_end];
    user_prompt = base::TrimSpace(std::get<message::TextBlock>(block).text);
  }
  // user_prompt is a view into user's text, so the snapshot must be taken before user is moved
  // into the conversation.
  if (take_snapshot) SnapshotBeforePrompt(user, user_prompt);
  if (auto st = AppendMessageCtx(ctx, std::move(user)); !st) return st;
  return Loop(ctx);
}

// Uses the same BeginRun protocol as Run, but has no span and does not go through FinishRun: no
// session-end hook, extraction or suggestion follows, and a refused tool call is returned as an
// error.
base::Status Agent::Resume(const base::Context& parent) {
  auto [ctx, end_run] = WithCancel(parent);
  Defer end{end_run};
  auto finish = BeginRun(ctx);
  if (!finish) return base::Fail(finish.error());
  base::Status result = ResumeTurn(ctx);
  NoteTurnEnd(result);
  (*finish)(result);
  return result;
}

// The last stored message decides what is left to do. A user message still needs a reply, so Loop
// runs; an assistant message with tool calls has them executed first; anything else is a finished
// turn and returns Ok.
base::Status Agent::ResumeTurn(const base::Context& ctx) {
  auto loaded = ReadSession(ctx, agent_ctx_.session_id);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
  if (loaded->empty()) {
    preloaded_history_.reset();
    return base::Ok();
  }
  {
    std::unique_lock lock(msg_mu_);
    conversation_.Clear();
    conversation_.SetWorking(std::move(*loaded));
    // The counter and the head follow the loaded messages, so that new ones continue from the last
    // of them. The empty check above is what allows back() here.
    msg_counter_ = static_cast<int64_t>(conversation_.Working().size());
    current_head_uuid_ = conversation_.Working().back().uuid;
  }
  SetIdCounterAtLeast(msg_counter_);
  LoadFullHistory(ctx);
  ReloadCheckpoints();
  RestoreRuntimeState(ctx);

  message::Message last;
  {
    std::shared_lock lock(msg_mu_);
    // Copied, because the tools below run without the lock and must not depend on a reference into
    // the conversation.
    last = conversation_.Working().back();
  }
  if (last.role == message::kRoleUser) return Loop(ctx);
  if (last.role != message::kRoleAssistant) return base::Ok();
  bool has_calls = false;
  for (const auto& b : last.content) {
    has_calls = has_calls || std::holds_alternative<message::ToolUseBlock>(b);
  }
  if (!has_calls) return base::Ok();

  ToolBatchResult batch = ExecuteTools(ctx, last.content);
  // An interrupted batch returns before the append, so none of its blocks are added here. Other
  // errors are returned only after the append below, which keeps the results that did arrive.
  if (batch.err && base::Is(*batch.err, permission::kErrInterrupted)) return base::Fail(*batch.err);
  if (!batch.blocks.empty()) {
    message::Message results{.role = std::string(message::kRoleUser),
                             .content = std::move(batch.blocks)};
    if (!batch.events.empty()) {
      results.meta.emplace().trusted_user_events = std::move(batch.events);
    }
    if (auto st = AppendMessageCtx(ctx, std::move(results)); !st) return st;
  }
  if (batch.err) return base::Fail(*batch.err);
  // The context is cleared only after the results are appended, and Loop then goes on from what
  // ApplyClearContext left.
  if (batch.clear) {
    if (auto st = ApplyClearContext(ctx, batch.clear->new_user_message); !st) return st;
  }
  return Loop(ctx);
}

}  // namespace zedod::agent
