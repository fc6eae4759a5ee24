// Agent: the conversation engine. A front end builds one with New from a
// Config and drives it turn by turn with Run (a new prompt) and Resume (a
// session that stopped part-way); everything the agent does reaches the host
// as events through Config::emit.
//
// THREAD-SAFETY: Run and Resume run on the caller's thread (one turn at a
// time) and call the event callback there, synchronously; tool calls of one
// reply may run on threads of their own and emit from there, so the callback
// must accept calls from several threads at once. While a turn runs, other
// threads may call Cancel, IsRunning, Messages, ActiveChain, FullHistory,
// SessionID, the Resolve... operations, PendingInterrupts, LastInterrupt,
// DrainMemoryExtractor, LastTurnEnd, the plan-mode operations (one lock keeps
// the host's switch, the turn's plan reminder and the run-state writer apart)
// and the hook runner's scope and disabled-set operations. The tool registry, the model settings
// and the system blocks carry no lock: the host changes them only between turns.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/conversation.h"
#include "agent/hooks.h"
#include "agent/input_queue.h"
#include "agent/interjection.h"
#include "agent/memory_extraction.h"
#include "agent/plan.h"
#include "agent/reminder.h"
#include "agent/reminder_memory.h"
#include "agent/result_budget.h"
#include "agent/seams.h"
#include "agent/task_notification.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/snapshot.h"
#include "env/env.h"
#include "event/event.h"
#include "message/message.h"
#include "permission/permission.h"
#include "platform/trace/trace.h"
#include "provider/metrics.h"
#include "provider/provider.h"
#include "provider/router.h"
#include "tool/tool.h"

namespace zedod::skill {
class Loader;
struct Skill;
}  // namespace zedod::skill

namespace zedod::tool::coretool {
class FileTimeTracker;
class UserQuestionHandler;
class PlanModeController;
class PlanApprovalHandler;
}  // namespace zedod::tool::coretool

namespace zedod::checkpoint {
class Store;
class Tracker;
}  // namespace zedod::checkpoint

