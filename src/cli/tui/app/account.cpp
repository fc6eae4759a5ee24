/*
 * Holds what a session knows about its user, workspace and credits, and passes changes on to
 * analytics, presence and the credits feed. SetWorkspace is the centre: it sets the routing
 * header, starts the scheduled work, tags analytics and, for an account login, starts presence and
 * returns the credit commands. Those commands yield one message each, so the next credit event
 * needs a new call to WaitForCredits. User details should be set before the workspace, because
 * presence reads them when it starts. Only the session totals are guarded by a mutex.
 */
#include "cli/tui/app/account.h"

#include <fmt/format.h>

#include <utility>

#include "agent/hooks.h"
#include "cli/presence/session.h"
#include "cli/tui/core/service_host.h"
#include "hook/hook.h"
#include "platform/termui/commands.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::app {

namespace termui = platform::termui;
using analytics::Props;

namespace {

core::CreditsBalance CoreCreditsBalance(const auth::CreditsBalance& b) {
  return core::CreditsBalance{.total = b.total, .status = b.status};
}

// Waits on `sub`'s events under `ctx`: one CreditsUpdateMsg, or nothing once
// the events end. The command holds the subscription, so a wait still
// running when the subscription is replaced reads a live (closed) queue.
termui::Cmd WaitForCreditEvent(std::shared_ptr<auth::CreditsSubscription> sub, base::Context ctx) {
  return [sub = std::move(sub), ctx = std::move(ctx)]() -> termui::Msg {
    auto ev = sub->Events().Receive(ctx);
    if (!ev) return {};
    return termui::Msg(core::CreditsUpdateMsg{.credits = CoreCreditsBalance(ev->credits),
                                              .change_type = ev->change_type});
  };
}

}  // namespace

SessionAccount::SessionAccount(AccountDeps deps)
    : deps_(std::move(deps)), git_branch_(deps_.git_branch) {}

SessionAccount::~SessionAccount() {
  // A wait command may still share the subscription, so dropping this object's pointer would not
  // end it; stopping it does.
  StopCredits();
  // Extractors cancel and join their threads; tips go before the extractor
  // their provider points at.
  for (auto& set : presence_) set.tips.reset();
  presence_.clear();
}

// ---- the signed-in user ----

void SessionAccount::SetUserInfo(const core::UserInfo& info) {
  user_name_ = info.name;
  user_email_ = info.email;
  // Both parts give "name (email)" and an email alone stands by itself. With only a name the
  // display text stays as it was.
  if (!info.name.empty() && !info.email.empty()) {
    user_display_ = info.name + " (" + info.email + ")";
  } else if (!info.email.empty()) {
    user_display_ = info.email;
  }
  // The email stands in for a missing id. With neither there is nobody to attach events to, so
  // analytics is left alone, though the name and email are already stored above.
  const std::string& user_id = info.id.empty() ? info.email : info.id;
  if (user_id.empty() || !deps_.tracker) return;
  deps_.tracker->SetSuperProps(Props{{"user_id", user_id}});
  Props profile = Props::object();
  // Only the fields that are present are sent, so an unknown value does not go out as an empty
  // one.
  if (!info.name.empty()) profile["$name"] = info.name;
  if (!info.email.empty()) profile["$email"] = info.email;
  if (!info.created_at.empty()) profile["$created"] = info.created_at;
  if (!profile.empty()) deps_.tracker->SetUserProfile(user_id, profile);
}

void SessionAccount::SetUserInfo(const auth::UserInfo& info) {
  SetUserInfo(core::UserInfo{
      .id = info.id, .name = info.name, .email = info.email, .created_at = info.created_at});
}

void SessionAccount::RecordLoginEvents(bool just_logged_in, std::string_view mode) {
  if (!just_logged_in || !deps_.tracker) return;
  // Set ahead of the two events below, so the view is already in place when they are tracked.
  deps_.tracker->SetSuperProps(Props{{"view", "login"}});
  deps_.tracker->Track("session_login_page", Props::object());
  deps_.tracker->Track("action_login_completed",
                       Props{{"mode", std::string(mode)}, {"source", "startup"}});
}

