// The agent's side of compaction: the compactor's input, applying a result to
// the history, the hooks and session-start context after a summary, the
// forced memory extraction over the list a summary replaced, and the context
// clear a tool asks for. Runs on the turn's thread.
#include "agent/agent.h"
#include "base/crypto.h"

namespace zedod::agent {

// Shortens the agent's history and does what has to follow. Each compaction path first takes a
// share of the list, then hands the history to the compactor, then passes the result to one
// adopting step, which installs the new list, resets what counted on the old one and runs the
// later hooks. The text that step returns goes in front of the current content or waits in the
// pending blocks. The turn and emergency paths need a compactor to be set.
void Agent::SetModelLimits(int64_t context_window, int64_t max_output_tokens) {
  if (compactor_) compactor_->SetModelLimits(context_window, max_output_tokens);
}

int64_t Agent::SemanticTrigger() const { return compactor_ ? compactor_->SemanticTrigger() : 0; }

message::MessageList Agent::PreCompactionCopy() const {
  // An empty list tells AdoptCompactResult to start no extraction. A turn counter of 2 still gives
  // an empty list, 3 gives the messages.
  if (!memory_extractor_ || turn_counter_ <= 2) return {};
  return SharedMessages();
}

void Agent::LaunchMemoryExtractionOver(message::MessageList messages, bool forced) {
  if (!memory_extractor_) return;
  NoteExtractionSettings();
  std::lock_guard lock(extraction_mu_);
  // The thread holds its own list and extractor handle and does not capture the agent, so the turn
  // can replace the history while it runs. The status is dropped.
  extraction_threads_.emplace_back(
      [extractor = memory_extractor_, messages = std::move(messages), forced] {
        // Extraction outlives the turn and is not cancelled by it.
        (void)extractor->Run(base::Context::Background(), messages, forced);
      });
}

base::Status Agent::ApplyCompaction(const base::Context& ctx,
                                    std::vector<message::ContentBlock>& content) {
  message::MessageList pre = PreCompactionCopy();
  RunHook(ctx, HookInput{.event_name = std::string(kHookPreCompact), .trigger = "auto"});
  auto res =
      compactor_->Compact(ctx, CompactInput{.messages = SharedMessages(),
                                            .system = system_,
                                            .tools = ToolDefinitions(),
                                            .thinking_effort = thinking_effort_,
                                            .turn = turn_counter_,
                                            .summary_window_override = pending_summary_window_.load()});
  // Nothing is adopted on failure: the pending window stays set, though the pre-compact hook has
  // already run.
  if (!res) return base::Fail(base::Wrap(res.error(), "compact context"));
  std::string session = AdoptCompactResult(ctx, std::move(pre), *res);
  if (!session.empty()) content.insert(content.begin(), message::TextBlock{std::move(session)});
  return base::Ok();
}

void Agent::EmergencyCompaction(const base::Context& ctx,
                                const std::vector<tool::Definition>& tool_defs) {
  message::MessageList pre = PreCompactionCopy();
  auto res = compactor_->EmergencyCompact(
      ctx, CompactInput{.messages = SharedMessages(),
                        .system = system_,
                        .tools = tool_defs,
                        .thinking_effort = thinking_effort_,
                        .turn = turn_counter_,
                        .summary_window_override = pending_summary_window_.load()});
  if (!res) return;
  // The hook runs after the compactor here, once it is known that something was compacted, but
  // still before the new list is installed.
  if (res->compacted) {
    RunHook(ctx, HookInput{.event_name = std::string(kHookPreCompact), .trigger = "auto"});
  }
  // The SessionStart context waits for the next user message.
  std::string session = AdoptCompactResult(ctx, std::move(pre), *res);
  if (!session.empty()) pending_session_blocks_.push_back(message::TextBlock{std::move(session)});
}

// False without an error means that nothing was compacted, be it for lack of a compactor or
// because it left the list alone. `window` replaces the stored pending window for this call.
base::Result<bool> Agent::CompactNow(const base::Context& ctx, int64_t window) {
  if (!compactor_) return false;
  message::MessageList pre = PreCompactionCopy();
  RunHook(ctx, HookInput{.event_name = std::string(kHookPreCompact), .trigger = "auto"});
  auto res = compactor_->Compact(ctx, CompactInput{.messages = SharedMessages(),
                                                   .system = system_,
                                                   .tools = ToolDefinitions(),
                                                   .thinking_effort = thinking_effort_,
                                                   .turn = turn_counter_,
                                                   .summary_window_override = window,
                                                   .force_semantic = true,
                                                   .trigger_label = "model_switch"});
  if (!res) return base::Fail(base::Wrap(res.error(), "compact context"));
  std::string session = AdoptCompactResult(ctx, std::move(pre), *res);
  if (!session.empty()) pending_session_blocks_.push_back(message::TextBlock{std::move(session)});
  return res->compacted;
}

// Acts on two separate facts: `compacted` decides whether the list is replaced, the kind
// "semantic" whether extraction, the post hooks and the session-start text follow. Other kinds
// return an empty string.
std::string Agent::AdoptCompactResult(const base::Context& ctx, message::MessageList pre,
                                      const CompactResult& res) {
  if (res.compacted) {
    last_compact_turn_ = turn_counter_;
    RecordCompactBoundary(ctx, res.messages, res.kind);
    SetMessages(res.messages);
    // The reminders sent before are gone with the old history, and the
    // extractor's cursor counted messages of a list that no longer exists.
    ResetReminderCaches();
    if (memory_extractor_) memory_extractor_->ResetCursor();
  }
  if (res.pending_token_stats) pending_compact_stats_.push_back(*res.pending_token_stats);
  if (res.kind != "semantic") return {};
  // A summary uses up the pending window; results of other kinds leave it set for a later
  // compaction.
  pending_summary_window_.store(0);
  if (!pre.empty()) LaunchMemoryExtractionOver(std::move(pre), /*forced=*/true);
  RunHook(ctx, HookInput{.event_name = std::string(kHookPostCompact), .trigger = "auto"});
  return RunHook(ctx, HookInput{.event_name = std::string(kHookSessionStart),
                                .source = "compact",
                                .trigger = "compact",
                                .model = model_})
      .additional_context;
}

base::Status Agent::ApplyClearContext(const base::Context& ctx, const std::string& text) {
  Reset();
  {
    std::unique_lock lock(msg_mu_);
    // With no head, the first message of the new session gets no parent from the old one.
    current_head_uuid_.clear();
    msg_counter_ = 0;
  }
  ResetReminderCaches();
  // Extraction starts over with the new conversation.
  if (memory_extractor_) memory_extractor_->ResetCursor();
  auto id = base::RandomHex(16);
  if (!id) return base::Fail(base::Wrap(id.error(), "clear context: new session id"));
  // The id changes before the callback and the append, so the listener hears an id already in
  // force and the message is logged under the new session.
  SetSessionID(*id);
  if (on_session_id_changed_) on_session_id_changed_(*id);
  return AppendMessageCtx(ctx, message::Message{.role = std::string(message::kRoleUser),
                                                .content = {message::TextBlock{text}}});
}

}  // namespace zedod::agent
