// The account side of the interactive session: who is signed in (and how the
// header shows it), the product-analytics recordings of login, workspace
// choice and runs, the session's token and response-time totals that the
// exit summary reads, the choice of the account workspace with everything it
// starts (the X-Workspace-ID header, the cron scheduler and, for an account
// login, the last-workspace memory, team presence, team-task tips and the
// credit subscription), the credit balance and its texts, the gate that lets
// a "Notification" hook stop a desktop notification, and the git branch poll.
//
// The App builds one SessionAccount at the end of its construction and
// forwards the matching ServiceHost, TurnHost, AppInfo and WorkspaceHost
// calls to it; App::Close reads Totals() and SessionCreditsUsed().
//
// THREAD-SAFETY: every operation runs on the UI thread, except SetUserInfo
// and RecordLoginEvents, which the entry point calls before the UI starts,
// and the totals: metrics_mu_ guards them, so the Record* calls, the usage
// sums and Totals() may come from any thread. Analytics calls are made after
// that lock is released. The commands returned (branch poll, balance read,
// credit wait) run on toolkit worker threads and touch no field: they hand
// their result back as a UI message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cli/analytics/tracker.h"
#include "cli/auth/account_api.h"
#include "cli/auth/auth.h"
#include "cli/auth/credits_feed.h"
#include "cli/presence/client.h"
#include "cli/presence/intent.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/tips/tips.h"
#include "config/side_models.h"
#include "message/message.h"
#include "platform/termui/msg.h"
#include "provider/router.h"

namespace zedod::agent {
class HookEngine;
}

namespace zedod::cli::tui::app {

// The account site when the App names none: its root is the purchase page
// without a workspace, "/workspace/<public id>?tab=credits" the one with.
inline constexpr std::string_view kDefaultAccountSiteURL = "https://zedod.dev";

// What the account side needs of the session. Everything is read on the UI
// thread unless said otherwise.
struct AccountDeps {
  base::Context ctx = base::Context::Background();  // the session's: presence, hooks
  // The UI commands' waits (the next credit event): ended when the program
  // stops.
  base::Context wait_ctx = base::Context::Background();
  std::shared_ptr<analytics::Tracker> tracker;  // null: no analytics
  // The model router: the X-Workspace-ID header and presence's side model.
  // Null: neither. Must outlive the SessionAccount.
  provider::Router* router = nullptr;
  // Starts the cron scheduler; the App makes it run once per session.
  std::function<void()> start_cron;

  bool api_key_mode = false;  // signed in with an API key, not an account
  // The account API and the login's token source; used for account logins
  // only. `account` must outlive the SessionAccount.
  const auth::AccountAPI* account = nullptr;
  auth::TokenSource token;
  std::string account_site_url = std::string(kDefaultAccountSiteURL);

  std::string repo_url;    // the origin remote's URL; empty outside a repository with one
  std::string cwd;         // the branch poll's folder
  std::string git_branch;  // the branch read at start
  std::string version;     // the program's
  std::function<std::string()> session_id;
  std::function<std::string()> model_id;  // the session's model as chosen
  std::optional<config::SideModelSettings> side_models;
  // The agent's conversation, which presence reads when it starts.
  std::function<std::vector<message::Message>()> messages;
  // The agent's hook engine; null (or none): every notification goes out.
  std::function<agent::HookEngine*()> hooks;

  // Seams for tests; the defaults are the real ones.
  const base::Clock* clock = nullptr;  // response times; the system clock when null
  std::chrono::nanoseconds branch_poll_interval = std::chrono::seconds(2);
  auth::CreditsFeedOptions credits_feed;
};

// The session's totals as the exit summary reads them.
struct SessionTotals {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_create_tokens = 0;
  int64_t user_messages = 0;
  int64_t interruptions = 0;
  // The time from each successful run's end to the next prompt, in order.
  std::vector<int64_t> response_times_ms;
};

class SessionAccount {
 public:
  explicit SessionAccount(AccountDeps deps);
  // Stops the credit subscription and the presence threads.
  ~SessionAccount();
  SessionAccount(const SessionAccount&) = delete;
  SessionAccount& operator=(const SessionAccount&) = delete;

