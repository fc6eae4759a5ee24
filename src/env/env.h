// The environment contracts: every interface through which the agent and the
// tools reach the world outside the process (files, shell commands, session
// logs, tasks, background work, scheduled prompts, stored tool results, the
// web, hook transcripts and run leases). The front ends build the
// implementations and inject them; every implementation must be safe for
// concurrent use, since the agent's turn thread and parallel tool calls use
// them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "env/cron_task_record.h"
#include "env/file_system.h"
#include "env/shell.h"
#include "env/task.h"
#include "message/message.h"

namespace zedod::env {

// The agent's world: its file system and its shell. Implemented here by
// NewEnvironment; built by the front ends and called by the agent when it
// registers its file and shell tools.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::shared_ptr<env::FileSystem> FileSystem() const = 0;
  virtual std::shared_ptr<env::Shell> Shell() const = 0;
};

// An Environment that returns the two values it was given.
std::shared_ptr<Environment> NewEnvironment(std::shared_ptr<env::FileSystem> file_system,
                                            std::shared_ptr<env::Shell> shell);

// One entry of a session's full history: a message, or a checkpoint that
// stands where compaction replaced messages (then only uuid and parent_uuid of
// the message part are set). Its JSON form is that of its message alone
// (message::MarshalJSON of the node).
struct HistoryNode : message::Message {
  std::optional<std::vector<message::Message>> compacted_messages;
  std::string compaction_kind;  // such as "semantic" or "budget"

  // Whether the node carries a compacted list (also an empty one).
  bool IsCheckpoint() const { return compacted_messages.has_value(); }

  friend bool operator==(const HistoryNode&, const HistoryNode&) = default;
};

// One append-only log per session id. Implemented by the local session store
// (and by NopSessionStore); called by the agent as it adds each message and
// compaction, by resume and rewind, and by the checkpoint tracker. Loads of a
// session without a log give an empty list; errors are failures of the store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Status Append(const base::Context& ctx, std::string_view session_id,
                              const message::Message& message) = 0;
  // One raw JSON record (such as "runtime-state") as a line.
  virtual base::Status AppendRaw(const base::Context& ctx, std::string_view session_id,
                                 std::string_view record) = 0;
  virtual base::Status Checkpoint(const base::Context& ctx, std::string_view session_id,
                                  const std::vector<message::Message>& compacted_messages,
                                  std::string_view logical_parent_uuid, std::string_view uuid,
                                  std::string_view compaction_kind) = 0;
  // The working conversation: the active chain, with the last checkpoint on it
  // replaced by its compacted messages and everything before it dropped.
  virtual base::Result<std::vector<message::Message>> Load(const base::Context& ctx,
                                                           std::string_view session_id) = 0;
  // The full history along the same chain, checkpoints as nodes.
  virtual base::Result<std::vector<HistoryNode>> LoadFull(const base::Context& ctx,
                                                          std::string_view session_id) = 0;
  // Every raw record whose "type" is `record_type`, in file order.
  virtual base::Result<std::vector<base::json::RawJson>> LoadRaw(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view record_type) = 0;
};

// A SessionStore that stores nothing: appends succeed, loads are empty.
// Used by sub-agents.
class NopSessionStore final : public SessionStore {
 public:
  base::Status Append(const base::Context&, std::string_view, const message::Message&) override;
  base::Status AppendRaw(const base::Context&, std::string_view, std::string_view) override;
  base::Status Checkpoint(const base::Context&, std::string_view,
                          const std::vector<message::Message>&, std::string_view, std::string_view,
                          std::string_view) override;
  base::Result<std::vector<message::Message>> Load(const base::Context&, std::string_view) override;
  base::Result<std::vector<HistoryNode>> LoadFull(const base::Context&, std::string_view) override;
  base::Result<std::vector<base::json::RawJson>> LoadRaw(const base::Context&, std::string_view,
                                                         std::string_view) override;
};

struct BackgroundShellSpec {
  std::string command;
  std::chrono::nanoseconds timeout{0};
  std::string cwd;  // working folder
  ShellExecutionOptions options;
};

struct BackgroundAgentSpec {
  std::string definition_name;  // the sub-agent definition
  std::string display_name;
  std::string prompt;
  std::string description;
  std::string model_override;
  std::string shadow_of;  // the sub-agent this run shadows; empty for an ordinary run
  bool silent = false;    // no task notification when it ends
};