namespace zedod::agent {

class FileContentStore;
struct SubAgentConfig;
class SubAgentRunner;
class SuggestionRunner;

// "agent: cancelled by user": a turn ended by Cancel or by its context.
extern const base::Error kErrCancelledByUser;
// "max turns reached".
extern const base::Error kErrMaxTurnsReached;
// "agent: context exceeds model window after compaction".
extern const base::Error kErrContextOverWindow;

// Payload of a context-window overflow; the error prints
// "agent: context ~<estimate> tokens exceeds <model> effective window <window>
// after compaction" and matches kErrContextOverWindow.
struct ContextOverWindowError {
  int64_t estimated_tokens = 0;
  int64_t effective_window = 0;
  std::string model;
};
base::Error NewContextOverWindowError(ContextOverWindowError info);

// "agent: session is owned by another runner".
extern const base::Error kErrSessionOwned;

// "invalid tool-use id in model reply": a reply whose tool calls do not each
// carry an id of their own. Such a call fails as a whole, is not retried
// (the error reads as an invalid request), and nothing of the reply runs or
// reaches the log.
extern const base::Error kErrInvalidToolUseID;
// Ok when every tool call of `blocks` has a non-empty id no other call of
// them shares; otherwise an error matching kErrInvalidToolUseID that names
// the id.
base::Status CheckToolUseIDs(const std::vector<message::ContentBlock>& blocks);

// Text of the result given to a tool call that never got one.
inline constexpr std::string_view kUnansweredToolCallText = "tool execution cancelled by user";
// Text of the result a side question's copy gives a tool call still running.
inline constexpr std::string_view kRunningToolCallText =
    "tool execution still running; its result is not available yet";

using ToolFilterMode = std::string;
inline constexpr std::string_view kToolFilterAllow = "allow";
inline constexpr std::string_view kToolFilterDisallow = "disallow";

struct ToolFilter {
  ToolFilterMode mode;  // "allow" or "disallow"; anything else filters nothing
  std::vector<std::string> tools;
};

// Builds the system blocks for a vendor ("anthropic", "openai", ...).
using SystemBuilder = std::function<std::vector<provider::SystemBlock>(std::string_view vendor)>;

// Waits `delay` unless the context ends first (then returns its error).
using Sleeper = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;

// Records of tool execution, private to the agent package.
struct ToolCall;
struct ToolDecision;
struct GateOutcome;

// The agent's event callback and its session id.
struct AgentContext {
  event::EventSink emit;
  std::string session_id;
};

// Everything a host gives New; every field is optional.
struct Config {
  std::shared_ptr<provider::Router> llm_router;
  std::shared_ptr<env::Environment> environment;
  std::shared_ptr<env::SessionStore> session_store;  // null: nothing is stored
  std::shared_ptr<skill::Loader> skill_loader;       // the Skill tool
  std::shared_ptr<env::TaskStore> task_store;        // the task tools, background Bash
  std::shared_ptr<env::BackgroundLauncher> background_launcher;
  std::shared_ptr<env::WebSearcher> web_searcher;  // null: WebSearch has no backend
  event::EventSink emit;
  // The AskUserQuestion tool asks through it; null: no such tool.
  std::shared_ptr<tool::coretool::UserQuestionHandler> user_question_handler;
  std::string cwd;                                 // the working folder of Glob and Grep
  std::vector<std::shared_ptr<tool::Tool>> tools;  // the host's own tools
  ToolFilter tool_filter;
  // The three cron tools, when a manager is set.
  std::shared_ptr<env::CronTaskManager> cron_task_manager;
  env::CronExecutionMode cron_default_execution_mode;  // empty: "inline_current_session"
  std::function<bool()> cron_durable_enabled;          // asked when a task is created
  int64_t bash_max_output_length = 0;                  // Bash's output cap when above 0
  std::shared_ptr<provider::MetricSink> on_metric;
  std::string model;  // "vendor/model"; a pseudo model becomes its route
  std::vector<std::string> model_fallback_chain;
  SystemBuilder system_builder;
  int max_tokens = 0;
  int max_turns = 0;  // model calls per turn; 0 or less: no limit
  provider::ThinkingEffort thinking_effort;
  std::string session_id;
  // A host's own hook runner; null: the agent's own over the fields below.
  std::shared_ptr<HookRunner> hooks;
  // The agent's own hook runner: the settings hooks, the executor that runs a
  // handler (null: no hook ever runs), the gate for project hooks (null:
  // every folder is trusted), the bridge that writes a transcript for hooks,
  // and the values hooks are told.
  std::optional<hook::Settings> hook_settings;
  std::shared_ptr<hook::Executor> hook_executor;
  std::shared_ptr<hook::TrustGate> hook_trust;
  std::shared_ptr<env::HookTranscriptBridge> transcript_bridge;
  std::string session_file_path;
  std::string host_version;
  // A host's own reminder collector; null: the agent's own providers.
  std::shared_ptr<ReminderCollector> reminders;
  // The host's own providers, asked before the agent's.
  std::vector<std::shared_ptr<ReminderProvider>> reminder_providers;
  // The memory reminder, when both memory folders are set; the user folder
  // holds the user's own AGENTS.md.
  std::string global_memory_dir;
  std::string project_memory_dir;
  std::string memory_user_dir;
  // The memory review's model chain; empty: the default side model alone.
  std::vector<std::string> memory_review_models;
  // The ExitPlanMode tool asks it for approval; null: no such tool.
  std::shared_ptr<tool::coretool::PlanApprovalHandler> plan_approval_handler;
  // A permission::Engine (a shared_ptr<permission::Engine> converts); null: every call runs.
  std::shared_ptr<permission::Decider> perm_engine;
  // The folder of plan files; told to the permission checks while plan mode
  // is on. Empty: none.
  std::string plans_dir;
  std::shared_ptr<Compactor> compactor;  // null: no compaction, no window check
  // Null: the agent's own extractor when a project memory folder and a file
  // system are given, else no extraction.
  std::shared_ptr<MemoryExtractor> memory_extractor;
  // The file-history backups; null: no checkpoints and no rewind of files.
  std::shared_ptr<checkpoint::Store> checkpoint_store;
  // Told the new session id when a tool's context clear starts a new session.
  std::function<void(const std::string&)> on_session_id_changed;
  std::shared_ptr<env::ToolResultStore> tool_result_store;  // null: nothing persisted
  // Run-state and run-lifecycle records are written (and read back) when an
  // owner id or a run coordinator is set; a coordinator also leases the
  // session for each run.
  std::shared_ptr<env::RunCoordinator> run_coordinator;
  std::string owner_id;
  std::chrono::nanoseconds run_lease_ttl{0};  // 0 or less: 30 s
  std::vector<platform::trace::KeyValue> trace_extra_attrs;
  // The definitions the Agent tool and forked skills launch; null: no
  // sub-agents (subagent_runner.h).
  std::shared_ptr<const SubAgentConfig> sub_agent_config;
  // Whether a successful turn asks for a next-action suggestion.
  bool enable_suggestion = false;
  // The session's log as the host already read it (the store's Load and
  // LoadFull of `session_id`), taken by the first load instead of reading the
  // log again. Unset: the first load reads the store.
  // The history's last `history_shared` nodes are the last working messages,
  // which `history` does not repeat.
  struct PreloadedSession {
    std::vector<message::Message> messages;
    std::vector<env::HistoryNode> history;
    size_t history_shared = 0;
  };
  std::optional<PreloadedSession> preloaded_session;

