// Choosing the workspace at start against the loopback account API: named
// in advance and found or unknown, one workspace, several (the last used
// first), a load error and its retry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/auth/account_api.h"
#include "cli/auth/token_store.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/static_panel.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// Records what the model sets and keeps the two callbacks public, so a test can press select or
// retry directly without sending keys.
class ChooserPanel final : public panel::StaticPanel, public WorkspaceChooser {
 public:
  ChooserPanel() : StaticPanel({"workspaces"}) {}
  void SetWorkspaces(std::vector<auth::Workspace> ws) override {
    workspaces = std::move(ws);
    // A list replaces an earlier error. The retry test depends on this, since the same panel first
    // shows the failure and then the workspaces.
    error.clear();
  }
  void SetError(std::string text) override { error = std::move(text); }

  std::vector<auth::Workspace> workspaces;
  std::string error;
  WorkspaceHost::SelectFunc select;
  WorkspaceHost::RetryFunc retry;
};

// Runs the real token store and account API against a gateway inside the test, so a choice passes
// through actual requests and JSON. The public fields are the knobs and the records: set ids,
// preselected and the failure flags before the model runs, then read chosen, sources and
// panels_made.
class AccountHost final : public WorkspaceHost {
 public:
  // Members are built in declaration order, not in the order written here: api, home_ and clock_
  // must exist before tokens_ uses them, and tokens_ before account_. The getenv hook answers
  // every variable name with the gateway's address, so no setting of the real environment leaks
  // in.
  AccountHost()
      : tokens_(auth::TokenStoreOptions{
            .home = home_.path(),
            .getenv = [this](std::string_view) { return api.BaseUrl() + "/"; },
            .clock = &clock_}),
        account_(tokens_) {
    api.SetHandler([this](const fakegateway::RecordedRequest& r) {
      if (r.path != "/code/api/v1/workspaces") return fakegateway::Response::Error(404, "no");
      // Counted before the failure check, so a load answered with 500 counts too, while a request
      // to another path does not.
      ++fetches;
      if (fail.load()) return fakegateway::Response::Error(500, "down");
      std::string items;
      for (int id : ids) {
        // Doubled braces print one brace, and the first placeholder is the comma, empty for the
        // first item. With ids 3 and 5 the result is an object for "w3", a comma, then an object
        // for "w5".
        items += fmt::format(R"({}{{"id":{},"public_id":"w{}","name":"ws {}","role":"owner"}})",
                             items.empty() ? "" : ",", id, id, id);
      }
      return fakegateway::Response::Json(R"({"code":0,"data":{"workspaces":[)" + items + "]}}");
    });
  }

  int64_t PreselectedWorkspaceID() const override { return preselected; }
  base::Result<std::string> Token() const override {
    if (token_fails) return std::unexpected(base::Error("not logged in"));
    return std::string("tok");
  }
  const auth::AccountAPI& Account() const override { return account_; }
  termui::Cmd SetWorkspace(const auth::Workspace& ws) override {
    chosen.push_back(ws.id);
    // No command of its own, so whatever SelectWorkspace returns in these tests comes from the
    // resume step alone.
    return nullptr;
  }
  void TrackWorkspaceSelected(std::string_view source) override {
    sources.emplace_back(source);
  }
  bool HasStoredConversation() const override { return stored_conversation; }
  PanelParts NewWorkspacePanel(SelectFunc select, RetryFunc retry) override {
    auto p = std::make_shared<ChooserPanel>();
    p->select = std::move(select);
    p->retry = std::move(retry);
    panel = p;
    ++panels_made;
    // The same object goes out twice, as the owning panel and as the chooser the model fills. The
    // copy kept in panel lets a test inspect it after the model has let go.
    return {p, p.get()};
  }

  fakegateway::FakeGateway api;
  std::vector<int> ids;
  std::atomic<bool> fail{false};
  std::atomic<int> fetches{0};
  int64_t preselected = 0;
  bool token_fails = false;
  bool stored_conversation = false;
  std::vector<int64_t> chosen;
  std::vector<std::string> sources;
  std::shared_ptr<ChooserPanel> panel;
  int panels_made = 0;

 private:
  localenv::testing::TempDir home_;
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  auth::TokenStore tokens_;
  auth::AccountAPI account_;
};

