// Paused turns: the calls that wait for the user, the answers the host
// records for them, and the results of calls that already finished in the
// paused batch, replayed when the batch runs again.
#include "agent/agent.h"

namespace zedod::agent {

// Keeps the state of a paused turn in two groups, each behind its own mutex. interrupt_mu_ guards
// the waiting calls and the last interrupt; resolution_mu_ guards the host's answers and the
// finished results, both keyed by tool call id. The Resolve methods funnel into RecordResolution,
// and ApprovalDecision reads an answer back through ResolutionPayload. Either map is created by
// its first write, and clearing one leaves the other in place.
void Agent::ResolvePendingPermission(std::string_view tool_call_id, bool approved) {
  if (tool_call_id.empty()) return;
  RecordResolution(tool_call_id, std::string(tool::kInterruptApproval),
                   approved ? R"({"approved":true})" : R"({"approved":false})");
}

void Agent::ResolvePendingQuestion(std::string_view tool_call_id, std::string answer_json) {
  if (tool_call_id.empty()) return;
  RecordResolution(tool_call_id, std::string(tool::kInterruptQuestion), std::move(answer_json));
}

void Agent::ResolveToolInteraction(std::string_view tool_call_id, tool::InterruptKind kind,
                                   std::string payload_json) {
  if (tool_call_id.empty()) return;
  RecordResolution(tool_call_id, std::move(kind), std::move(payload_json));
}

std::vector<permission::InterruptInfo> Agent::PendingInterrupts() const {
  std::lock_guard lock(interrupt_mu_);
  if (pending_interrupts_) return *pending_interrupts_;
  // The stored list wins over the single interrupt, so one set through SetLastInterrupt alone
  // shows up here only while no list is stored.
  if (last_interrupt_) return {*last_interrupt_};
  return {};
}

std::optional<permission::InterruptInfo> Agent::LastInterrupt() const {
  std::lock_guard lock(interrupt_mu_);
  return last_interrupt_;
}

void Agent::StorePendingInterrupts(const std::vector<permission::InterruptInfo>& list) {
  std::lock_guard lock(interrupt_mu_);
  // An empty list clears both fields together, so LastInterrupt cannot go on reporting a call that
  // no longer waits.
  if (list.empty()) {
    pending_interrupts_.reset();
    last_interrupt_.reset();
    return;
  }
  pending_interrupts_ = list;
  last_interrupt_ = list.front();
}

void Agent::SetLastInterrupt(std::optional<permission::InterruptInfo> info) {
  std::lock_guard lock(interrupt_mu_);
  last_interrupt_ = std::move(info);
}

// A second answer for the same id replaces the first, kind included. The lock ends before the
// runtime state is dumped, and the answer stays in memory whether or not that dump succeeds.
void Agent::RecordResolution(std::string_view tool_call_id, std::string kind, std::string payload) {
  {
    std::lock_guard lock(resolution_mu_);
    if (!pending_resolutions_) pending_resolutions_.emplace();
    (*pending_resolutions_)[std::string(tool_call_id)] =
        ResolutionEnvelope{std::move(kind), std::move(payload)};
  }
  (void)DumpRuntimeState(base::Context::Background());
}

std::optional<std::string> Agent::ResolutionPayload(std::string_view tool_call_id,
                                                    std::string_view kind) const {
  std::lock_guard lock(resolution_mu_);
  if (!pending_resolutions_) return std::nullopt;
  auto it = pending_resolutions_->find(std::string(tool_call_id));
  // An answer of another kind counts as no answer, so a question's reply is not read as an
  // approval.
  if (it == pending_resolutions_->end() || it->second.kind != kind) return std::nullopt;
  return it->second.payload;
}

std::optional<bool> Agent::ApprovalDecision(std::string_view tool_call_id) const {
  auto payload = ResolutionPayload(tool_call_id, tool::kInterruptApproval);
  if (!payload) return std::nullopt;
  auto parsed = base::json::Parse(*payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* approved = base::json::Field(*parsed, "approved");
  // An object without a decision is a denial: {} and {"approved":null} give false, while
  // {"approved":"yes"} gives no decision at all.
  if (approved == nullptr || approved->is_null()) return false;
  if (!approved->is_boolean()) return std::nullopt;
  return approved->get<bool>();
}

void Agent::ClearResolutions() {
  std::lock_guard lock(resolution_mu_);
  pending_resolutions_.reset();
}

void Agent::ClearToolResults() {
  std::lock_guard lock(resolution_mu_);
  pending_tool_results_.reset();
}

void Agent::CacheToolResult(const std::string& tool_call_id,
                            const std::vector<message::ContentBlock>& blocks) {
  // Empty results are not stored, which matches the lookup below treating an empty entry as a
  // miss.
  if (tool_call_id.empty() || blocks.empty()) return;
  std::lock_guard lock(resolution_mu_);
  if (!pending_tool_results_) pending_tool_results_.emplace();
  (*pending_tool_results_)[tool_call_id] = blocks;
}

std::optional<std::vector<message::ContentBlock>> Agent::CachedToolResult(
    const std::string& tool_call_id) const {
  std::lock_guard lock(resolution_mu_);
  if (!pending_tool_results_) return std::nullopt;
  auto it = pending_tool_results_->find(tool_call_id);
  if (it == pending_tool_results_->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace zedod::agent
