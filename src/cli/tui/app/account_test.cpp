// The account side of the session against real parts: the loopback account
// API (balance, team tasks, credit events), a loopback model gateway behind
// the real router, real bash hooks and a real git repository.
#include "cli/tui/app/account.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hooks.h"
#include "cli/auth/token_store.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::app {
namespace {

namespace termui = platform::termui;
using fakegateway::RecordedRequest;
using fakegateway::Response;
using localenv::testing::TempDir;

// Keeps what the session told analytics, one line per call.
class RecordingTracker final : public analytics::Tracker {
 public:
  void Close() override {}
  void Flush() override {}
  // The props are kept as their JSON dump, so a test compares keys, values and key order as one
  // string.
  void SetSuperProps(const analytics::Props& p) override { Add("super " + p.dump()); }
  void SetUserProfile(std::string_view id, const analytics::Props& p) override {
    Add(fmt::format("profile {} {}", id, p.dump()));
  }
  void Track(std::string_view name, const analytics::Props& p) override {
    Add(fmt::format("track {} {}", name, p.dump()));
  }
  // Returns a copy made under the lock, so a test can compare it while another thread may still be
  // adding lines.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The two workspaces differ where the purchase page does: kTeam has a public id, kOther an empty
// one. Their ids 7 and 9 tell the X-Workspace-ID headers apart.
const auth::Workspace kTeam{.id = 7, .public_id = "ws-7", .name = "Team", .role = "owner"};
const auth::Workspace kOther{.id = 9, .public_id = "", .name = "Other", .role = "member"};

class AccountTest : public ::testing::Test {
 protected:
  // The token store's getenv answers with the loopback's address whatever variable it is asked
  // for, which points account calls at api_. The lambda reads api_, declared before tokens_ and
  // therefore already built at this point.
  AccountTest()
      : tokens_(auth::TokenStoreOptions{
            .home = home_.path(), .getenv = [this](std::string_view) { return api_.BaseUrl(); }}),
        account_(tokens_) {
    // The handler holds mu_ for its whole run, because the tests change balance_fails_ and wait on
    // task_listings_ from their own thread.
    api_.SetHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.path.ends_with("/credits")) {
        if (balance_fails_) return Response::Error(500, R"({"code":1})");
        return Response::Json(R"({"code":0,"data":{"credits":12.34}})");
      }
      if (r.path.find("/presence/teamtasks") != std::string::npos) {
        // The target is kept rather than the path, because the test looks for the workspace and
        // the e-mail in the query.
        task_listings_.push_back(r.target);
        listed_.notify_all();
        return Response::Json(R"({"code":0,"data":[]})");
      }
      return Response::Error(404, "no");  // the credit events' upgrade among them
    });
  }

  // Builds a fresh set of dependencies for an account login; a test changes fields before moving
  // it into a SessionAccount. repo_url stays empty, so presence starts only where a test sets one.
  // The lambdas and pointers refer to the fixture, which outlives the accounts because those are
  // locals of the test body.
  AccountDeps Deps() {
    AccountDeps d;
    d.tracker = tracker_;
    d.router = &router_;
    d.start_cron = [this] { ++cron_starts_; };
    d.account = &account_;
    // The flag is read at each call, not when the dependencies are built, so a test can make the
    // token fail after the workspace choice has already used it.
    d.token = [this]() -> base::Result<std::string> {
      if (token_fails_) return base::Fail(base::Error("not logged in"));
      return std::string("tok");
    };
    // The trailing slash is deliberate: the root must come back unchanged, and a workspace path
    // must be joined to it without a double slash.
    d.account_site_url = "https://site.example/";
    d.cwd = home_.path();
    d.version = "1.2.3";
    d.session_id = [] { return std::string("s-1"); };
    d.model_id = [] { return std::string("anthropic/m"); };
    d.clock = &clock_;
    return d;
  }

  // The first team-task listing's target, once presence asked for it.
  std::string FirstTaskListing() {
    // The predicate covers a listing that arrived before the wait began as well as spurious
    // wakeups. After 60 seconds without one the result is empty, so the caller's checks fail
    // instead of hanging.
    std::unique_lock lock(mu_);
    listed_.wait_for(lock, std::chrono::seconds(60), [this] { return !task_listings_.empty(); });
    return task_listings_.empty() ? std::string() : task_listings_.front();
  }

  // The commands of a batch (or the command alone), run to their values.
  static std::vector<termui::Cmd> Parts(const termui::Cmd& cmd) {
    if (!cmd) return {};
    // The command has to be run to learn whether it yields a batch. A command that is not a batch
    // is returned after this first run, so a caller that runs it again executes it twice.
    termui::Msg msg = cmd();
    if (const auto* b = msg.As<termui::BatchMsg>()) return b->cmds;
    return {cmd};
  }

  // Declaration order matters: tokens_ uses api_ and home_, and account_ uses tokens_. Members are
  // destroyed in reverse, so each of them outlives its users.
  fakegateway::FakeGateway api_;
  TempDir home_;
  auth::TokenStore tokens_;
  auth::AccountAPI account_;
  provider::Router router_;
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  int cron_starts_ = 0;
  // Atomic because the token source may be called from a worker thread while the test flips the
  // flag.
  std::atomic<bool> token_fails_{false};
  std::mutex mu_;  // guards balance_fails_ and task_listings_
  std::condition_variable listed_;
  bool balance_fails_ = false;
  std::vector<std::string> task_listings_;
};

