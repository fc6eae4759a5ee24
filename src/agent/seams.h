// The places where later features plug into a turn: hooks, reminders,
// context compaction and memory extraction.
//
// The agent calls a HookRunner at the fixed points of a turn (session start,
// setup, prompt submit, the tool gate and tool results, stop, stop failure,
// session end, compaction) and a ReminderCollector at the four reminder
// points. Hosts that have no hooks or reminders leave them unset; the agent
// then uses the no-op forms below, which change nothing. A Compactor and a
// MemoryExtractor are optional: without one the agent neither compacts nor
// extracts. The reminder collector, compactor and extractor are called on the
// turn's thread; the hook runner also from the threads of tool calls that run
// in parallel, so it must be thread-safe.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "message/message.h"
#include "message/message_list.h"
#include "permission/types.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace zedod::agent {

// Hook event names fired by the turn.
inline constexpr std::string_view kHookSessionStart = "SessionStart";
inline constexpr std::string_view kHookSetup = "Setup";
inline constexpr std::string_view kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kHookStop = "Stop";
inline constexpr std::string_view kHookStopFailure = "StopFailure";
inline constexpr std::string_view kHookSessionEnd = "SessionEnd";
inline constexpr std::string_view kHookPreToolUse = "PreToolUse";
inline constexpr std::string_view kHookPostToolUse = "PostToolUse";
inline constexpr std::string_view kHookPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kHookPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kHookPermissionDenied = "PermissionDenied";
inline constexpr std::string_view kHookPostToolBatch = "PostToolBatch";
inline constexpr std::string_view kHookPreCompact = "PreCompact";
inline constexpr std::string_view kHookUserPromptExpansion = "UserPromptExpansion";
inline constexpr std::string_view kHookPostCompact = "PostCompact";
inline constexpr std::string_view kHookInstructionsLoaded = "InstructionsLoaded";

// One call of a tool batch as the PostToolBatch hook sees it.
struct HookToolCall {
  std::string tool_name;
  std::string tool_input;  // raw JSON
  std::string tool_use_id;
  std::string tool_response;  // raw JSON
};

// What a hook is told. Fields that do not apply to an event stay empty.
struct HookInput {
  std::string event_name;
  std::string source;
  std::string trigger;
  std::string model;
  std::string prompt;
  std::string reason;
  std::string error;
  std::string last_assistant_message;
  bool stop_hook_active = false;
  // Tool events.
  std::string tool_name;
  std::string tool_input;  // raw JSON as the model wrote it (or as rewritten)
  std::string tool_use_id;
  std::string tool_response;  // raw JSON
  std::vector<permission::PermissionUpdate> permission_suggestions;
  std::vector<HookToolCall> tool_calls;
  // UserPromptExpansion.
  std::string expansion_type;
  std::string command_name;
  std::string command_source;
  // InstructionsLoaded.
  std::string file_path;
  std::string memory_type;
  std::string load_reason;
};

// A hook's say on a tool call (PreToolUse, PermissionRequest).
struct HookPermissionVerdict {
  std::string behavior;  // "allow", "ask", "deny"; anything else says nothing
  std::string reason;
  bool interrupt = false;
  std::string updated_input;  // raw JSON; empty: unchanged
  std::vector<permission::PermissionUpdate> updated_permissions;
  std::string source;  // "user", "plugin", ...
};

// The merged answer of every hook that ran for one event.
struct HookOutcome {
  std::string decision;            // "block" stops what the event guards; else ""
  std::string reason;              // the first reason of a blocking hook
  std::string additional_context;  // formatted context for the model; "" for none
  std::string session_title;       // a title for the session; "" for none
  std::optional<HookPermissionVerdict> permission;
  std::string updated_tool_output;      // raw JSON; "" when no hook rewrote it
  std::string updated_mcp_tool_output;  // raw JSON
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Hook failures never fail the turn: a runner reports them itself and
  // answers with what it has.
  virtual HookOutcome Run(const base::Context& ctx, const HookInput& input) = 0;
  // Whether a hook may run for `event`. When not, a caller may leave the
  // event's large fields (a tool's input, perhaps tens of megabytes) out of
  // the input it still hands to Run.
  virtual bool Listens(std::string_view event) const {
    (void)event;
    return true;
  }
};