// ---- analytics around the workspace choice and runs ----

void SessionAccount::RecordWorkspacePageShown() {
  if (!deps_.tracker) return;
  deps_.tracker->SetSuperProps(Props{{"view", "workspace_picker"}});
  deps_.tracker->Track("session_workspace_page", Props::object());
}

void SessionAccount::RecordWorkspaceSelected(std::string_view source) {
  if (!deps_.tracker) return;
  deps_.tracker->Track("action_workspace_selected", Props{{"source", std::string(source)}});
}

void SessionAccount::TrackEvent(std::string_view name) {
  if (deps_.tracker) deps_.tracker->Track(name, Props::object());
}

// ---- session totals ----

void SessionAccount::RecordUserMessage() {
  // Taken before the lock, so time spent waiting for the mutex does not count towards the response
  // time.
  const auto now = deps_.clock ? deps_.clock->SteadyNow() : std::chrono::steady_clock::now();
  std::lock_guard lock(metrics_mu_);
  ++totals_.user_messages;
  // Only the first message after a finished run gives a response time. A run that ends at 5000 ms
  // and a message at 7500 ms add 2500; a second message at 8000 ms adds nothing, because the mark
  // has been cleared.
  if (last_run_completed_) {
    totals_.response_times_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_run_completed_).count());
    last_run_completed_.reset();
  }
}

void SessionAccount::RecordRunCompleted() {
  const auto now = deps_.clock ? deps_.clock->SteadyNow() : std::chrono::steady_clock::now();
  std::lock_guard lock(metrics_mu_);
  // Overwrites an earlier mark, so with two runs and no message between them the time counts from
  // the later one.
  last_run_completed_ = now;
}

void SessionAccount::RecordInterruption() {
  {
    std::lock_guard lock(metrics_mu_);
    ++totals_.interruptions;
  }
  // Called after the inner block has released the lock, so the tracker does not run under the
  // totals' mutex.
  TrackEvent("action_run_interrupted");
}

void SessionAccount::UpdateTokenUsage(int64_t input, int64_t output, int64_t cache_read,
                                      int64_t cache_create) {
  std::lock_guard lock(metrics_mu_);
  // The figures are added up, so callers pass the tokens used since the last call and not a
  // running total.
  totals_.input_tokens += input;
  totals_.output_tokens += output;
  totals_.cache_read_tokens += cache_read;
  totals_.cache_create_tokens += cache_create;
}

SessionTotals SessionAccount::Totals() const {
  std::lock_guard lock(metrics_mu_);
  // Copied while the lock is held, so the caller gets one consistent set of figures that later
  // updates do not change.
  return totals_;
}

// ---- the workspace ----

termui::Cmd SessionAccount::SetWorkspace(const auth::Workspace& ws) {
  workspace_ = ws;
  // Set before anything is started below, so the scheduled work and presence begin with the chosen
  // workspace already on the router.
  if (deps_.router != nullptr) deps_.router->SetHeader("X-Workspace-ID", std::to_string(ws.id));
  if (deps_.start_cron) deps_.start_cron();
  if (deps_.tracker)
    deps_.tracker->SetSuperProps(Props{{"workspace_id", ws.id}, {"view", "session"}});
  // With an API key it ends here: no remembered workspace, no presence and no credit commands. The
  // header, scheduled work and analytics above apply to both kinds of login.
  if (deps_.api_key_mode) return nullptr;

  if (deps_.account != nullptr && deps_.token) {
    // A missing or empty token skips only the remembering of this workspace; presence and credits
    // still go ahead.
    if (auto token = deps_.token(); token && !token->empty()) {
      deps_.account->SetLastWorkspaceID(*token, ws.id);
    }
  }
  if (!deps_.repo_url.empty()) StartPresence(ws.id);
  return termui::Batch({SubscribeCredits(ws.id), ReadBalanceCmd(ws.id)});
}