  // Seams for tests: the clock that stamps events and times the session load,
  // the wait between retries, and the jitter source (uniform in [0, 1)).
  const base::Clock* clock = nullptr;
  Sleeper sleep;
  std::function<double()> jitter;
};

class Agent {
 public:
  friend class SubAgentRunner;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // --- Registry and model settings (between turns) ---
  // Stores `t` under its name (replacing a tool of that name), then applies
  // the tool filter again.
  void RegisterTool(std::shared_ptr<tool::Tool> t);
  // Replaces every "mcp__" tool with `tools`.
  void SetMCPTools(const std::vector<std::shared_ptr<tool::Tool>>& tools);
  // Replaces the sub-agent definitions (a plugin reload) and offers the
  // Agent tool anew with them; a sub-agent already running keeps the set it
  // started with. Ignored when the agent was built without sub-agents.
  void SetSubAgentConfig(std::shared_ptr<const SubAgentConfig> config);
  // The sub-agent definitions in use; null: none.
  std::shared_ptr<const SubAgentConfig> SubAgents() const;
  // Replaces the task store: the task tools, Bash (when there is a shell)
  // and the task tools again (when `store` is set) are registered anew.
  void SetTaskStore(std::shared_ptr<env::TaskStore> store);
  std::vector<std::string> ToolNames() const;
  // The definitions the model is offered, sorted by name, with the model
  // vendor's own descriptions. Built once per change of the tool set or the
  // model, then shared by every model call.
  std::vector<tool::Definition> ToolDefinitions() const;
  // The text the Summarize tool handed over last; nothing before it ran.
  std::optional<std::string> HandoffSummary() const;
  void SetModel(std::string model);
  void SetModelConfig(const provider::ModelConfig& config);
  // Switches to `config` with `effort` in one step: the routed model, its
  // output limit, the effort and the system blocks for its vendor change
  // together, so a reader of ModelSettingsSnapshot on another thread (side
  // calls, background sub-agents) sees the old settings or the new, never a
  // mix. Any thread but a running turn's.
  void SwitchModel(const provider::ModelConfig& config, provider::ThinkingEffort effort);
  const std::string& Model() const { return model_; }
  void SetThinkingEffort(provider::ThinkingEffort effort) {
    std::lock_guard lock(model_mu_);
    thinking_effort_ = std::move(effort);
  }
  void SetMaxTokens(int max_tokens) {
    std::lock_guard lock(model_mu_);
    max_tokens_ = max_tokens;
  }
  int MaxTokens() const { return max_tokens_; }
  int64_t TurnCount() const { return turn_counter_; }
  const std::vector<provider::SystemBlock>& System() const { return system_; }
  message::TokenUsage SessionUsage() const;

  // --- Compaction (between turns; compaction.cpp) ---
  // Passed on to the compactor; nothing without one.
  void SetModelLimits(int64_t context_window, int64_t max_output_tokens);
  // A smaller window the next compaction summarises for; 0: none. Cleared by
  // the next summary. Any thread.
  void SetPendingSummaryWindow(int64_t window) { pending_summary_window_.store(window); }
  int64_t PendingSummaryWindow() const { return pending_summary_window_.load(); }
  // The compactor's summary threshold; 0 without a compactor.
  int64_t SemanticTrigger() const;
  // A forced summary for a switch to a model with the window `window`:
  // whether the conversation was replaced; "compact context: ..." when the
  // compactor failed (the conversation is unchanged).
  base::Result<bool> CompactNow(const base::Context& ctx, int64_t window);

  // --- Turns ---
  // One user turn: appends the prompt as a user message and calls the model
  // until nothing is left to answer. Returns the turn's error, if any.
  base::Status Run(const base::Context& ctx, std::vector<message::ContentBlock> prompt);
  // The same with options: a turn fired by the scheduler takes no file
  // snapshot (nothing the user typed is there to rewind to).
  struct RunOptions {
    bool without_checkpoint_snapshot = false;
  };
  base::Status Run(const base::Context& ctx, std::vector<message::ContentBlock> prompt,
                   RunOptions options);
  // Continues the stored session without a new prompt.
  base::Status Resume(const base::Context& ctx);
  // Cancels the running turn, if any.
  void Cancel();
  bool IsRunning() const;

  // --- Paused turns (any thread) ---
  // Record the user's answer for a paused call; an empty id is ignored.
  void ResolvePendingPermission(std::string_view tool_call_id, bool approved);
  // `answer_json`: the question tool's answer record.
  void ResolvePendingQuestion(std::string_view tool_call_id, std::string answer_json);
  void ResolveToolInteraction(std::string_view tool_call_id, tool::InterruptKind kind,
                              std::string payload_json);
  // The pending list; else the last interrupt alone; else empty.
  std::vector<permission::InterruptInfo> PendingInterrupts() const;
  std::optional<permission::InterruptInfo> LastInterrupt() const;

  // Waits for the extractor and every extraction thread; the context's error
  // when it ends first.
  base::Status DrainMemoryExtractor(const base::Context& ctx);
  // The memory reminder provider; null without both memory folders.
  std::shared_ptr<MemoryReminderProvider> MemoryProvider() const { return memory_provider_; }

  // --- Conversation ---
  std::vector<message::Message> Messages() const;
  // The working list itself, shared: no message is copied.
  message::MessageList SharedMessages() const;
  std::vector<message::Message> ActiveChain() const;
  std::vector<message::Message> FullHistory() const;
  void SetMessages(message::MessageList messages);
  base::Status AppendMessage(message::Message m);
  void Reset();
  std::string SessionID() const;
  void SetSessionID(std::string id);
  // The session log the agent names to hooks ("transcript_path") and in the
  // plan tool's hand-over; between turns, after a session switch.
  void SetSessionFilePath(std::string path);
  base::Status RestoreSession(std::string_view session_id);
  // RestoreSession of `session_id` that takes `loaded` (the host's one read
  // of the log) instead of reading the log again.
  base::Status RestoreSession(std::string_view session_id, Config::PreloadedSession loaded);