// Runs no hooks: every outcome is empty.
class NopHookRunner final : public HookRunner {
 public:
  HookOutcome Run(const base::Context&, const HookInput&) override { return {}; }
  bool Listens(std::string_view) const override { return false; }
};

// Reminder points of a turn.
inline constexpr int kReminderSessionStart = 0;
inline constexpr int kReminderBeforePrompt = 1;
inline constexpr int kReminderAfterPrompt = 2;
inline constexpr int kReminderAfterTools = 3;

class ReminderCollector {
 public:
  virtual ~ReminderCollector() = default;
  // The reminder blocks for `point`; an error fails the turn.
  virtual base::Result<std::vector<message::ContentBlock>> Collect(const base::Context& ctx,
                                                                   int point) = 0;
};

// Collects nothing.
class NopReminderCollector final : public ReminderCollector {
 public:
  base::Result<std::vector<message::ContentBlock>> Collect(const base::Context&, int) override {
    return std::vector<message::ContentBlock>{};
  }
};

// --- Compaction ---

struct PendingCompactTokenStats {
  int64_t original_tokens = 0;
  std::string kind;
  std::string trigger;
  // Called once with the next model call's input plus cache tokens.
  std::function<void(int64_t)> resolve;
};

struct CompactInput {
  // A share of the conversation: handing it over copies nothing.
  message::MessageList messages;
  std::vector<provider::SystemBlock> system;
  std::vector<tool::Definition> tools;
  provider::ThinkingEffort thinking_effort;
  int64_t turn = 0;
  int64_t summary_window_override = 0;
  bool force_semantic = false;
  std::string trigger_label;
};

struct CompactResult {
  message::MessageList messages;  // the new working list (the input's own when unchanged)
  bool compacted = false;
  std::string kind;  // "semantic" is treated specially
  std::optional<PendingCompactTokenStats> pending_token_stats;
};

// What a summary is written from.
struct SummaryRequest {
  std::vector<message::Message> messages;
  std::vector<provider::SystemBlock> system;
  std::vector<tool::Definition> tools;
  provider::ThinkingEffort thinking_effort;
};

struct Summary {
  std::string text;
  int64_t output_tokens = 0;  // 0 when the model reported none
};

// Writes the summary a compaction replaces a history with. Implemented by the
// agent's model-backed summarizer; called on the compacting turn's thread.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual base::Result<Summary> Summarize(const base::Context& ctx,
                                          const SummaryRequest& request) = 0;
};

// Keeps a conversation inside the model's window. Implemented by the
// summarising compactor; a null compactor turns compaction and the window
// check off.
class Compactor {
 public:
  virtual ~Compactor() = default;
  virtual base::Result<CompactResult> Compact(const base::Context& ctx,
                                              const CompactInput& input) = 0;
  // The usable window in tokens; 0 when unknown (the window check is off).
  virtual int64_t EffectiveWindow() const = 0;
  virtual base::Result<CompactResult> EmergencyCompact(const base::Context& ctx,
                                                       const CompactInput& input) = 0;
  virtual int64_t EstimateTokens(const std::vector<message::Message>& messages) const = 0;
  virtual int64_t SemanticTrigger() const = 0;
  virtual void SetModelLimits(int64_t context_window, int64_t max_output_tokens) = 0;
};

// --- Memory extraction ---

struct ExtractorSnapshot {
  int64_t last_msg_index = 0;
  int64_t call_count = 0;
  bool extracted = false;
};

// Extracts memories from a conversation after a turn. Implemented by the
// memory extractor; a null extractor turns extraction off.
class MemoryExtractor {
 public:
  virtual ~MemoryExtractor() = default;
  // Extracts from the messages after its cursor; returns at once when an
  // extraction already runs. The list is shared with the conversation, not
  // copied.
  virtual base::Status Run(const base::Context& ctx, const message::MessageList& messages,
                           bool forced) = 0;
  // Waits while an extraction runs, or until the context ends (its error).
  virtual base::Status Drain(const base::Context& ctx) = 0;
  virtual void ResetCursor() = 0;
  virtual ExtractorSnapshot Snapshot() const = 0;
  virtual void RestoreFromSnapshot(const ExtractorSnapshot& snapshot) = 0;
};

}  // namespace zedod::agent
