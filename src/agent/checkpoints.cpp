// File-history checkpoints in the agent: the tracker and the file content
// store built at construction, the snapshot before each prompt, the reload
// after a session load, and the rewind of the conversation, the files or both.
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "agent/file_changes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/shown_path.h"
#include "checkpoint/tracker.h"
#include "tool/coretool/file_time.h"

namespace zedod::agent {

namespace {

std::optional<PlanState> PlanFromSnapshot(const std::optional<checkpoint::PlanModeState>& p) {
  if (!p) return std::nullopt;
  return PlanState{.active = p->active,
                   .last_plan_file = p->last_plan_file,
                   .plans_dir = p->plans_dir,
                   .pending_enter_reminder = p->pending_enter_reminder,
                   .pending_exit_reminder = p->pending_exit_reminder,
                   .tool_result_count = p->tool_result_count};
}

// The file_path of every Write and Edit call of `messages` that did not fail,
// in the order of the calls' ids; a call id met twice counts once, with the
// last of its paths. Only views are kept while looking: a long session holds
// thousands of these calls.
std::vector<std::string> WrittenPaths(const std::vector<const message::Message*>& messages) {
  std::vector<std::pair<std::string_view, const message::ToolUseBlock*>> calls;
  std::vector<std::string_view> failed;
  for (const message::Message* m : messages) {
    for (const auto& b : m->content) {
      if (const auto* use = std::get_if<message::ToolUseBlock>(&b)) {
        if (use->name == "Write" || use->name == "Edit") calls.emplace_back(use->id, use);
      } else if (const auto* result = std::get_if<message::ToolResultBlock>(&b)) {
        if (result->is_error) failed.push_back(result->tool_use_id);
      }
    }
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(failed.begin(), failed.end());
  std::vector<std::string> out;
  for (std::size_t end = calls.size(); end > 0;) {
    // The calls of one id are [begin, end); the last with a path counts.
    std::size_t begin = end - 1;
    while (begin > 0 && calls[begin - 1].first == calls[end - 1].first) --begin;
    const std::string_view id = calls[begin].first;
    if (!std::binary_search(failed.begin(), failed.end(), id)) {
      for (std::size_t k = end; k > begin; --k) {
        std::optional<std::string> path =
            base::json::StringField(calls[k - 1].second->input.text, "file_path");
        if (path && !path->empty()) {
          out.push_back(base::PathFromShown(*path));  // the file the tool wrote
          break;
        }
      }
    }
    end = begin;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

void Agent::BuildFileHistory(Config& config) {
  if (!file_system_) return;
  if (config.checkpoint_store) {
    checkpoint_tracker_ =
        std::make_shared<checkpoint::Tracker>(file_system_, std::move(config.checkpoint_store),
                                              session_store_, agent_ctx_.session_id, clock_);
    checkpoint_tracker_->SetMetricSink(on_metric_);
  }
  std::vector<std::string> exclude;
  if (!config.global_memory_dir.empty()) exclude.push_back(config.global_memory_dir);
  if (!config.project_memory_dir.empty()) exclude.push_back(config.project_memory_dir);
  file_content_store_ = std::make_shared<FileContentStore>(file_system_, std::move(exclude));
}

void Agent::SnapshotBeforePrompt(message::Message& user, std::string_view user_prompt) {
  if (!checkpoint_tracker_) return;
  user.uuid = base::NewUUID();
  std::optional<checkpoint::PlanModeState> plan;
  if (std::optional<PlanState> p = PlanStateSnapshot()) {
    plan = checkpoint::PlanModeState{.active = p->active,
                                     .last_plan_file = p->last_plan_file,
                                     .plans_dir = p->plans_dir,
                                     .pending_enter_reminder = p->pending_enter_reminder,
                                     .pending_exit_reminder = p->pending_exit_reminder,
                                     .tool_result_count = p->tool_result_count};
  }
  // A failed snapshot costs the rewind of this prompt, never the prompt.
  (void)checkpoint_tracker_->TakeSnapshotWithPlanMode(user.uuid, user_prompt, plan);
}

void Agent::ReloadCheckpoints() {
  if (!checkpoint_tracker_) return;
  checkpoint_tracker_->SetSessionID(agent_ctx_.session_id);
  // A log that cannot be read leaves the tracker as it was.
  if (!checkpoint_tracker_->LoadFromStore()) return;
  std::vector<std::string> paths;
  {
    std::shared_lock lock(msg_mu_);
    std::vector<const message::Message*> seen;
    if (conversation_.HistoryEmpty()) {
      for (const auto& m : conversation_.Working()) seen.push_back(&m);
    } else {
      seen.reserve(conversation_.HistorySize());
      conversation_.ForEachNode([&](size_t, const Conversation::Node& node) {
        if (node.checkpoint == nullptr) seen.push_back(&node.message);
        return true;
      });
    }
    paths = WrittenPaths(seen);
  }
  checkpoint_tracker_->AdoptWrittenPaths(paths);
}

std::vector<checkpoint::Snapshot> Agent::Checkpoints() const {
  if (!checkpoint_tracker_) return {};
  std::set<std::string, std::less<>> ids;
  {
    std::shared_lock lock(msg_mu_);
    if (!conversation_.HistoryEmpty()) {
      conversation_.ForEachNode([&](size_t, const Conversation::Node& node) {
        ids.insert(node.message.uuid);
        return true;
      });
    } else {
      for (const auto& m : conversation_.Working()) ids.insert(m.uuid);
    }
  }
  std::vector<checkpoint::Snapshot> out;
  for (auto& s : checkpoint_tracker_->Snapshots()) {
    if (ids.contains(s.message_id)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<message::Message> Agent::RebuildMessagesForRevert(size_t n) const {
  // The last compaction before the cut gives the start; the messages after
  // it follow, each under its parent in the history.
  const env::HistoryNode* last_checkpoint = nullptr;
  size_t from = 0;
  conversation_.ForEachNode([&](size_t i, const Conversation::Node& node) {
    if (i >= n) return false;
    if (node.checkpoint != nullptr) {
      last_checkpoint = node.checkpoint;
      from = i + 1;
    }
    return true;
  });
  std::vector<message::Message> out;
  if (last_checkpoint != nullptr) out = *last_checkpoint->compacted_messages;
  conversation_.ForEachNode([&](size_t i, const Conversation::Node& node) {
    if (i >= n) return false;
    if (i >= from && node.checkpoint == nullptr) {
      out.push_back(node.message);
      out.back().parent_uuid = std::string(node.parent_uuid);
    }
    return true;
  });
  return out;
}

void Agent::AfterConversationRevert(size_t kept,
                                    const std::optional<std::optional<PlanState>>& plan) {
  msg_counter_ = static_cast<int64_t>(kept);
  reverted_ = true;
  // The extractor's cursor must not point past the shortened list, or
  // nothing would be extracted until the list grew back beyond it.
  if (memory_extractor_) {
    ExtractorSnapshot cursor = memory_extractor_->Snapshot();
    if (cursor.last_msg_index > static_cast<int64_t>(kept)) {
      cursor.last_msg_index = static_cast<int64_t>(kept);
      memory_extractor_->RestoreFromSnapshot(cursor);
    }
  }
  if (plan) RestorePlanState(*plan);
}

base::Result<Agent::RevertPoint> Agent::FindRevertPoint(std::string_view message_id) const {
  std::shared_lock lock(msg_mu_);
  RevertPoint point;
  std::string_view previous;
  conversation_.ForEachNode([&](size_t i, const Conversation::Node& node) {
    if (node.message.uuid == message_id) {
      point.node = i;
      // The node before the prompt, a compaction's own node included, so
      // the next message hangs where the prompt hung and a reload sees the
      // compacted conversation before it.
      point.head = std::string(previous);
      return false;
    }
    previous = node.message.uuid;
    return true;
  });
  if (point.node) return point;
  const message::MessageList& working = conversation_.Working();
  for (size_t i = 0; i < working.size(); ++i) {
    if (working[i].uuid == message_id) {
      point.kept = i;
      point.head = working[i].parent_uuid;
      return point;
    }
  }
  return base::Fail(base::Errorf("message {} not found in conversation history", message_id));
}

base::Result<std::string> Agent::RevertHead(std::string_view message_id) const {
  auto point = FindRevertPoint(message_id);
  if (!point) return base::Fail(point.error());
  return std::move(point->head);
}

base::Status Agent::RevertConversation(std::string_view message_id) {
  auto point = FindRevertPoint(message_id);
  if (!point) return base::Fail(point.error());
  std::optional<std::optional<PlanState>> plan;
  if (checkpoint_tracker_) {
    for (const auto& s : checkpoint_tracker_->Snapshots()) {
      if (s.message_id == message_id) {
        plan = PlanFromSnapshot(s.plan_mode);
        break;
      }
    }
  }
  size_t kept = 0;
  {
    std::unique_lock lock(msg_mu_);
    std::vector<message::Message> list;
    if (point->node) {
      list = RebuildMessagesForRevert(*point->node);
      conversation_.TruncateHistory(*point->node);
    } else {
      // The full history is not touched when the prompt is only in the
      // working list.
      list = conversation_.Working().vec();
      list.resize(point->kept);
    }
    kept = list.size();
    conversation_.SetWorking(std::move(list));
    current_head_uuid_ = std::move(point->head);
  }
  AfterConversationRevert(kept, plan);
  return base::Ok();
}

base::Status Agent::RevertCode(const checkpoint::Snapshot& snapshot) {
  if (!checkpoint_tracker_) return base::Fail(base::Error("checkpoint tracker not configured"));
  // Files the restore left out are named in its error; the ones it did
  // restore still need the guard refreshed.
  base::Status restored = checkpoint_tracker_->RestoreToSnapshot(snapshot);
  if (file_time_tracker_) {
    for (const auto& path : checkpoint_tracker_->TrackedPaths()) {
      auto bytes = file_system_->ReadFileBytes(path);
      if (!bytes) {
        file_time_tracker_->Forget(path);
      } else {
        file_time_tracker_->RecordReadContent(path, *bytes);
      }
    }
  }
  return restored;
}

base::Status Agent::Revert(const checkpoint::Snapshot& snapshot) {
  if (auto st = RevertConversation(snapshot.message_id); !st) return st;
  base::Status code = RevertCode(snapshot);
  if (file_content_store_) file_content_store_->SyncToDisk();
  return code;
}

checkpoint::Tracker* Agent::CheckpointTracker() const { return checkpoint_tracker_.get(); }

std::string Agent::HeadUUID() const {
  std::shared_lock lock(msg_mu_);
  return current_head_uuid_;
}

}  // namespace zedod::agent