  // --- Checkpoints and rewind (checkpoints.cpp; the host's thread, never
  // while a turn runs) ---
  // The snapshots taken before this conversation's prompts that are still in
  // its history, oldest first; empty without a checkpoint store.
  std::vector<checkpoint::Snapshot> Checkpoints() const;
  // Cuts the conversation back to just before the message (a prompt): the
  // next message continues from the one before it. "message <id> not found
  // in conversation history" changes nothing.
  base::Status RevertConversation(std::string_view message_id);
  // The head RevertConversation(message_id) would leave (see HeadUUID),
  // changing nothing; fails as it would. A host that records the cut
  // elsewhere records it first, then reverts.
  base::Result<std::string> RevertHead(std::string_view message_id) const;
  // Writes the tracked files back as the snapshot holds them; "checkpoint
  // tracker not configured" without a checkpoint store. Files without a
  // complete backup are left as they are and named in the error, the others
  // restored all the same.
  base::Status RevertCode(const checkpoint::Snapshot& snapshot);
  // Both, then the restored files become the known content of the change
  // reminder. The first failure is returned (the conversation may already be
  // reverted, and the files with backups restored).
  base::Status Revert(const checkpoint::Snapshot& snapshot);
  // Null without a checkpoint store.
  checkpoint::Tracker* CheckpointTracker() const;
  // The id of the message (or compaction checkpoint) the next message will
  // hang from; "" for an empty conversation. After a rewind, the point the
  // session log must end at for a reload to see the cut conversation.
  std::string HeadUUID() const;

  // --- How the last turn ended (any thread) ---
  // "completed", "permission_denied" (a refused tool call stopped it, which
  // Run reports as success), "cancelled", "max_turns", "error"; "" before
  // the first turn.
  std::string LastTurnEnd() const;
  // The error text of a turn that did not complete; "" otherwise.
  std::string LastTurnEndText() const;

  // --- Plan mode (any thread) ---
  // Switches plan mode: tells the permission engine, queues the reminder's
  // announcement, emits PLAN_MODE_CHANGED and writes the run-state record.
  // Nothing happens when plan mode already has that value.
  void SetPlanMode(bool on);
  bool PlanMode() const;
  std::string LastPlanFile() const;
  void SetLastPlanFile(std::string path);
  // Passes a mode to the permission engine; the plan state is not changed.
  void SetPermissionMode(std::string_view mode);
  std::optional<PlanState> PlanStateSnapshot() const;
  // Replaces the plan state (after a revert); when that turns plan mode on or
  // off, the engine is told and PLAN_MODE_CHANGED emitted.
  void RestorePlanState(std::optional<PlanState> state);
  // Runs `f` on the plan state under the plan lock; false when there is none.
  bool WithPlanState(const std::function<void(PlanState&)>& f);
  // The agent as the plan tools' controller.
  std::shared_ptr<tool::coretool::PlanModeController> PlanController();

  // --- Input while a turn runs (any thread) ---
  // Interjections reach the running turn after its current tool batch or at
  // the end of the reply; each call returns the entry's id.
  std::string SendInterjectMessage(std::string text);
  // "" and nothing queued for an empty list.
  std::string SendInterjectMessageWithBlocks(std::vector<message::ContentBlock> blocks);
  // The same id with the same content is accepted once; other content fails.
  base::Result<std::string> SendInterjectMessageWithIDAndBlocks(
      std::string id, std::vector<message::ContentBlock> blocks);
  // Hands every queued interjection back (USER_INTERJECT_REJECTED with the
  // reason, "run_error" or "run_cancelled"); returns how many.
  int RejectPendingInterjects(std::string_view reason);
  // Queues a prompt (the cron scheduler's source is "cron"; empty:
  // "user_terminal"). USER_INPUT_QUEUED only while no turn runs.
  void EnqueueUserInput(std::string source, std::string text);
  // A host that starts turns from queued input leases a batch, turns it into
  // a prompt, and acknowledges it after a successful run or returns it.
  std::optional<AsyncInputLease> LeaseNextAsyncInput();
  std::optional<std::vector<message::ContentBlock>> AsyncInputLeaseToBlocks(
      const AsyncInputLease& lease) const;
  // Also marks the lease's finished tasks delivered.
  void AckAsyncInputLease(const AsyncInputLease& lease);
  void NackAsyncInputLease(const AsyncInputLease& lease);
  size_t PendingInterjects() const { return interject_->Size(); }
  size_t PendingAsyncInputs() const { return async_input_->PendingSize(); }

  // --- Background tasks (any thread; the launcher calls these) ---
  // Queues the notification unless its task was already delivered; stamps
  // the task's first queueing.
  void SendTaskNotification(TaskNotification n);
  // The notification of a background task that ended and was not yet
  // delivered.
  std::optional<TaskNotification> BuildTerminalNotification(std::string_view task_id);
  // TASK_STATUS for the task as the store holds it.
  void EmitTaskStatus(std::string_view task_id);
  // Reports every ended, undelivered background task of the store; hosts call
  // it whenever they attach a task store.
  void ScanTerminalBackgroundTasks();
  // Marks the task a tool result reported itself as delivered.
  void MarkBackgroundTaskNotifiedFromToolMeta(const tool::Metadata& meta);

