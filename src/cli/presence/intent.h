// The intent extractor: keeps one team task per interactive session up to
// date on the backend from a side model's reading of what the user submits.
// For each input it asks the "presence" side-model chain whether the user
// works on a development task; it then creates a task or adopts one of the
// user's open tasks in this repository, renames the task when the feature
// changes, completes it when the work is done, and otherwise sends a
// heartbeat. The user may also set or complete the task by hand (the team
// panel), and the stale-task tip may forget it.
//
// Built by the interactive application when a workspace is chosen (account
// sign-in and a repository with an origin remote), then LoadHistory with the
// conversation so far and StartInit. The UI hands every prompt, shell
// command, slash command and channel message to StartAnalyze. Nothing is
// shown and every failure is silent: the next input tries again.
//
// THREAD-SAFETY: every member function may be called from any thread. One
// mutex guards every field; it is never held across a model call or a
// request. Starting an analysis cancels the one before it, so only the
// newest is wanted; a result an older one already had in hand may still be
// written (the last write wins). The destructor cancels the work started
// through StartInit and StartAnalyze and joins its threads; it does not
// complete the current task (the backend sees the heartbeats stop).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/presence/client.h"
#include "cli/presence/task.h"
#include "message/message.h"
#include "provider/router.h"

namespace zedod::cli::presence {

// How many of the user's latest inputs the model reads.
inline constexpr std::size_t kMaxInputs = 10;
// Between inputs in the prompts.
inline constexpr std::string_view kInputSeparator = "\n---\n";

// The session a team task belongs to, filled in by the application.
struct SessionInfo {
  std::string repo_url;
  std::string branch;
  std::string user_name;  // carried, never sent
  std::string user_email;
  int64_t workspace_id = 0;
  std::string session_id;
  std::string client_type = std::string(kClientType);
  std::string client_version;
};

// The session's current team task, as the tips see it.
class SessionTaskRef {
 public:
  virtual ~SessionTaskRef() = default;
  // Forgets the current task, without any request, when its id is `id`.
  virtual void ClearCurrentTask(std::string_view id) = 0;
  // The current task's id; "" when there is none.
  virtual std::string CurrentTaskID() const = 0;
};

// The last kMaxInputs texts the user wrote in `messages`: per user message,
// its text blocks that no reminder injected, each followed by "\n", trimmed;
// empty ones skipped; in conversation order.
std::vector<std::string> ExtractUserMessages(std::span<const message::Message> messages);

// The model's answer without a "```json" or bare "```" fence around it,
// trimmed.
std::string StripFence(std::string_view text);

class IntentExtractor final : public SessionTaskRef {
 public:
  // `router` must outlive the extractor; `models` is the "presence" chain.
  IntentExtractor(provider::Router& router, std::vector<std::string> models,
                  std::shared_ptr<const Client> client, SessionInfo info);
  ~IntentExtractor() override;
  IntentExtractor(const IntentExtractor&) = delete;
  IntentExtractor& operator=(const IntentExtractor&) = delete;

  // Tasks created or adopted from now on carry `id`.
  void SetSessionID(std::string id);
  // Loads the user's open tasks of this repository; on failure the list
  // stays as it was (empty at first).
  void Init(const base::Context& ctx);
  // Replaces the recent inputs with the conversation's last user texts.
  void LoadHistory(std::span<const message::Message> messages);
  // Records one input and runs one analysis step; returns when it is over.
  void Analyze(const base::Context& ctx, std::string input);
  // The user names the task: the current one is completed and a new one
  // created; the next input then only sends a heartbeat.
  void SetIntent(const base::Context& ctx, std::string description);
  // The user completes the current task.
  void CompleteTask(const base::Context& ctx);

  void ClearCurrentTask(std::string_view id) override;
  std::string CurrentTaskID() const override;

  // Init and Analyze on threads the extractor owns (the destructor cancels
  // and joins them), for callers that must not wait.
  void StartInit(const base::Context& ctx);
  void StartAnalyze(const base::Context& ctx, std::string input);

 private:
  void AnalyzeWithoutTask(const base::Context& ctx);
  void AnalyzeWithTask(const base::Context& ctx);
  base::Result<std::string> CallModel(const base::Context& ctx, const std::string& prompt,
                                      std::string_view mode);
  std::vector<std::string> RecentInputs() const;
  void SendHeartbeat(const base::Context& ctx, const std::string& id) const;
  void CompleteTaskByID(const base::Context& ctx, const std::string& id) const;
  // Runs `work` on an owned thread under a child of `ctx`.
  template <class F>
  void StartOwned(const base::Context& ctx, F work);

  provider::Router& router_;
  const std::vector<std::string> models_;
  const std::shared_ptr<const Client> client_;

  mutable std::mutex mu_;  // guards every field below
  std::string current_task_id_;
  std::string current_intent_;
  // Shared with the analyses that read it, so a long list is not copied
  // under the lock.
  std::shared_ptr<const std::vector<Task>> incomplete_tasks_ =
      std::make_shared<const std::vector<Task>>();
  std::vector<std::string> user_inputs_;  // oldest first, at most kMaxInputs
  SessionInfo session_;
  bool manual_override_ = false;
  base::CancelFunc cancel_analyze_;

  // Work started through StartInit and StartAnalyze; guarded by owned_mu_.
  struct Owned {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex owned_mu_;
  std::list<Owned> owned_;
  bool closing_ = false;
};

}  // namespace zedod::cli::presence
