// The conversation in memory (working list and full history) and its mirror
// in the session log.
#include <set>
#include <utility>

#include "agent/agent.h"
#include "base/crypto.h"
#include "checkpoint/tracker.h"

namespace zedod::agent {

// Holds the messages the agent works with and keeps them in step with the session store. Readers
// copy out under a shared lock on msg_mu_, and writers take it exclusively. An append goes to the
// store first and only then moves current_head_uuid_, which the next message takes as its parent.
// A load runs in a fixed order: ReadSession fetches the messages and may set a preloaded history
// aside, the working list and head are replaced, LoadFullHistory uses up what was set aside, and
// the checkpoints are reloaded last.
std::vector<message::Message> Agent::Messages() const {
  std::shared_lock lock(msg_mu_);
  return conversation_.Working().vec();
}

message::MessageList Agent::SharedMessages() const {
  std::shared_lock lock(msg_mu_);
  return conversation_.Working();
}

std::vector<message::Message> Agent::ActiveChain() const {
  std::shared_lock lock(msg_mu_);
  return message::ResolveActiveChain(conversation_.Working());
}

std::vector<message::Message> Agent::FullHistory() const {
  std::shared_lock lock(msg_mu_);
  std::vector<message::Message> out;
  out.reserve(conversation_.HistorySize());
  conversation_.ForEachNode([&](size_t, const Conversation::Node& node) {
    // Checkpoint nodes mark compactions rather than messages, so they are left out. The parent
    // comes from the node and overwrites the one in the copied message.
    if (node.checkpoint == nullptr) {
      out.push_back(node.message);
      out.back().parent_uuid = std::string(node.parent_uuid);
    }
    return true;
  });
  return out;
}

void Agent::SetMessages(message::MessageList messages) {
  std::unique_lock lock(msg_mu_);
  conversation_.SetWorking(std::move(messages));
}

void Agent::Reset() {
  {
    std::unique_lock lock(msg_mu_);
    conversation_.Clear();
  }
  // A snapshot taken before the reset must not answer a later load; without it ReadSession goes to
  // the store.
  preloaded_.reset();
  next_session_start_source_ = "clear";
}

std::string Agent::SessionID() const { return agent_ctx_.session_id; }

void Agent::SetSessionID(std::string id) {
  // The file history follows: its backups and records go to the new session.
  if (checkpoint_tracker_) checkpoint_tracker_->SetSessionID(id);
  // Moved last, because the tracker call above still reads the id.
  agent_ctx_.session_id = std::move(id);
}

base::Status Agent::AppendMessage(message::Message m) {
  return AppendMessageCtx(base::Context::Background(), std::move(m));
}

base::Status Agent::AppendMessageCtx(const base::Context& ctx, message::Message m) {
  if (m.uuid.empty()) m.uuid = base::NewUUID();
  std::string previous_head;
  {
    // The head is copied out under a short lock, so msg_mu_ is not held while the store writes.
    std::shared_lock lock(msg_mu_);
    previous_head = current_head_uuid_;
  }
  m.parent_uuid = previous_head;
  // The log is written first: a message the log refused must not become the
  // head, or every later record would name a parent the log never got and a
  // resumed session would lose the conversation from there on.
  if (auto st = session_store_->Append(ctx, agent_ctx_.session_id, m); !st) {
    on_metric_->Counter("zedod.session.persist.error", 1, {});
    std::unique_lock lock(msg_mu_);
    // The refused message stays in memory but the head does not move. With head A, a refused B and
    // then an accepted C, C gets A as its parent, which the log does have.
    conversation_.Append(std::move(m), /*advance=*/false);
    return st;
  }
  // Read before the move below empties the message.
  const bool assistant = m.role == message::kRoleAssistant;
  {
    std::unique_lock lock(msg_mu_);
    current_head_uuid_ = m.uuid;
    conversation_.Append(std::move(m), /*advance=*/true);
  }
  if (assistant) (void)DumpRuntimeState(ctx);
  return base::Ok();
}

void Agent::RecordCompactBoundary(const base::Context& ctx,
                                  const std::vector<message::Message>& list,
                                  std::string_view kind) {
  env::HistoryNode node;
  node.uuid = base::NewUUID();
  node.compacted_messages = list;
  node.compaction_kind = std::string(kind);
  // Copied before the node is moved away: the node in memory and the record in the store must
  // carry the same uuid.
  const std::string uuid = node.uuid;
  std::string logical_parent;
  {
    std::unique_lock lock(msg_mu_);
    // Head and checkpoint are handled under one lock, so no append can slip between them and leave
    // the checkpoint with an outdated parent.
    logical_parent = current_head_uuid_;
    conversation_.AddCheckpoint(std::move(node));
  }
  // A lost checkpoint record only costs the log its shortcut; the messages
  // themselves are all there.
  (void)session_store_->Checkpoint(ctx, agent_ctx_.session_id, list, logical_parent, uuid, kind);
}

base::Result<std::vector<message::Message>> Agent::ReadSession(const base::Context& ctx,
                                                              std::string_view session_id) {
  // Dropped first, so that LoadFullHistory cannot pick up a history left by an earlier load of
  // another session.
  preloaded_history_.reset();
  if (preloaded_ && session_id == preloaded_id_) {
    // A preload serves one load only: its messages go to the caller, its history waits in
    // preloaded_history_ for LoadFullHistory, and the next load reads the store.
    std::vector<message::Message> messages = std::move(preloaded_->messages);
    preloaded_history_ = std::move(preloaded_->history);
    preloaded_history_shared_ = preloaded_->history_shared;
    preloaded_.reset();
    return messages;
  }
  preloaded_.reset();  // a load of another session, or a reload, reads the log as it is now
  return session_store_->Load(ctx, session_id);
}

void Agent::LoadFullHistory(const base::Context& ctx) {
  base::Result<std::vector<env::HistoryNode>> nodes;
  size_t shared = 0;
  if (preloaded_history_) {
    nodes = std::move(*preloaded_history_);
    shared = preloaded_history_shared_;
    preloaded_history_.reset();
  } else {
    nodes = session_store_->LoadFull(ctx, agent_ctx_.session_id);
  }
  // A failed read is not passed on: the working list is already in place, and the history stays as
  // it was.
  if (!nodes || (nodes->empty() && shared == 0)) return;
  std::unique_lock lock(msg_mu_);
  conversation_.SetHistory(std::move(*nodes), shared);
}

base::Status Agent::LoadSession(const base::Context& ctx, bool replace) {
  auto start = clock_->SteadyNow();
  auto loaded = ReadSession(ctx, agent_ctx_.session_id);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
  on_metric_->Histogram("zedod.session.context.load.latency_ms",
                        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                clock_->SteadyNow() - start)
                                                .count()),
                        {});
  // Without replace, an empty log leaves the current conversation alone; with replace, it goes on
  // and clears it.
  if (loaded->empty() && !replace) {
    preloaded_history_.reset();
    return base::Ok();
  }
  msg_counter_ = static_cast<int64_t>(loaded->size());
  SetIdCounterAtLeast(msg_counter_);
  {
    std::unique_lock lock(msg_mu_);
    // The head is read before the list is moved out below, and only when there is a last message
    // to read.
    if (!loaded->empty()) current_head_uuid_ = loaded->back().uuid;
    if (replace) conversation_.Clear();
    conversation_.SetWorking(std::move(*loaded));
  }
  LoadFullHistory(ctx);
  ReloadCheckpoints();
  return base::Ok();
}