  // --- Sub-agents, side questions, suggestions (subagent_runner.cpp,
  // side_question.cpp, suggestion.cpp) ---
  // Runs a "context: fork" skill as a general-purpose child; `args` heads
  // the prompt when not blank, `extra` follows it in the child's message.
  base::Result<std::string> RunForkedSkill(const base::Context& ctx, const skill::Skill& skill,
                                           std::string_view args,
                                           std::vector<message::ContentBlock> extra);
  // One model call over a copy of the conversation as it stands; nothing
  // is added to it. Any thread, also while a turn runs.
  base::Result<std::string> AskSideQuestion(const base::Context& ctx, std::string_view question);
  // Switching off cancels a running suggestion.
  void SetEnableSuggestion(bool on);
  // Cancels a running suggestion and waits for it, or until `ctx` ends.
  base::Status DrainSuggestion(const base::Context& ctx);
  // The model settings as they are now (the turn's fallback may change the
  // model while another thread reads them). Any thread.
  struct ModelSettings {
    std::string model;
    std::vector<provider::SystemBlock> system;
    int max_tokens = 0;
    provider::ThinkingEffort thinking_effort;
  };
  ModelSettings ModelSettingsSnapshot() const;

  // --- Hooks and reminders ---
  // The agent's own hook runner; null when the host gave its own runner or
  // no executor.
  HookEngine* Hooks() const { return hook_engine_.get(); }
  // The memory reminder; null without memory folders.
  MemoryReminderProvider* MemoryReminder() const { return memory_provider_.get(); }
  // Makes every reminder provider forget what it sent.
  void ResetReminderCaches();

 private:
  friend std::unique_ptr<Agent> New(Config config);
  explicit Agent(Config config);

  // Registry (registry.cpp).
  // Every tool the configuration asks for, in the fixed order, then the filter.
  void RegisterConfiguredTools(Config& config);
  void RegisterBuiltinTools(const std::shared_ptr<env::TaskStore>& task_store);
  void RegisterBashTool();
  void RegisterTaskTools();
  // Stores `t` without applying the filter.
  void PutTool(std::shared_ptr<tool::Tool> t);
  void ApplyToolFilter();
  void InvalidateToolDefinitions();
  void RebuildSystem();

  // File history (checkpoints.cpp).
  void BuildFileHistory(Config& config);
  // Gives the prompt message its id and records the files' snapshot for it.
  void SnapshotBeforePrompt(message::Message& user, std::string_view user_prompt);
  // After a session load: the tracker follows the session and its log.
  void ReloadCheckpoints();
  // Where a rewind to a message cuts the conversation: its node in the full
  // history, or else its index in the working list (`kept` messages stay),
  // and the head left behind.
  struct RevertPoint {
    std::optional<size_t> node;
    size_t kept = 0;
    std::string head;
  };
  base::Result<RevertPoint> FindRevertPoint(std::string_view message_id) const;
  // The working list of the first `n` full-history nodes.
  // Called with msg_mu_ held.
  std::vector<message::Message> RebuildMessagesForRevert(size_t n) const;
  // Counter, flag, extractor cursor and (when noted) plan state after a revert
  // that kept `kept` working messages.
  void AfterConversationRevert(size_t kept, const std::optional<std::optional<PlanState>>& plan);

  // Events.
  void Emit(event::Event e) const;
  event::BaseEvent Base(std::string_view type) const;
  std::string NextMsgID();

  // History (history.cpp).
  base::Status AppendMessageCtx(const base::Context& ctx, message::Message m);
  // Takes a compactor's answer: a compacted history replaces the current
  // one behind a boundary record; after a summary the old list `pre` (when
  // not empty) goes to a forced memory extraction and the PostCompact and
  // SessionStart ("compact") hooks run. Returns the SessionStart context
  // ("" for none). Compaction lives in compaction.cpp.
  std::string AdoptCompactResult(const base::Context& ctx, message::MessageList pre,
                                 const CompactResult& res);
  // The working list as a forced extraction's input: a share only when an
  // extractor is set and more than two turns ran, else empty.
  message::MessageList PreCompactionCopy() const;
  void LaunchMemoryExtractionOver(message::MessageList messages, bool forced);
  // Starts a new session holding only the user message `text`.
  base::Status ApplyClearContext(const base::Context& ctx, const std::string& text);
  void RecordCompactBoundary(const base::Context& ctx, const std::vector<message::Message>& list,
                             std::string_view kind);
  void LoadFullHistory(const base::Context& ctx);
  // The working messages of `session_id` (the store's Load), from the host's
  // preloaded copy when it is there and not yet taken; its history then goes
  // to `history` for LoadFullHistory.
  base::Result<std::vector<message::Message>> ReadSession(const base::Context& ctx,
                                                          std::string_view session_id);
  base::Status LoadSession(const base::Context& ctx, bool replace);
  void SetIdCounterAtLeast(int64_t n);
  base::Status AnswerUnansweredToolCalls(const base::Context& ctx);

  // Streaming (stream.cpp).
  struct CallResult {
    std::vector<message::ContentBlock> content;
    message::TokenUsage usage;
    provider::StopReason stop_reason;
  };
  struct ToolAccumulator;
  base::Result<CallResult> ChatStream(const base::Context& ctx, provider::StreamingLLM& llm,
                                      const provider::ChatParams& params);
  base::Result<CallResult> ChatNonStream(const base::Context& ctx, provider::LLM& llm,
                                         const provider::ChatParams& params);
  void EmitSyntheticResults(const std::vector<ToolAccumulator>& accs,
                            const std::optional<base::Error>& err, std::string_view reason);
  std::string LastAssistantText() const;