void SessionAccount::StartPresence(int64_t workspace_id) {
  if (deps_.router == nullptr || deps_.account == nullptr) return;
  const std::string model = deps_.model_id ? deps_.model_id() : std::string();
  // Filled from the values of this moment. A later SetUserInfo or SetGitBranch changes only this
  // object's own fields and passes nothing on to a presence set that is already running.
  presence::WorkspaceSelection sel{
      .account_login = true,
      .api_base_url = deps_.account->BaseURL(),
      .token_source = deps_.token,
      .workspace_id = workspace_id,
      .repo_url = deps_.repo_url,
      .branch = git_branch_,
      .user_name = user_name_,
      .user_email = user_email_,
      .session_id = deps_.session_id ? deps_.session_id() : std::string(),
      .client_version = deps_.version,
      .models = config::ResolveChain(config::SideModelsOrNull(deps_.side_models), "presence",
                                     provider::ResolveRouting(model)),
  };
  const auto history = deps_.messages ? deps_.messages() : std::vector<message::Message>{};
  auto started = presence::StartPresence(deps_.ctx, *deps_.router, std::move(sel), history);
  // Both halves are required. Without either one no set is stored, and the accessors below keep
  // returning the previous set, or null if there was none.
  if (!started.client || !started.extractor) return;

  PresenceSet set;
  set.client = std::move(started.client);
  set.extractor = std::move(started.extractor);
  // The callbacks below hold their own shared reference, so the client lives as long as the
  // provider that calls it.
  std::shared_ptr<const presence::Client> client = set.client;
  const base::Context ctx = deps_.ctx;
  // The session is a bare pointer to the extractor owned by the same set. Moving the set into the
  // list does not move the extractor itself, but the provider has to be destroyed first, which the
  // destructor takes care of.
  auto provider = std::make_shared<tips::TeamTaskProvider>(tips::TeamTaskProvider::Options{
      .list = [client](const base::Context& c,
                       const presence::GetTasksFilter& f) { return client->GetTasks(c, f); },
      .update =
          [client](const base::Context& c, std::string_view id, presence::UpdateTaskRequest req) {
            return client->UpdateTask(c, id, std::move(req));
          },
      .session = set.extractor.get(),
      .repo_url = deps_.repo_url,
      .user_email = user_email_,
      .call_ctx = [ctx]() -> std::optional<base::Context> { return ctx; },
  });
  set.tips = std::make_unique<tips::Manager>(
      std::vector<std::shared_ptr<tips::Provider>>{std::move(provider)});
  // Earlier sets are kept until destruction while the accessors return the newest, so pointers
  // handed out before a change of workspace stay valid.
  presence_.push_back(std::move(set));
}

std::shared_ptr<const presence::Client> SessionAccount::PresenceClient() const {
  return presence_.empty() ? nullptr : presence_.back().client;
}

// The pointer is borrowed and null until presence has started. After another workspace is chosen
// this may return a different extractor, so it is better asked for again than kept.
presence::IntentExtractor* SessionAccount::Extractor() const {
  return presence_.empty() ? nullptr : presence_.back().extractor.get();
}

tips::Manager* SessionAccount::TipsManager() const {
  return presence_.empty() ? nullptr : presence_.back().tips.get();
}

void SessionAccount::AnalyzeIntent(std::string_view text) {
  // Without presence the text is simply dropped; callers need not check first.
  if (auto* x = Extractor()) x->StartAnalyze(deps_.ctx, std::string(text));
}

// ---- credits ----

void SessionAccount::StopCredits() {
  if (credits_) credits_->Stop();
}