// The model is built from app, so app must stay declared above it. The host is only pointed to,
// which is why each test declares it before the run. Once the constructor returns, the start-up
// commands have been driven and the outcome can be checked.
struct ChoiceRun {
  StaticAppInfo app;
  Model m{app};
  std::vector<std::string> printed;
  explicit ChoiceRun(AccountHost& host) {
    m.workspace_host = &host;
    testing::Drive(m, m.Init(), printed);
  }
};

std::vector<int64_t> IdsOf(const std::vector<auth::Workspace>& ws) {
  std::vector<int64_t> out;
  for (const auto& w : ws) out.push_back(w.id);
  return out;
}

TEST(WorkspaceChoiceTest, PreselectedFoundIsChosenAtOnce) {
  AccountHost host;
  host.ids = {3, 5, 7};
  host.preselected = 5;
  ChoiceRun run(host);
  EXPECT_EQ(host.chosen, (std::vector<int64_t>{5}));
  EXPECT_EQ(host.sources, (std::vector<std::string>{"preselected"}));
  // Zero panels shows that the preselected path went straight to SelectWorkspace and did not flash
  // a panel first.
  EXPECT_EQ(host.panels_made, 0);
  EXPECT_EQ(run.m.active_panel, nullptr);
}

TEST(WorkspaceChoiceTest, PreselectedUnknownOpensThePanelWithTheList) {
  AccountHost host;
  host.ids = {3, 5};
  // 99 is not among the ids served, so the message carries neither an error nor a workspace, only
  // the list.
  host.preselected = 99;
  ChoiceRun run(host);
  EXPECT_TRUE(host.chosen.empty());
  ASSERT_TRUE(host.panel);
  EXPECT_EQ(run.m.active_panel, host.panel);
  EXPECT_EQ(IdsOf(host.panel->workspaces), (std::vector<int64_t>{3, 5}));
}

TEST(WorkspaceChoiceTest, OneWorkspaceIsChosenWithoutAsking) {
  AccountHost host;
  host.ids = {42};
  ChoiceRun run(host);
  EXPECT_EQ(host.chosen, (std::vector<int64_t>{42}));
  EXPECT_EQ(host.sources, (std::vector<std::string>{"auto_single"}));
  EXPECT_EQ(run.m.active_panel, nullptr);  // the panel shown while loading is closed
}

TEST(WorkspaceChoiceTest, SeveralFillThePanelLastUsedFirstAndAPickClosesIt) {
  AccountHost host;
  host.ids = {3, 5, 7};
  // Uses the same token that Token() returns. Marking 7 as last used moves it to the front and
  // leaves the others in their order: 3, 5, 7 becomes 7, 3, 5.
  host.Account().SetLastWorkspaceID("tok", 7);
  ChoiceRun run(host);
  ASSERT_TRUE(host.panel);
  EXPECT_EQ(run.m.active_panel, host.panel);
  EXPECT_EQ(IdsOf(host.panel->workspaces), (std::vector<int64_t>{7, 3, 5}));
  EXPECT_TRUE(host.chosen.empty());
  // Index 1 is workspace 3 in the reordered list. The argument refers into the panel, which
  // host.panel keeps alive while SelectWorkspace drops the model's own pointers.
  testing::Drive(run.m, host.panel->select(host.panel->workspaces[1]), run.printed);
  EXPECT_EQ(host.chosen, (std::vector<int64_t>{3}));
  EXPECT_EQ(host.sources, (std::vector<std::string>{"manual"}));
  EXPECT_EQ(run.m.active_panel, nullptr);
  EXPECT_EQ(host.panels_made, 1);
}

TEST(WorkspaceChoiceTest, LoadErrorShowsInThePanelAndRetryLoadsAgain) {
  AccountHost host;
  host.ids = {3, 5};
  host.fail = true;
  ChoiceRun run(host);
  ASSERT_TRUE(host.panel);
  EXPECT_TRUE(host.panel->error.starts_with("Failed to load workspaces: ")) << host.panel->error;
  EXPECT_TRUE(host.panel->error.ends_with(". Press Enter to retry.")) << host.panel->error;
  host.fail = false;
  testing::Drive(run.m, host.panel->retry(), run.printed);
  EXPECT_TRUE(host.panel->error.empty());
  EXPECT_EQ(IdsOf(host.panel->workspaces), (std::vector<int64_t>{3, 5}));
  // Still one panel after the failure and the retry: OpenWorkspacePanel found it active and left
  // it in place.
  EXPECT_EQ(host.panels_made, 1);
}