  // Loop (loop.cpp).
  base::Status Loop(const base::Context& ctx);
  base::Result<CallResult> CallWithRetries(const base::Context& ctx,
                                           const provider::ChatParams& base_params);
  HookOutcome RunHook(const base::Context& ctx, HookInput input);
  // A tool's input for the hooks of `event`: copied only when one listens.
  std::string HookToolInput(std::string_view event, std::string_view input) const;
  // The InstructionsLoaded event once per instruction file; the context of
  // all of them as one block appended to `blocks`.
  void RunInstructionsLoadedHooks(const base::Context& ctx,
                                  std::vector<message::ContentBlock>& blocks);
  void BuildHooksAndReminders(Config& config);
  // Records the last plan file when a Write or Edit in plan mode wrote one.
  void TrackPlanFile(std::string_view input);

  // After a successful turn: the next-action suggestion (suggestion.cpp).
  void MaybeStartSuggestion(const base::Context& ctx);

  // Run control (run.cpp).
  base::Status RunTurn(const base::Context& ctx, std::vector<message::ContentBlock> prompt,
                       bool take_snapshot);
  base::Status ResumeTurn(const base::Context& ctx);
  base::Status FinishRun(const base::Context& ctx, platform::trace::Span* span,
                         base::Status result);
  std::pair<base::Context, std::function<void()>> WithCancel(const base::Context& ctx);
  void MarkRunIdle();
  void NoteTurnEnd(const base::Status& result);
  void CancelInFlight();
  void CancelDueToPreempt();
  base::Context WithAgentTraceAttrs(const base::Context& ctx) const;
  base::Status ApplyCompaction(const base::Context& ctx,
                               std::vector<message::ContentBlock>& content);
  void LaunchMemoryExtraction(bool forced);
  // The agent's own extractor (memory_extraction.cpp).
  void BuildMemoryExtractor(const Config& config);
  // Hands the own extractor the model settings of this turn.
  void NoteExtractionSettings();
  std::vector<message::ContentBlock> ExpandCommands(const base::Context& ctx,
                                                    std::vector<message::ContentBlock> blocks);

  // Tool execution (tools.cpp) and the permission gate (gate.cpp).
  struct ClearContextAction {
    std::string new_user_message;
  };
  struct ToolBatchResult {
    std::vector<message::ContentBlock> blocks;
    std::optional<ClearContextAction> clear;
    std::vector<message::TrustedUserEvent> events;
    std::optional<base::Error> err;
  };
  ToolBatchResult ExecuteTools(const base::Context& ctx,
                               const std::vector<message::ContentBlock>& blocks);
  ToolBatchResult ExecuteToolsSequential(const base::Context& ctx,
                                         const std::vector<ToolCall>& calls,
                                         const std::map<std::string, ToolDecision>& decisions);
  ToolBatchResult ExecuteToolsParallel(const base::Context& ctx, const std::vector<ToolCall>& calls,
                                       const std::map<std::string, ToolDecision>& decisions);
  struct SingleOutcome {
    std::vector<message::ContentBlock> blocks;
    tool::Metadata meta;
    std::optional<base::Error> err;
  };
  SingleOutcome ExecuteSingleTool(const base::Context& ctx, const ToolDecision* decision,
                                  const ToolCall& call);
  void CacheIfDone(const std::string& id, const SingleOutcome& outcome);
  std::vector<message::ContentBlock> CancelRemainingTools(const base::Context& ctx,
                                                          std::span<const ToolCall> calls);
  base::Result<std::map<std::string, ToolDecision>> PermissionGate(
      const base::Context& ctx, const std::vector<ToolCall>& calls);
  base::Result<GateOutcome> DecideTool(const base::Context& ctx, const ToolCall& call);
  // The call's context as the engine and its classifier read it: the call
  // id, the conversation up to the call, the registered tools and, while
  // plan mode is on, the plans folder.
  base::Context ClassifierToolCtx(const base::Context& parent, const std::string& id) const;
  base::Result<GateOutcome> DecideToolEngine(base::Context ctx, const ToolCall& call,
                                             const std::shared_ptr<tool::Tool>& t,
                                             const std::optional<HookPermissionVerdict>& pre,
                                             permission::Request request,
                                             std::string rewritten_input);
  // Runs the tool calls of the reply that history message `reply_uuid` holds.
  base::Status RunToolPass(const base::Context& ctx, std::string_view reply_uuid);
  void EmergencyCompaction(const base::Context& ctx,
                           const std::vector<tool::Definition>& tool_defs);

  // Interrupts and resolutions (interrupts.cpp).
  void RecordResolution(std::string_view tool_call_id, std::string kind, std::string payload);
  std::optional<std::string> ResolutionPayload(std::string_view tool_call_id,
                                               std::string_view kind) const;
  std::optional<bool> ApprovalDecision(std::string_view tool_call_id) const;
  void ClearResolutions();
  void ClearToolResults();
  void CacheToolResult(const std::string& tool_call_id,
                       const std::vector<message::ContentBlock>& blocks);
  std::optional<std::vector<message::ContentBlock>> CachedToolResult(
      const std::string& tool_call_id) const;
  void StorePendingInterrupts(const std::vector<permission::InterruptInfo>& list);
  void SetLastInterrupt(std::optional<permission::InterruptInfo> info);