  // ---- the signed-in user ----
  // Sets the user shown in the header ("Name (e-mail)", or the e-mail
  // alone; a name alone keeps the old text) and the analytics identity.
  void SetUserInfo(const core::UserInfo& info);
  void SetUserInfo(const auth::UserInfo& info);
  // The login page and its completion, when a login just happened.
  void RecordLoginEvents(bool just_logged_in, std::string_view mode);
  std::string UserDisplay() const { return user_display_; }
  std::string UserName() const { return user_name_; }
  std::string UserEmail() const { return user_email_; }

  // ---- analytics around the workspace choice and runs ----
  void RecordWorkspacePageShown();
  // "auto_single" or "preselected" (the panel's choice tracks "manual").
  void RecordWorkspaceSelected(std::string_view source);
  // One event, no properties; nothing without a tracker.
  void TrackEvent(std::string_view name);

  // ---- session totals (any thread) ----
  void RecordUserMessage();
  void RecordRunCompleted();
  void RecordInterruption();
  void UpdateTokenUsage(int64_t input, int64_t output, int64_t cache_read, int64_t cache_create);
  SessionTotals Totals() const;

  // ---- the workspace ----
  // Binds the workspace and starts what belongs to it; the returned command
  // reads the starting balance and waits for the first credit event (none
  // in API-key mode). A later call replaces everything it started.
  platform::termui::Cmd SetWorkspace(const auth::Workspace& ws);
  std::string WorkspaceName() const { return workspace_ ? workspace_->name : std::string(); }
  const std::optional<auth::Workspace>& CurrentWorkspace() const { return workspace_; }

  // Team presence, present after a choice with an account login in a
  // repository with a remote.
  std::shared_ptr<const presence::Client> PresenceClient() const;
  presence::IntentExtractor* Extractor() const;
  tips::Manager* TipsManager() const;
  // One analysis step of a prompt's text, on the extractor's own thread.
  void AnalyzeIntent(std::string_view text);

  // ---- credits ----
  // Ends the previous subscription and starts one for `workspace_id`; the
  // command waits for its first event (none when it has no events).
  platform::termui::Cmd SubscribeCredits(int64_t workspace_id);
  // Waits for the next credit event: CreditsUpdateMsg, or nothing once the
  // subscription has ended; none without a subscription.
  platform::termui::Cmd WaitForCredits() const;
  void InitCredits(const core::CreditsBalance& b);
  void UpdateCredits(const core::CreditsBalance& b);
  std::string CreditsText() const { return credits_text_; }
  bool CreditsExhausted() const { return credits_exhausted_; }
  double SessionCreditsUsed() const { return credits_initial_ - credits_current_; }
  std::string CreditsPurchaseURL() const;
  bool CreditsSubscribed() const { return credits_ != nullptr; }

  // ---- notifications ----
  // False only when the "Notification" hooks' merged decision is "block".
  bool ShouldNotify(std::string_view type, std::string_view title, std::string_view message);

  // ---- the git branch ----
  // The branch poll: GitBranchTickMsg once `cwd` is on a branch other than
  // the one known (looked at every interval without waking the UI).
  platform::termui::Cmd RefreshGitBranchCmd() const;
  // Stores a non-empty branch; an empty one keeps the old.
  void SetGitBranch(std::string branch);
  std::string GitBranch() const { return git_branch_; }

 private:
  // A workspace's presence objects. Superseded sets are kept until the
  // session ends: a tip on screen or a pick on a worker may still use them.
  struct PresenceSet {
    std::shared_ptr<const presence::Client> client;
    std::unique_ptr<presence::IntentExtractor> extractor;
    std::unique_ptr<tips::Manager> tips;
  };
  void StartPresence(int64_t workspace_id);
  platform::termui::Cmd ReadBalanceCmd(int64_t workspace_id) const;
  void SetCredits(const core::CreditsBalance& b);
  void StopCredits();

  AccountDeps deps_;

  std::string user_name_;
  std::string user_email_;
  std::string user_display_;
  std::optional<auth::Workspace> workspace_;
  std::string git_branch_;

  std::vector<PresenceSet> presence_;  // the current set last

  std::shared_ptr<auth::CreditsSubscription> credits_;
  std::string credits_text_;
  double credits_initial_ = 0;
  double credits_current_ = 0;
  bool credits_exhausted_ = false;

  // metrics_mu_ guards totals_ and last_run_completed_.
  mutable std::mutex metrics_mu_;
  SessionTotals totals_;
  std::optional<std::chrono::steady_clock::time_point> last_run_completed_;
};

}  // namespace zedod::cli::tui::app
