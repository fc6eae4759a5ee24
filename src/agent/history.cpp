// The conversation in memory (working list and full history) and its mirror
// in the session log.
#include <set>
#include <utility>

#include "agent/agent.h"
#include "base/crypto.h"
#include "checkpoint/tracker.h"

namespace zedod::agent {

std::vector<message::Message> Agent::Messages() const {
  std::shared_lock lock(msg_mu_);
  return messages_.vec();
}

message::MessageList Agent::SharedMessages() const {
  std::shared_lock lock(msg_mu_);
  return messages_;
}

std::vector<message::Message> Agent::ActiveChain() const {
  std::shared_lock lock(msg_mu_);
  return message::ResolveActiveChain(messages_);
}

std::vector<message::Message> Agent::FullHistory() const {
  std::shared_lock lock(msg_mu_);
  std::vector<message::Message> out;
  for (const auto& node : full_history_) {
    if (!node.IsCheckpoint()) out.push_back(static_cast<const message::Message&>(node));
  }
  return out;
}

void Agent::SetMessages(std::vector<message::Message> messages) {
  std::unique_lock lock(msg_mu_);
  messages_ = std::move(messages);
}

void Agent::Reset() {
  {
    std::unique_lock lock(msg_mu_);
    messages_.clear();
    full_history_.clear();
    full_history_head_.clear();
  }
  preloaded_.reset();
  next_session_start_source_ = "clear";
}

std::string Agent::SessionID() const { return agent_ctx_.session_id; }

void Agent::SetSessionID(std::string id) {
  // The file history follows: its backups and records go to the new session.
  if (checkpoint_tracker_) checkpoint_tracker_->SetSessionID(id);
  agent_ctx_.session_id = std::move(id);
}

base::Status Agent::AppendMessage(message::Message m) {
  return AppendMessageCtx(base::Context::Background(), std::move(m));
}

base::Status Agent::AppendMessageCtx(const base::Context& ctx, message::Message m) {
  if (m.uuid.empty()) m.uuid = base::NewUUID();
  std::string previous_head;
  {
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
    messages_.push_back(m);
    aio::HistoryNode node;
    static_cast<message::Message&>(node) = std::move(m);
    node.parent_uuid = full_history_head_;
    full_history_.push_back(std::move(node));
    return st;
  }
  const bool assistant = m.role == message::kRoleAssistant;
  {
    std::unique_lock lock(msg_mu_);
    current_head_uuid_ = m.uuid;
    messages_.push_back(m);
    aio::HistoryNode node;
    static_cast<message::Message&>(node) = std::move(m);
    node.parent_uuid = full_history_head_;
    full_history_head_ = node.uuid;
    full_history_.push_back(std::move(node));
  }
  if (assistant) (void)DumpRuntimeState(ctx);
  return base::Ok();
}

void Agent::RecordCompactBoundary(const base::Context& ctx,
                                  const std::vector<message::Message>& list,
                                  std::string_view kind) {
  aio::HistoryNode node;
  node.uuid = base::NewUUID();
  node.compacted_messages = list;
  node.compaction_kind = std::string(kind);
  std::string logical_parent;
  {
    std::unique_lock lock(msg_mu_);
    node.parent_uuid = full_history_head_;
    full_history_head_ = node.uuid;
    logical_parent = current_head_uuid_;
    full_history_.push_back(node);
  }
  // A lost checkpoint record only costs the log its shortcut; the messages
  // themselves are all there.
  (void)session_store_->Checkpoint(ctx, agent_ctx_.session_id, list, logical_parent, node.uuid,
                                   kind);
}

base::Result<std::vector<message::Message>> Agent::ReadSession(const base::Context& ctx,
                                                              std::string_view session_id) {
  preloaded_history_.reset();
  if (preloaded_ && session_id == preloaded_id_) {
    std::vector<message::Message> messages = std::move(preloaded_->messages);
    preloaded_history_ = std::move(preloaded_->history);
    preloaded_.reset();
    return messages;
  }
  preloaded_.reset();  // a load of another session, or a reload, reads the log as it is now
  return session_store_->Load(ctx, session_id);
}

void Agent::LoadFullHistory(const base::Context& ctx) {
  base::Result<std::vector<aio::HistoryNode>> nodes;
  if (preloaded_history_) {
    nodes = std::move(*preloaded_history_);
    preloaded_history_.reset();
  } else {
    nodes = session_store_->LoadFull(ctx, agent_ctx_.session_id);
  }
  if (!nodes || nodes->empty()) return;
  std::unique_lock lock(msg_mu_);
  full_history_head_ = nodes->back().uuid;
  full_history_ = std::move(*nodes);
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
  if (loaded->empty() && !replace) {
    preloaded_history_.reset();
    return base::Ok();
  }
  msg_counter_ = static_cast<int64_t>(loaded->size());
  SetIdCounterAtLeast(msg_counter_);
  {
    std::unique_lock lock(msg_mu_);
    if (!loaded->empty()) current_head_uuid_ = loaded->back().uuid;
    messages_ = std::move(*loaded);
    if (replace) {
      full_history_.clear();
      full_history_head_.clear();
    }
  }
  LoadFullHistory(ctx);
  ReloadCheckpoints();
  return base::Ok();
}

base::Status Agent::RestoreSession(std::string_view session_id) {
  base::Context ctx = base::Context::Background();
  auto loaded = ReadSession(ctx, session_id);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
  if (loaded->empty()) return base::Fail(base::Errorf("session {} is empty", session_id));
  {
    std::unique_lock lock(msg_mu_);
    current_head_uuid_ = loaded->back().uuid;
    msg_counter_ = static_cast<int64_t>(loaded->size());
    messages_ = std::move(*loaded);
    full_history_.clear();
    full_history_head_.clear();
  }
  SetIdCounterAtLeast(msg_counter_);
  agent_ctx_.session_id = std::string(session_id);
  reverted_ = false;
  LoadFullHistory(ctx);
  ReloadCheckpoints();
  return base::Ok();
}

base::Status Agent::AnswerUnansweredToolCalls(const base::Context& ctx) {
  std::vector<message::ContentBlock> results;
  {
    std::shared_lock lock(msg_mu_);
    if (messages_.empty() || messages_.back().role != message::kRoleAssistant) return base::Ok();
    for (const auto& b : messages_.back().content) {
      if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
        results.push_back(
            message::ToolResultBlock{tu->id, std::string(kUnansweredToolCallText), true});
      }
    }
  }
  if (results.empty()) return base::Ok();
  message::Message m{.role = std::string(message::kRoleUser), .content = std::move(results)};
  return AppendMessageCtx(ctx, std::move(m));
}

}  // namespace zedod::agent