  // Interjections and queued input (interjection.cpp, task_delivery.cpp).
  // Appends the interjected blocks as a user message headed by the fixed
  // reminder; USER_INTERJECT per id.
  base::Status AppendCombinedInterject(const base::Context& ctx,
                                       std::vector<message::ContentBlock> blocks,
                                       const std::vector<std::string>& ids);
  // At the end of a reply without tool calls: true when queued interjections
  // or queued input were appended and the turn goes on.
  base::Result<bool> DeliverInterjectsAtReplyEnd(const base::Context& ctx);
  base::Result<bool> DeliverAsyncInputAtReplyEnd(const base::Context& ctx);
  std::shared_ptr<ReminderProvider> NewAsyncInputReminder();
  void NackPendingAsyncInputLeases();
  void AckPendingAsyncInputLeases();
  void EmitConsumed(const AsyncInputLease& lease);
  void EmitTaskNotification(const TaskNotification& n, std::string_view action,
                            std::string message);
  bool PrepareTaskNotificationDelivery(const TaskNotification& n, int64_t now_ms);
  std::optional<TaskNotification> BuildNotificationFromTask(env::TaskStore& store,
                                                            const env::Task& task);
  void EmitTaskStatusOf(const env::Task& task);
  std::shared_ptr<env::TaskStore> TaskStoreRef() const;

  // Run-state records (runstate.cpp).
  bool RunRecordsOn() const;
  base::Status DumpRuntimeState(const base::Context& ctx);
  void RestoreRuntimeState(const base::Context& ctx);
  base::Status RecordLifecycle(const base::Context& ctx, std::string_view run_id,
                               std::string_view outcome, std::string_view error_class);
  // Starts the run's lease and lifecycle; the end function takes the run's
  // final error.
  base::Result<std::function<void(const base::Status&)>> BeginRun(const base::Context& ctx);

  AgentContext agent_ctx_;
  const base::Clock* clock_;
  Sleeper sleep_;
  std::function<double()> jitter_;
  std::shared_ptr<env::SessionStore> session_store_;
  std::shared_ptr<provider::Router> llm_router_;
  std::shared_ptr<provider::MetricSink> on_metric_;
  std::shared_ptr<HookRunner> hooks_;
  std::shared_ptr<HookEngine> hook_engine_;  // when hooks_ is the agent's own
  std::shared_ptr<ReminderCollector> reminders_;
  std::shared_ptr<ReminderSet> reminder_set_;  // when reminders_ is the agent's own
  std::shared_ptr<MemoryReminderProvider> memory_provider_;
  // plan_mu_ guards plan_: the host's switch, the turn's reminder and the
  // run-state writer all go through it. Held while the engine is told, so
  // the engine and the state change together; never held while emitting.
  mutable std::mutex plan_mu_;
  std::optional<PlanState> plan_;
  mutable std::mutex turn_end_mu_;  // guards the three fields below
  std::string last_turn_end_;
  std::string last_turn_end_text_;
  std::string last_denial_text_;  // the refusal that last stopped a turn
  std::shared_ptr<permission::Decider> perm_engine_;
  std::string plans_dir_;
  std::shared_ptr<Compactor> compactor_;
  std::shared_ptr<MemoryExtractor> memory_extractor_;
  std::shared_ptr<OwnMemoryExtractor> own_extractor_;  // when memory_extractor_ is the own
  std::function<void(const std::string&)> on_session_id_changed_;
  std::shared_ptr<env::ToolResultStore> tool_result_store_;
  ContentReplacementState tool_result_budget_;
  std::shared_ptr<env::RunCoordinator> run_coordinator_;
  std::string owner_id_;
  std::chrono::nanoseconds run_lease_ttl_;
  std::vector<platform::trace::KeyValue> trace_extra_attrs_;
  std::string trace_agent_name_ = "Zedod";
  bool suppress_run_span_ = false;
  // Compaction state: written on the turn's thread only, but for the
  // pending summary window, which the host sets when it switches models.
  std::atomic<int64_t> pending_summary_window_{0};
  std::vector<PendingCompactTokenStats> pending_compact_stats_;
  std::vector<message::ContentBlock> pending_session_blocks_;
  int64_t last_compact_turn_ = 0;
  // The span of the model call whose reply is being stored (turn's thread).
  std::shared_ptr<platform::trace::Span> last_chat_span_;

  // Model settings and registry: no lock (changed between turns only).
  std::string model_;
  std::vector<std::string> model_fallback_chain_;
  bool model_locked_ = false;
  std::vector<provider::SystemBlock> system_;
  SystemBuilder system_builder_;
  int max_tokens_ = 0;
  int max_turns_ = 0;
  provider::ThinkingEffort thinking_effort_;
  std::map<std::string, std::shared_ptr<tool::Tool>> tools_;
  ToolFilter tool_filter_;
  std::shared_ptr<env::FileSystem> file_system_;
  std::shared_ptr<env::Shell> shell_;
  // Kept to register the plan exit tool again for another session log.
  std::shared_ptr<tool::coretool::PlanApprovalHandler> plan_approval_handler_;
  // task_store_mu_ guards task_store_: the host replaces it between turns
  // while the launcher's threads read it.
  mutable std::mutex task_store_mu_;
  std::shared_ptr<env::TaskStore> task_store_;
  std::shared_ptr<env::BackgroundLauncher> background_launcher_;
  std::shared_ptr<env::WebSearcher> web_searcher_;
  std::shared_ptr<tool::coretool::FileTimeTracker> file_time_tracker_;
  // Built at construction; each guards itself.
  std::shared_ptr<checkpoint::Tracker> checkpoint_tracker_;
  std::shared_ptr<FileContentStore> file_content_store_;
  std::string cwd_;
  int64_t bash_max_output_length_ = 0;
  // The definitions offered to the model, built on first use after a change
  // of the tool set or the model. defs_mu_ guards tool_defs_ (read by the
  // turn's thread, reset by the host between turns).
  mutable std::mutex defs_mu_;
  mutable std::shared_ptr<const std::vector<tool::Definition>> tool_defs_;
  mutable std::mutex handoff_mu_;  // guards handoff_summary_
  std::optional<std::string> handoff_summary_;
  std::string agent_id_;  // empty for the main agent