termui::Cmd SessionAccount::SubscribeCredits(int64_t workspace_id) {
  // The old subscription is stopped before it is let go, because a wait command already running
  // holds it too and would otherwise go on waiting for the old workspace.
  StopCredits();
  // Cleared before the early return, so that without an account or token source WaitForCredits
  // returns null instead of waiting on a stopped subscription.
  credits_.reset();
  if (deps_.account == nullptr || !deps_.token) return nullptr;
  credits_ = std::make_shared<auth::CreditsSubscription>(*deps_.account, workspace_id, deps_.token,
                                                         deps_.credits_feed);
  return WaitForCreditEvent(credits_, deps_.wait_ctx);
}

// Meant to be called again after each credit update, since one command delivers a single event. It
// reuses the current subscription and does not open another.
termui::Cmd SessionAccount::WaitForCredits() const {
  if (!credits_) return nullptr;
  return WaitForCreditEvent(credits_, deps_.wait_ctx);
}

termui::Cmd SessionAccount::ReadBalanceCmd(int64_t workspace_id) const {
  if (deps_.account == nullptr || !deps_.token) return nullptr;
  // Captures copies of what it needs and not this object, and asks for the token when it runs, so
  // the request does not use one fetched earlier.
  return [account = deps_.account, token_source = deps_.token, workspace_id]() -> termui::Msg {
    core::CreditsInitMsg msg;
    auto token = token_source();
    // A failed token or balance read still returns the message, with its balance left unset, so
    // the receiver learns that the attempt is over.
    if (!token) return termui::Msg(std::move(msg));
    auto balance = account->GetCreditsBalance(*token, workspace_id);
    if (balance) msg.balance = CoreCreditsBalance(*balance);
    return termui::Msg(std::move(msg));
  };
}

void SessionAccount::InitCredits(const core::CreditsBalance& b) {
  // Only the first reading sets the starting balance; UpdateCredits leaves it alone, so the two
  // can be compared.
  credits_initial_ = b.total;
  SetCredits(b);
}

void SessionAccount::UpdateCredits(const core::CreditsBalance& b) { SetCredits(b); }

void SessionAccount::SetCredits(const core::CreditsBalance& b) {
  credits_current_ = b.total;
  credits_exhausted_ = b.status == "exhausted";
  // One decimal place: a total of 12.34 reads "12.3 credits", with " (exhausted)" added when the
  // status says so.
  credits_text_ = fmt::format("{:.1f} credits", b.total);
  if (credits_exhausted_) credits_text_ += " (exhausted)";
}

std::string SessionAccount::CreditsPurchaseURL() const {
  // Trailing slashes are removed because both results below add their own; otherwise the address
  // would contain a double slash.
  std::string site = deps_.account_site_url;
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (!workspace_ || workspace_->public_id.empty()) return site + "/";
  // The id is escaped as a single path segment, so a slash inside it cannot add another level to
  // the address.
  return site + "/workspace/" + presence::EscapePathSegment(workspace_->public_id) + "?tab=credits";
}

// ---- notifications ----

bool SessionAccount::ShouldNotify(std::string_view type, std::string_view title,
                                  std::string_view message) {
  agent::HookEngine* hooks = deps_.hooks ? deps_.hooks() : nullptr;
  // Without a hook engine nobody can object, so the notification is shown.
  if (hooks == nullptr) return true;
  hook::Input input;
  input.notification_type = std::string(type);
  input.title = std::string(title);
  input.message = std::string(message);
  const hook::MergedOutput merged =
      hooks->RunFull(deps_.ctx, hook::kNotification, std::move(input));
  // Only a merged decision to block holds the notification back; any other outcome, including no
  // decision, lets it through.
  return merged.decision != hook::kDecisionBlock;
}

// ---- the git branch ----

termui::Cmd SessionAccount::RefreshGitBranchCmd() const {
  return core::RefreshGitBranchCmd(deps_.cwd, deps_.branch_poll_interval, git_branch_);
}

void SessionAccount::SetGitBranch(std::string branch) {
  // An empty name is ignored, so the last known branch stays when a refresh finds none.
  if (!branch.empty()) git_branch_ = std::move(branch);
}

}  // namespace zedod::cli::tui::app