// The launch request of one background task; the part that matches the kind is set.
struct BackgroundSpec {
  std::string task_id;
  std::string kind;  // "background_shell" or "background_agent"
  std::string session_id;
  std::string owner_id;
  std::string tool_use_id;  // the tool call that started it
  std::optional<BackgroundShellSpec> shell;
  std::optional<BackgroundAgentSpec> agent;
};

// Starts and stops background shell commands and background sub-agents.
// Implemented by the local background launcher; called by the Bash tool, the
// agent (background sub-agents) and BackgroundTaskStop.
class BackgroundLauncher {
 public:
  virtual ~BackgroundLauncher() = default;
  // Stops a running task, or stamps a task that no longer runs as cancelled.
  virtual base::Status Cancel(const base::Context& ctx, std::string_view task_id) = 0;
  // Starts the work; an unknown kind is rejected.
  virtual base::Status Launch(const base::Context& ctx, const BackgroundSpec& spec) = 0;
};

// Creates, deletes and lists scheduled prompts. Implemented by the local cron
// manager; called by the CronCreate, CronDelete and CronList tools.
class CronTaskManager {
 public:
  virtual ~CronTaskManager() = default;
  // The new record: id from NewCronTaskID, created now, mode defaulted.
  virtual base::Result<CronTaskRecord> CreateCronTask(const base::Context& ctx,
                                                      const CronCreateTaskRequest& request) = 0;
  // Whether a task was removed.
  virtual base::Result<bool> DeleteCronTask(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<CronTaskRecord>> ListCronTasks(
      const base::Context& ctx, const CronListTaskRequest& request) = 0;
};

// Keeps large tool results out of the conversation. Implemented by the local
// tool-result store; called by the agent's result budget, which puts the
// returned path in the "<persisted-output>" block.
class ToolResultStore {
 public:
  virtual ~ToolResultStore() = default;
  virtual base::Result<std::string> Persist(std::string_view session_id,
                                            std::string_view tool_use_id,
                                            std::string_view content) = 0;
};

struct WebResponse {
  int status_code = 0;
  std::string content_type;
  std::string body;       // bytes
  std::string final_url;  // after redirects
  std::map<std::string, std::string> headers;
};

// Fetches a URL. Implemented by the WebFetch tool's HTTP fetcher; called by WebFetch.
class WebFetcher {
 public:
  virtual ~WebFetcher() = default;
  virtual base::Result<WebResponse> Fetch(const base::Context& ctx, std::string_view url,
                                          const std::map<std::string, std::string>& headers) = 0;
};

struct SearchOptions {
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// Searches the web. Implemented by the backend gateway searcher; called by WebSearch.
class WebSearcher {
 public:
  virtual ~WebSearcher() = default;
  virtual base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                                         std::string_view query,
                                                         const SearchOptions& options) = 0;
};

// Gives hooks a transcript in the form they read. Implemented by the hook
// transcript bridge; called by the agent when it fills a hook's input.
class HookTranscriptBridge {
 public:
  virtual ~HookTranscriptBridge() = default;
  virtual base::Result<std::string> Path(std::string_view session_id) = 0;
};

// A session held by one runner; the token is issued by the coordinator.
struct RunLease {
  std::string session_id;
  std::string owner_id;
  std::string token;
};

// Acquire's error wraps this when another owner holds the session.
extern const base::Error kErrSessionOwnedByAnotherRunner;
// Renew's error wraps this when the lease is no longer held.
extern const base::Error kErrRunLeaseLost;

// Leases that keep two runners off one session. No implementation exists in
// this system; the agent uses one only when a host gives it.
class RunCoordinator {
 public:
  virtual ~RunCoordinator() = default;
  virtual base::Result<RunLease> Acquire(const base::Context& ctx, std::string_view session_id,
                                         std::string_view owner_id,
                                         std::chrono::nanoseconds ttl) = 0;
  virtual base::Status Release(const base::Context& ctx, const RunLease& lease) = 0;
  virtual base::Status Renew(const base::Context& ctx, const RunLease& lease,
                             std::chrono::nanoseconds ttl) = 0;
};

}  // namespace zedod::env