  // msg_mu_ guards conversation_ and, inside appends, current_head_uuid_.
  mutable std::shared_mutex msg_mu_;
  Conversation conversation_;
  std::string current_head_uuid_;
  // Written by the turn's thread or by the host between turns only.
  bool reverted_ = false;
  std::string next_session_start_source_;
  int64_t msg_counter_ = 0;  // working messages at the last load
  // The host's read of the log, until the first load takes it, and the
  // history that load leaves for LoadFullHistory.
  std::optional<Config::PreloadedSession> preloaded_;
  std::string preloaded_id_;  // the session preloaded_ holds
  std::optional<std::vector<env::HistoryNode>> preloaded_history_;
  size_t preloaded_history_shared_ = 0;  // see PreloadedSession
  // Event message ids: only ever grows, so an id is never handed out twice,
  // whatever restores or clears happen.
  std::atomic<int64_t> event_id_counter_{0};
  int64_t turn_counter_ = 0;
  int64_t llm_call_count_ = 0;
  std::string session_title_;

  mutable std::mutex session_usage_mu_;  // guards session_usage_
  message::TokenUsage session_usage_;

  mutable std::mutex run_mu_;  // guards run_cancel_
  std::function<void()> run_cancel_;
  std::atomic<bool> preempted_{false};

  // Paused-turn state. The interrupt slots are replaced as whole values.
  mutable std::mutex interrupt_mu_;  // guards last_interrupt_, pending_interrupts_
  std::optional<permission::InterruptInfo> last_interrupt_;
  std::optional<std::vector<permission::InterruptInfo>> pending_interrupts_;
  struct ResolutionEnvelope {
    std::string kind;
    std::string payload;  // raw JSON
  };
  // resolution_mu_ guards pending_resolutions_ and pending_tool_results_.
  mutable std::mutex resolution_mu_;
  std::optional<std::map<std::string, ResolutionEnvelope>> pending_resolutions_;
  std::optional<std::map<std::string, std::vector<message::ContentBlock>>> pending_tool_results_;

  std::mutex dump_mu_;  // serialises run-state writes; guards last_runtime_state_
  std::string last_runtime_state_;

  // The queues of input that arrives while a turn runs; each locks itself.
  std::shared_ptr<InterjectReminderProvider> interject_;
  std::shared_ptr<AsyncInputQueue> async_input_;
  // Leases taken by the reminders of the current tool batch, acknowledged
  // once the message carrying them is stored (turn's thread only).
  std::vector<AsyncInputLease> pending_async_leases_;

  std::mutex extraction_mu_;  // guards extraction_threads_
  std::vector<std::jthread> extraction_threads_;

  // model_mu_ guards writes of model_, system_, max_tokens_ and
  // thinking_effort_ and every read of them off the turn's thread.
  mutable std::mutex model_mu_;
  // sub_agent_mu_ guards sub_agent_config_; a run copies the pointer and
  // keeps the set it started with.
  mutable std::mutex sub_agent_mu_;
  std::shared_ptr<const SubAgentConfig> sub_agent_config_;
  // Last: its run is cancelled and joined before anything it reads goes.
  std::unique_ptr<SuggestionRunner> suggestion_;
};

// Builds an agent; never fails (what the config lacks is left out).
std::unique_ptr<Agent> New(Config config);

// Helpers shared by the turn and its tests.
// True when a text block has non-blank text or a block is a tool call.
bool HasActionableContent(const std::vector<message::ContentBlock>& blocks);
// The error class of a failed model call ("server_error", "rate_limited", ...).
std::string ClassifyLLMError(const std::optional<base::Error>& err);
bool IsRetryableError(const std::optional<base::Error>& err);
// Records `err` on the span with its class as "error.type".
void RecordSpanError(platform::trace::Span& span, const base::Error& err,
                     std::string_view error_type);
// Base delay 2^(n-1) s capped at 8 s, plus up to 25 % of it times `jitter`.
std::chrono::nanoseconds RetryDelay(int retry, double jitter);
std::string ExtractPromptText(const std::vector<message::ContentBlock>& blocks);
std::string ExtractUserPrompt(const std::vector<message::ContentBlock>& blocks);
// "tool_use" when a tool call is present; else "" and "tool_use" become "end_turn".
provider::StopReason NormalizeStopReason(const std::vector<message::ContentBlock>& blocks,
                                         provider::StopReason reason);
// The vendor part of a model name; "anthropic" without one.
std::string VendorOf(std::string_view model);

}  // namespace zedod::agent
