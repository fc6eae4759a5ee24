// The session over a real UI program (no terminal): in the direct Anthropic
// mode, which has no workspace to choose, SetProgram starts what the choice
// would (the scheduler, the replay of a resumed conversation); an agent
// event before SetProgram reaches nobody.
#include <atomic>

#include "base/json.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/app/ui_test_util.h"
#include "cli/tui/core/workspace.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

class ProgramTest : public AppFixture {};

TEST_F(ProgramTest, ADirectResumeReplaysOnceTheProgramRuns) {
  testing::Watchdog watchdog("ADirectResumeReplaysOnceTheProgramRuns");
  std::string id;
  {
    auto first = Make(Options());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->RunTurn({message::TextBlock{"remember-this"}}));
    id = first->SessionID();
    first->Close();
  }
  AppOptions o = Options();
  o.resume_id = id;
  o.anthropic_api_key = "sk-ant-direct";
  o.auth.reset();
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  ASSERT_FALSE(app->Messages().empty());
  // Before the program: dropped, no error.
  app->HandleEvent(event::Event(event::UsageUpdateEvent{.input_tokens = 1}));

  testing::RecordingModel model;
  bool replay = false;
  model.on = [&](const platform::termui::Msg& m) -> platform::termui::Cmd {
    if (!m.Is<core::ResumeStartMsg>()) return nullptr;
    replay = true;
    return platform::termui::Quit();
  };
  testing::DiscardOutput out;
  platform::termui::Program program(model, testing::NoTerminal(&out));
  app->SetProgram(program);
  EXPECT_TRUE(app->CronStarted());
  ASSERT_TRUE(program.Run().has_value());
  EXPECT_TRUE(replay);
  app->Close();
}

// Disconnecting from the UI thread while the poller waits for room in the
// full UI queue: the UI thread never waits for the poller (which waits for
// the UI thread); Close ends it.
TEST_F(ProgramTest, DisconnectOnTheUIThreadNeverWaitsForAPostingPoller) {
  testing::Watchdog watchdog("DisconnectOnTheUIThreadNeverWaitsForAPostingPoller");
  const std::string state = home() + "/.zedod/channels/weixin";
  std::filesystem::create_directories(state);
  ASSERT_TRUE(remotecontrol::wechat::AddToAllowlist(state, "friend", 0));
  std::string msgs;
  for (int i = 0; i < 300; ++i) {
    base::json::Json m = {{"message_type", 1},
                          {"from_user_id", "friend"},
                          {"context_token", "ct"},
                          {"create_time_ms", 0},
                          {"item_list", {{{"type", 1}, {"text_item", {{"text", "m" + std::to_string(i)}}}}}}};
    msgs += (i ? "," : "") + m.dump();
  }
  std::atomic<bool> sent{false};
  fakegateway::FakeGateway bot;
  bot.SetHandler([&](const fakegateway::RecordedRequest&) {
    if (sent.exchange(true)) return fakegateway::Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
    return fakegateway::Response::Json(R"({"ret":0,"get_updates_buf":"c1","msgs":[)" + msgs + "]}");
  });

  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  testing::RecordingModel model;
  model.on = [&](const platform::termui::Msg& m) -> platform::termui::Cmd {
    if (!m.Is<core::WeixinInboundMsg>()) return nullptr;
    app->StopWechat();  // on the UI thread, with the poller still posting
    return platform::termui::Quit();
  };
  testing::DiscardOutput out;
  platform::termui::Program program(model, testing::NoTerminal(&out));
  app->SetProgram(program);
  ASSERT_TRUE(app->StartWechat({.token = "t", .base_url = bot.BaseUrl()}));
  ASSERT_TRUE(program.Run().has_value());
  EXPECT_EQ(tracker->Named("remote_control_disconnected").size(), 1u);
  app->Close();  // joins the poller: its remaining posts are dropped
}

}  // namespace
}  // namespace zedod::cli::tui::app
