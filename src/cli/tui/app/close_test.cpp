// Close: the session summary of a session without messages, the counters a
// typed prompt adds, the drains bounded by their limit, and the remote
// control's disconnect that records nothing without a connection.
#include <atomic>
#include <algorithm>
#include <thread>

#include "cli/localenv/agent_background_parent.h"
#include "cli/tui/app/app_test_support.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;

class CloseTest : public AppFixture {};

TEST_F(CloseTest, AQuietSessionStillSendsItsSummary) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  app->Close();
  const auto sent = tracker->Named("session_summary");
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].props;
  EXPECT_EQ(p["user_message_count"], 0);
  EXPECT_EQ(p["user_interruptions"], 0);
  EXPECT_EQ(p["credits_used"], 0.0);
  EXPECT_EQ(p["total_turns"], 0);
  EXPECT_FALSE(p.contains("user_response_times"));
  EXPECT_TRUE(p.contains("duration_ms"));
  EXPECT_EQ(tracker->closed(), 1);
  app->Close();  // once only
  EXPECT_EQ(tracker->Named("session_summary").size(), 1u);
}

// A background run can outlast the launcher's bounded shutdown; once its
// parent is revoked, nothing it calls reaches the agent, which may be gone.
TEST_F(CloseTest, ARevokedBackgroundParentReachesNoAgent) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  auto parent = std::make_shared<localenv::AgentBackgroundParent>(&app->Agent());
  parent->Revoke();
  app->Close();
  app.reset();  // the agent is gone
  parent->EmitTaskStatus("task_1");
  EXPECT_FALSE(parent->BuildTerminalNotification("task_1").has_value());
  parent->SendTaskNotification(agent::TaskNotification{});
  const env::BackgroundSpec spec{.task_id = "task_1", .kind = "background_agent"};
  auto run = parent->RunBackgroundSubAgent(base::Context::Background(), spec);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "the session has closed");
}

TEST_F(CloseTest, TheCountersReachTheSummary) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  app->RecordUserMessage();  // before any turn ended: no response time
  app->RecordRunCompleted();
  app->RecordUserMessage();
  app->RecordInterruption();
  app->Close();
  const auto sent = tracker->Named("session_summary");
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].props;
  EXPECT_EQ(p["user_message_count"], 2);
  EXPECT_EQ(p["user_interruptions"], 1);
  ASSERT_TRUE(p.contains("user_response_times"));
  EXPECT_EQ(p["user_response_times"].size(), 1u);
}

TEST_F(CloseTest, SlowDrainsDoNotHoldTheExitBeyondTheirLimit) {
  // Every call after the first turn's answer hangs: the next-action
  // suggestion and any memory extraction never end on their own.
  std::atomic<bool> hang{false};
  {
    std::lock_guard lock(mu_);
    handler = [&hang](const RecordedRequest& r) {
      if (hang.load() || r.body.find("first-turn") == std::string::npos) {
        return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
      }
      hang = true;
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  AppOptions o = Options();
  o.drain_limit = std::chrono::milliseconds(200);
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"first-turn"}}));
  const auto start = std::chrono::steady_clock::now();
  app->Close();
  // Generous for a loaded machine, far below an unbounded wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(tracker->Named("session_summary").size(), 1u);
}

TEST_F(CloseTest, StopWithoutAConnectionRecordsNothing) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  app->StopWechat();
  app->Close();
  EXPECT_TRUE(tracker->Named("remote_control_disconnected").empty());
}

TEST_F(CloseTest, RemoteControlConnectsWithASlashedBaseAndDisconnects) {
  fakegateway::FakeGateway bot;
  bot.SetHandler([](const RecordedRequest&) {
    return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();  // a long poll
  });
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->StartWechat({.token = "bot-token", .base_url = bot.BaseUrl() + "/svc"}));
  ASSERT_TRUE(bot.WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_EQ(bot.Requests()[0].path, "/svc/ilink/bot/getupdates");
  const auto names = app->Agent().ToolNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "weixin_reply"), names.end());
  EXPECT_EQ(tracker->Named("remote_control_connected").size(), 1u);
  app->StopWechat();  // ends the long poll and joins the poller
  EXPECT_EQ(tracker->Named("remote_control_disconnected").size(), 1u);
  app->StopWechat();  // harmless when not connected
  app->Close();
  EXPECT_EQ(tracker->Named("remote_control_disconnected").size(), 1u);
}

}  // namespace
}  // namespace zedod::cli::tui::app