TEST(WorkspaceChoiceTest, NoTokenIsALoadErrorToo) {
  AccountHost host;
  host.ids = {3};
  host.token_fails = true;
  ChoiceRun run(host);
  ASSERT_TRUE(host.panel);
  EXPECT_NE(host.panel->error.find("not logged in"), std::string::npos) << host.panel->error;
  // The missing token stops the load before any request goes out, yet it reaches the panel the
  // same way as a failed request.
  EXPECT_EQ(host.fetches.load(), 0);
  EXPECT_TRUE(host.chosen.empty());
}

TEST(WorkspaceChoiceTest, AResumedConversationStartsRightAfterTheChoice) {
  for (bool stored : {false, true}) {
    AccountHost host;
    host.ids = {3, 5};
    host.stored_conversation = stored;
    ChoiceRun run(host);
    ASSERT_TRUE(host.panel);
    const termui::Cmd after = host.panel->select(host.panel->workspaces[0]);
    bool resumed = false;
    // As this host's SetWorkspace gives no command, the result is either null or the resume
    // command itself. The batch is searched as well, so the test keeps working if the host starts
    // to return a command.
    if (after) {
      const termui::Msg msg = after();
      resumed = msg.Is<ResumeStartMsg>();
      if (const auto* b = msg.As<termui::BatchMsg>()) {
        for (const auto& c : b->cmds) resumed = resumed || (c && c().Is<ResumeStartMsg>());
      }
    }
    EXPECT_EQ(resumed, stored);
  }
}

TEST(WorkspaceChoiceTest, ALoginInsideTheUIOpensTheChoiceAndSwitchesWithoutResuming) {
  struct Case {
    std::vector<int> ids;
    std::vector<int64_t> chosen;  // with no key press
    std::string error;
  };
  const std::vector<Case> cases = {
      {{7}, {7}, ""},  // one: chosen at once, no resume follows
      {{}, {}, "No workspaces found. Press Enter to retry."},
      {{3, 5}, {}, ""},
  };
  for (const Case& c : cases) {
    AccountHost host;
    // A nonzero preselected id together with the later check for one WorkspacesLoadedMsg shows
    // that a login asks for the full list and does not reuse the id named at start.
    host.preselected = 9;  // start-up went through the preselected path
    host.stored_conversation = true;
    StaticAppInfo app;
    Model m{app};
    m.workspace_host = &host;
    std::vector<std::string> printed;
    testing::Drive(m, [] { return termui::Msg(termui::WindowSizeMsg{80, 24}); }, printed);
    host.ids = c.ids;
    const termui::Cmd cmd = m.Update(LoginResultMsg{{"1", "Ada", "ada@example.com", ""}, {}});
    // The batch holds the repaint and the load; the load yields the list.
    std::vector<termui::Msg> loaded;
    // Commands are run by hand here, not through Drive, so the list message can be held back and
    // the result of applying it looked at on its own.
    const termui::Msg batch = cmd();
    ASSERT_TRUE(batch.Is<termui::BatchMsg>());
    for (const auto& sub : batch.As<termui::BatchMsg>()->cmds) {
      if (!sub) continue;
      termui::Msg got = sub();
      if (got.Is<WorkspacesLoadedMsg>()) loaded.push_back(got);
    }
    ASSERT_EQ(loaded.size(), 1u);
    const termui::Cmd after = m.Update(loaded[0]);
    EXPECT_EQ(host.chosen, c.chosen);
    if (!c.chosen.empty()) {
      EXPECT_EQ(m.active_panel, nullptr);
      // The switch alone: no resume of the stored conversation.
      EXPECT_FALSE(after && after().Is<ResumeStartMsg>());
    } else {
      ASSERT_TRUE(host.panel);
      EXPECT_EQ(m.active_panel, host.panel);
      EXPECT_EQ(host.panel->error, c.error);
    }
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