// Each row allows one step more: an API key gets the cron scheduler alone, an account login adds
// the credit subscription and its command, and a repository with a remote adds presence, tips and
// the intent extractor.
TEST_F(AccountTest, WorkspaceChoiceStartsWhatTheLoginAllows) {
  struct Case {
    const char* name;
    bool api_key;
    std::string repo_url;
    bool want_cmd, want_credits, want_presence;
  } cases[] = {
      {"api key", true, "git@example.com:team/app.git", false, false, false},
      {"account outside a repository", false, "", true, true, false},
      {"account in a repository", false, "git@example.com:team/app.git", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture and would otherwise add up over the rows, breaking the
    // check for exactly one start.
    cron_starts_ = 0;
    AccountDeps d = Deps();
    d.api_key_mode = c.api_key;
    d.repo_url = c.repo_url;
    SessionAccount acct(std::move(d));
    // The user must be set before the workspace is chosen, since that choice starts presence,
    // whose task listing carries the e-mail.
    acct.SetUserInfo(core::UserInfo{.id = "u1", .name = "Ada", .email = "ada@example.com"});
    termui::Cmd cmd = acct.SetWorkspace(kTeam);
    EXPECT_EQ(cmd != nullptr, c.want_cmd);
    EXPECT_EQ(acct.CreditsSubscribed(), c.want_credits);
    EXPECT_EQ(acct.PresenceClient() != nullptr, c.want_presence);
    EXPECT_EQ(acct.TipsManager() != nullptr, c.want_presence);
    EXPECT_EQ(acct.Extractor() != nullptr, c.want_presence);
    EXPECT_EQ(acct.WorkspaceName(), "Team");
    EXPECT_EQ(cron_starts_, 1);
    // The last choice is remembered for account logins only.
    EXPECT_EQ(account_.GetLastWorkspaceID("tok"), c.api_key ? 0 : 7);
    // Without presence no listing is ever requested, and FirstTaskListing would sit out its full
    // 60 seconds.
    if (c.want_presence) {
      // Presence lists the user's open tasks of this repository in the workspace.
      const std::string listing = FirstTaskListing();
      EXPECT_NE(listing.find("workspace_id=7"), std::string::npos) << listing;
      EXPECT_NE(listing.find("user_email=ada%40example.com"), std::string::npos) << listing;
    }
    // Drops the remembered workspace between rows. Otherwise the 7 stored by the second row would
    // satisfy the third row's check even if that choice stored nothing.
    std::remove(account_.CachePath().c_str());
  }
}

// The login's token is needed to remember a choice. When it cannot be had, the choice still goes
// through but the lookup finds 0, meaning no workspace.
TEST_F(AccountTest, WorkspaceWithoutATokenIsNotRemembered) {
  token_fails_ = true;
  SessionAccount acct(Deps());
  (void)acct.SetWorkspace(kTeam);
  EXPECT_EQ(account_.GetLastWorkspaceID("tok"), 0);
}

TEST_F(AccountTest, WorkspaceHeaderReachesModelRequests) {
  // A second gateway plays the model, so its request list holds model calls only and can be
  // counted.
  fakegateway::FakeGateway model;
  model.SetHandler([](const RecordedRequest&) {
    return Response::Json(R"({"id":"m1","type":"message","role":"assistant","model":"m",)"
                          R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                          R"("usage":{"input_tokens":1,"output_tokens":1}})");
  });
  // Retries are off so that each call leaves exactly one request, which the count of three and the
  // indexes below depend on.
  auto llm = std::make_shared<llm::ziruva::Ziruva>(
      llm::ziruva::Config{.base_url = model.BaseUrl(),
                          .token_source = [] { return base::Result<std::string>("token"); },
                          .retry = {.max_retries = 0}});
  // The factory hands out the one shared provider, registered under the prefix of "anthropic/m".
  // The second and third calls therefore check that a new header reaches a provider that has
  // already served a request.
  router_.Register("anthropic", [llm] { return llm; });
  // A failed ASSERT leaves only this lambda, not the test; the request count below then catches a
  // call that never reached the gateway.
  auto call = [this] {
    provider::ChatParams p;
    p.model = "anthropic/m";
    p.messages = {message::Message{.role = "user", .content = {message::TextBlock{"hi"}}}};
    p.max_tokens = 16;
    auto got = router_.For(p.model)->Chat(base::Context::Background(), p);
    ASSERT_TRUE(got) << got.error().What();
  };

  AccountDeps d = Deps();
  // API-key mode shows that the header does not depend on an account login, and it keeps credits
  // and presence out of the test.
  d.api_key_mode = true;
  SessionAccount acct(std::move(d));
  call();
  (void)acct.SetWorkspace(kTeam);
  call();
  (void)acct.SetWorkspace(kOther);
  call();
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first call came before any choice and must carry no header at all, not an empty or zero
  // one.
  EXPECT_FALSE(reqs[0].HasHeader("X-Workspace-ID"));
  EXPECT_EQ(reqs[1].Header("X-Workspace-ID"), "7");
  EXPECT_EQ(reqs[2].Header("X-Workspace-ID"), "9");
}

// A failed read still has to deliver CreditsInitMsg, with an empty balance, so the UI learns that
// the read is over.
TEST_F(AccountTest, StartingBalanceReadOrLeftUnset) {
  struct Case {
    const char* name;
    bool token_fails, balance_fails;
    std::optional<double> want;
  } cases[] = {
      {"balance", false, false, 12.34},
      {"balance read fails", false, true, std::nullopt},
      {"no token", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      balance_fails_ = c.balance_fails;
    }
    SessionAccount acct(Deps());
    auto parts = Parts(acct.SetWorkspace(kTeam));
    // Set after the choice and before the balance command runs: the command fetches its token when
    // it is run, so this failure hits the read alone.
    token_fails_ = c.token_fails;
    // The order is relied on below. Only the second part is run, because the first waits for a
    // credit event and the gateway answers the events' upgrade with 404.
    ASSERT_EQ(parts.size(), 2u);  // the credit wait and the balance read
    termui::Msg msg = parts[1]();
    const auto* init = msg.As<core::CreditsInitMsg>();
    ASSERT_NE(init, nullptr);
    // Stops the test here on a mismatch, before an empty balance could be dereferenced.
    ASSERT_EQ(init->balance.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(init->balance->total, *c.want);
    }
    token_fails_ = false;
  }
}

// All steps run on one account in order, since use is the starting balance minus the current one.
// Starting at 50, an update to 47.5 gives 2.5 and one to 0 gives 50; a new start at 10 brings it
// back to 0.
TEST_F(AccountTest, CreditTextsAndSessionUse) {
  SessionAccount acct(Deps());
  EXPECT_EQ(acct.CreditsText(), "");
  EXPECT_FALSE(acct.CreditsExhausted());

  // The exhausted flag follows the status text exactly, not the amount: "Exhausted" with a capital
  // does not count, nor does a negative total marked "normal". The total 0.04 shows that the text
  // is rounded to one decimal while the use stays exact at 49.96.
  struct Step {
    bool init;
    double total;
    const char* status;
    std::string text;
    bool exhausted;
    double used;
  } steps[] = {
      {true, 12.34, "normal", "12.3 credits", false, 0},
      {true, 50, "normal", "50.0 credits", false, 0},
      {false, 47.5, "normal", "47.5 credits", false, 2.5},
      {false, 0, "exhausted", "0.0 credits (exhausted)", true, 50},
      {false, 0.04, "Exhausted", "0.0 credits", false, 49.96},
      {false, -1e300, "normal", fmt::format("{:.1f} credits", -1e300), false, 50 + 1e300},
      {true, 10, "normal", "10.0 credits", false, 0},  // another workspace's start
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    const core::CreditsBalance b{.total = s.total, .status = s.status};
    if (s.init) {
      acct.InitCredits(b);
    } else {
      acct.UpdateCredits(b);
    }
    EXPECT_EQ(acct.CreditsText(), s.text);
    EXPECT_EQ(acct.CreditsExhausted(), s.exhausted);
    EXPECT_DOUBLE_EQ(acct.SessionCreditsUsed(), s.used);
  }
}

TEST_F(AccountTest, PurchasePageOfTheWorkspace) {
  SessionAccount acct(Deps());
  EXPECT_EQ(acct.CreditsPurchaseURL(), "https://site.example/");
  AccountDeps d = Deps();
  // API-key mode starts no credit subscription, yet the purchase page still follows the chosen
  // workspace.
  d.api_key_mode = true;
  SessionAccount keyed(std::move(d));
  (void)keyed.SetWorkspace(kTeam);
  EXPECT_EQ(keyed.CreditsPurchaseURL(), "https://site.example/workspace/ws-7?tab=credits");
  (void)keyed.SetWorkspace(kOther);
  EXPECT_EQ(keyed.CreditsPurchaseURL(), "https://site.example/");
  // An id from the backend stays one path segment.
  (void)keyed.SetWorkspace(auth::Workspace{.id = 3, .public_id = "a/../b?x#\x1b]0;t\a"});
  // Slashes, the question mark, the hash and the control bytes are percent-encoded, while the dots
  // stay. With its slashes encoded, ".." can no longer act as a parent folder, and "?tab=credits"
  // remains the only query.
  EXPECT_EQ(keyed.CreditsPurchaseURL(),
            "https://site.example/workspace/a%2F..%2Fb%3Fx%23%1B%5D0%3Bt%07?tab=credits");
}

// Subscribing again must end the old wait, or a command for the replaced workspace would keep its
// worker thread blocked and could deliver stale events.
TEST_F(AccountTest, ReplacedSubscriptionEndsItsWaitAndLeavesOneRunning) {
  SessionAccount acct(Deps());
  termui::Cmd first = acct.SubscribeCredits(7);
  ASSERT_TRUE(first);
  termui::Cmd second = acct.SubscribeCredits(9);
  ASSERT_TRUE(second);
  // The first subscription was stopped: its wait delivers nothing at once.
  EXPECT_FALSE(first());
  EXPECT_TRUE(acct.CreditsSubscribed());
  EXPECT_TRUE(acct.WaitForCredits());

  AccountDeps d = Deps();
  d.api_key_mode = true;
  SessionAccount keyed(std::move(d));
  // Nothing was subscribed here, so there is no command at all rather than one that waits without
  // end.
  EXPECT_FALSE(keyed.WaitForCredits());
}

// A response time needs a finished run before the prompt, and each finished run yields at most
// one. The fake clock makes the gaps exact.
TEST_F(AccountTest, TotalsAndResponseTimesAsTheExitSummaryReadsThem) {
  SessionAccount acct(Deps());
  acct.RecordUserMessage();  // nothing finished yet: no response time
  acct.RecordRunCompleted();
  // The gap from the finished run to the next prompt becomes the first entry, 3200 ms. That prompt
  // uses up the run's end, so the one a second later adds nothing.
  clock_.Advance(std::chrono::milliseconds(3200));
  acct.RecordUserMessage();
  clock_.Advance(std::chrono::seconds(1));
  acct.RecordUserMessage();  // during the next run: none
  acct.RecordInterruption();
  acct.RecordRunCompleted();
  clock_.Advance(std::chrono::milliseconds(15));
  acct.RecordUserMessage();
  acct.UpdateTokenUsage(10, 5, 3, 2);
  acct.UpdateTokenUsage(1, 1, 0, 0);
  // A value beyond 32 bits shows that the sums are kept in 64: 10 + 1 + 2^40 must come out whole.
  acct.UpdateTokenUsage(int64_t{1} << 40, 0, 0, 0);

  const SessionTotals t = acct.Totals();
  EXPECT_EQ(t.user_messages, 4);
  EXPECT_EQ(t.interruptions, 1);
  EXPECT_EQ(t.response_times_ms, (std::vector<int64_t>{3200, 15}));
  EXPECT_EQ(t.input_tokens, 11 + (int64_t{1} << 40));
  EXPECT_EQ(t.output_tokens, 6);
  EXPECT_EQ(t.cache_read_tokens, 3);
  EXPECT_EQ(t.cache_create_tokens, 2);
  // Only the interruption sends an event; prompts, finished runs and token counts change the
  // totals without telling analytics.
  EXPECT_EQ(tracker_->Lines(), (std::vector<std::string>{"track action_run_interrupted {}"}));
}

// The e-mail stands in for a missing id as the analytics identity. With neither, nothing is sent,
// even if a name and a creation date are known. An id without any profile field sets the super
// property but sends no profile.
TEST_F(AccountTest, UserInfoSetsTheHeaderTextAndTheAnalyticsIdentity) {
  struct Case {
    core::UserInfo info;
    std::string display;  // after the call; starts as "before"
    std::vector<std::string> analytics;
  } cases[] = {
      {{"u1", "Ada", "ada@example.com", "2026-01-02"},
       "Ada (ada@example.com)",
       {R"(super {"user_id":"u1"})",
        R"(profile u1 {"$created":"2026-01-02","$email":"ada@example.com","$name":"Ada"})"}},
      {{"", "", "ada@example.com", ""},
       "ada@example.com",
       {R"(super {"user_id":"ada@example.com"})",
        R"(profile ada@example.com {"$email":"ada@example.com"})"}},
      {{"u2", "Ada", "", ""},
       "before",
       {R"(super {"user_id":"u2"})", R"(profile u2 {"$name":"Ada"})"}},
      {{"", "Ada", "", "2026-01-02"}, "before", {}},
      {{"u3", "", "", ""}, "before", {R"(super {"user_id":"u3"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // Replaced before Deps() copies the pointer, so each row's account writes to an empty tracker.
    tracker_ = std::make_shared<RecordingTracker>();
    SessionAccount acct(Deps());
    acct.SetUserInfo(core::UserInfo{.name = "B", .email = "before"});
    // The first SetUserInfo call sends its own identity lines; counting them lets the comparison
    // below look only at what the second call added.
    auto baseline = tracker_->Lines().size();
    acct.SetUserInfo(c.info);
    // "before" in the table stands for the text left by the first call, "B (before)", which must
    // survive when no new e-mail arrives.
    EXPECT_EQ(acct.UserDisplay(), c.display == "before" ? "B (before)" : c.display);
    auto lines = tracker_->Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + baseline, lines.end()), c.analytics);
  }
}

TEST_F(AccountTest, AnalyticsAtLoginAndWorkspaceChoice) {
  SessionAccount acct(Deps());
  // Without a login just made this must add nothing, so the expected list starts with the second
  // call's lines.
  acct.RecordLoginEvents(false, "oauth");
  acct.RecordLoginEvents(true, "oauth");
  acct.RecordWorkspacePageShown();
  acct.RecordWorkspaceSelected("auto_single");
  AccountDeps d = Deps();
  d.api_key_mode = true;
  // This account shares the tracker with the first, so its line comes last in the list. Choosing
  // the workspace sets super properties only; the selection event is sent by
  // RecordWorkspaceSelected.
  SessionAccount keyed(std::move(d));
  (void)keyed.SetWorkspace(kTeam);
  EXPECT_EQ(tracker_->Lines(),
            (std::vector<std::string>{
                R"(super {"view":"login"})",
                "track session_login_page {}",
                R"(track action_login_completed {"mode":"oauth","source":"startup"})",
                R"(super {"view":"workspace_picker"})",
                "track session_workspace_page {}",
                R"(track action_workspace_selected {"source":"auto_single"})",
                R"(super {"view":"session","workspace_id":7})",
            }));

  AccountDeps quiet = Deps();
  // A missing tracker silences analytics but must not keep the header text from being set.
  quiet.tracker = nullptr;
  SessionAccount untracked(std::move(quiet));
  untracked.SetUserInfo(core::UserInfo{.id = "u", .name = "A", .email = "a@b"});
  untracked.RecordInterruption();
  EXPECT_EQ(untracked.UserDisplay(), "A (a@b)");
}

// A hook engine with one Notification command hook, run by the real executor.
std::unique_ptr<agent::HookEngine> NotificationHooks(const std::string& dir, std::string command) {
  hook::Settings s;
  hook::Handler h;
  h.type = "command";
  h.command = std::move(command);
  s.hooks[std::string(hook::kNotification)].emplace_back("",
                                                         std::vector<hook::Handler>{std::move(h)});
  auto executor = std::make_shared<localenv::HookExecutor>();
  executor->project_dir = dir;
  return std::make_unique<agent::HookEngine>(
      agent::HookEngineConfig{.settings = std::move(s), .executor = executor},
      agent::HookAgentView{.session_id = [] { return std::string("s-1"); }, .cwd = dir});
}

// Only a block decision or exit code 2 holds a notification back. Another failure or unreadable
// output lets it through, so a broken hook does not silence the user's notifications.
TEST_F(AccountTest, NotificationHooksGateTheDesktopNotification) {
  const std::string seen = home_ / "seen.json";
  struct Case {
    const char* name;
    std::string command;  // empty: no hook engine
    bool want;
  } cases[] = {
      {"no hooks", "", true},
      {"allows", "cat > " + seen, true},
      {"blocks", "cat > " + seen + R"(; echo '{"decision":"block","reason":"quiet hours"}')",
       false},
      {"approves", R"(echo '{"decision":"approve"}')", true},
      {"exits 2", "exit 2", false},
      {"fails", "echo no >&2; exit 1", true},
      {"answers garbage", R"(printf '\x00\xff{"decision":')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's capture, so the input checked below can only come from this row's
    // hook.
    std::remove(seen.c_str());
    std::unique_ptr<agent::HookEngine> engine;
    if (!c.command.empty()) engine = NotificationHooks(home_.path(), c.command);
    AccountDeps d = Deps();
    // The engine is captured by reference and declared before the account, so it is still alive
    // whenever the account asks for it. For the first row it is null, which means no hooks.
    d.hooks = [&engine] { return engine.get(); };
    SessionAccount acct(std::move(d));
    EXPECT_EQ(acct.ShouldNotify("permission_prompt", "zedod", "Bash wants to run"), c.want);
    // Only the rows whose command starts with cat save the hook's standard input, so only they
    // have a file to parse.
    if (c.command.starts_with("cat")) {
      auto input = base::json::Parse(localenv::testing::Slurp(seen));
      ASSERT_TRUE(input) << localenv::testing::Slurp(seen);
      EXPECT_EQ((*input)["hook_event_name"], "Notification");
      EXPECT_EQ((*input)["notification_type"], "permission_prompt");
      EXPECT_EQ((*input)["title"], "zedod");
      EXPECT_EQ((*input)["message"], "Bash wants to run");
      EXPECT_EQ((*input)["session_id"], "s-1");
    }
  }
}

// Returns the shell's status, 0 on success. The folder is single-quoted and so must not contain a
// single quote itself; args is left unquoted for the shell to split.
int Git(const std::string& dir, const std::string& args) {
  return std::system(("git -C '" + dir + "' " + args + " >/dev/null 2>&1").c_str());
}

TEST_F(AccountTest, BranchPollReadsTheRepositoryAndNothingOutsideOne) {
  TempDir repo;
  ASSERT_EQ(Git(repo.path(), "init -q"), 0);
  // The identity is passed on the command line so the commit works on a machine without a git
  // configuration.
  ASSERT_EQ(Git(repo.path(), "-c user.name=t -c user.email=t@e commit -q --allow-empty -m init"),
            0);
  // The slash in the name checks that the whole branch name is returned, not just its last part.
  ASSERT_EQ(Git(repo.path(), "checkout -q -b feature/x"), 0);
  TempDir plain;
  // A new branch reaches the UI; the known one, or none (no repository),
  // only arms the next look on the timer's thread, waking nothing.
  struct Case {
    std::string dir;
    std::string known;
    std::string want;  // empty: the poll goes on without a message
  } cases[] = {{repo.path(), "main", "feature/x"},
               {repo.path(), "feature/x", ""},
               {plain.path(), "main", ""},
               {plain / "missing", "main", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.known);
    AccountDeps d = Deps();
    d.cwd = c.dir;
    d.git_branch = c.known;
    d.branch_poll_interval = std::chrono::milliseconds(5);
    SessionAccount acct(std::move(d));
    termui::Cmd cmd = acct.RefreshGitBranchCmd();
    ASSERT_TRUE(cmd);
    // The command only yields a timer message. The test calls its function by hand, as the toolkit
    // would after the delay, so no real time passes.
    termui::Msg tick = cmd();
    const auto* t = tick.As<termui::TickMsg>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->delay, std::chrono::milliseconds(5));
    termui::Msg got = t->fn(std::chrono::steady_clock::now());
    if (c.want.empty()) {
      const auto* again = got.As<termui::TickMsg>();
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->delay, std::chrono::milliseconds(5));
      // Looks once more to show that the poll keeps re-arming itself and does not stop after one
      // quiet look.
      EXPECT_TRUE(again->fn(std::chrono::steady_clock::now()).Is<termui::TickMsg>());
      continue;
    }
    const auto* branch = got.As<core::GitBranchTickMsg>();
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->branch, c.want);
    // Storing the branch is left to whoever receives the message; the poll itself changes no field
    // of the account.
    acct.SetGitBranch(branch->branch);
    EXPECT_EQ(acct.GitBranch(), c.want);
  }
}

}  // namespace
}  // namespace zedod::cli::tui::app