base::Status Agent::RestoreSession(std::string_view session_id) {
  base::Context ctx = base::Context::Background();
  auto loaded = ReadSession(ctx, session_id);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
  // Up to here the conversation, head and session id are unchanged, so a restore that fails or
  // finds nothing leaves the agent in its current session.
  if (loaded->empty()) return base::Fail(base::Errorf("session {} is empty", session_id));
  {
    std::unique_lock lock(msg_mu_);
    current_head_uuid_ = loaded->back().uuid;
    msg_counter_ = static_cast<int64_t>(loaded->size());
    conversation_.Clear();
    conversation_.SetWorking(std::move(*loaded));
  }
  SetIdCounterAtLeast(msg_counter_);
  // Has to precede LoadFullHistory, which reads the store under this id when no preloaded history
  // is waiting.
  agent_ctx_.session_id = std::string(session_id);
  reverted_ = false;
  LoadFullHistory(ctx);
  ReloadCheckpoints();
  return base::Ok();
}

base::Status Agent::RestoreSession(std::string_view session_id, Config::PreloadedSession loaded) {
  // Parks the data under its id and takes the normal path; ReadSession sees the matching id and
  // uses it instead of the store.
  preloaded_ = std::move(loaded);
  preloaded_id_ = std::string(session_id);
  return RestoreSession(session_id);
}

base::Status Agent::AnswerUnansweredToolCalls(const base::Context& ctx) {
  std::vector<message::ContentBlock> results;
  {
    std::shared_lock lock(msg_mu_);
    const message::MessageList& messages = conversation_.Working();
    // Only the last message matters: results follow the assistant message that made the calls, so
    // if that message is last, none of its calls has been answered. Two tool calls in it give one
    // user message with two results.
    if (messages.empty() || messages.back().role != message::kRoleAssistant) return base::Ok();
    for (const auto& b : messages.back().content) {
      if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
        results.push_back(
            message::ToolResultBlock{tu->id, std::string(kUnansweredToolCallText), true});
      }
    }
  }
  if (results.empty()) return base::Ok();
  message::Message m{.role = std::string(message::kRoleUser), .content = std::move(results)};
  // The shared lock ended with the block above; AppendMessageCtx locks msg_mu_ itself and would
  // deadlock if it were still held.
  return AppendMessageCtx(ctx, std::move(m));
}

}  // namespace zedod::agent
