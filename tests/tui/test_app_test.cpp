// The test application's agent against the loopback gateway: a recorded
// stream becomes the agent's events, in order, at the sink and in the record;
// a turn on a stream that never ends is cancelled; side questions answered
// by the agent reach the UI model's side-question panel, an answer to an
// older question is dropped and a failure shows in the panel.
#include "tui/test_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/core/model.h"
#include "cli/tui/core/service_msgs.h"
#include "e2e/harness.h"
#include "fakegateway/fake_gateway.h"
#include "platform/termui/msg.h"

namespace {

using namespace std::chrono_literals;
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::Response;
using zedod::tuitest::TestApp;

std::vector<std::string> TypesOf(const std::vector<zedod::event::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(zedod::event::GetType(e));
  return out;
}

TEST(TuiTestApp, ATurnAgainstTheGatewayReachesTheSinkInOrder) {
  FakeGateway gateway;
  gateway.Enqueue(
      Response::Sse(zedod::fakegateway::WireBody("anthropic-messages/basic_response.txt"), 7));
  TestApp app({.gateway_url = gateway.BaseUrl(), .cwd = "/", .home = "/"});
  std::vector<std::string> sunk;  // written on the turn's thread, read after WaitRun
  app.SetEventSink([&](const zedod::event::Event& e) { sunk.push_back(zedod::event::GetType(e)); });

  ASSERT_TRUE(app.StartRun("say hello"));
  const auto result = app.WaitRun(60s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().What();

  const std::vector<std::string> want = {"TEXT_MESSAGE_START",   "TEXT_MESSAGE_CONTENT",
                                         "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
                                         "TEXT_MESSAGE_END",     "USAGE_UPDATE"};
  EXPECT_EQ(TypesOf(app.Events()), want);
  EXPECT_EQ(sunk, want);
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_EQ(gateway.Requests()[0].Header("Authorization"), "Bearer test-token");
  EXPECT_NE(gateway.Requests()[0].body.find("say hello"), std::string::npos);
}

TEST(TuiTestApp, CancelEndsATurnThatNeverAnswersAndAnotherMayStart) {
  FakeGateway gateway;
  Response hang = Response::Sse(std::vector<zedod::fakegateway::Chunk>{});
  hang.ending = zedod::fakegateway::Ending::kHang;
  gateway.Enqueue(hang);
  TestApp app({.gateway_url = gateway.BaseUrl(), .cwd = "/", .home = "/"});

  ASSERT_TRUE(app.StartRun("wait"));
  EXPECT_FALSE(app.StartRun("second"));  // one turn at a time
  for (int i = 0; i < 2000 && gateway.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gateway.Requests().size(), 1u);
  app.CancelRun();
  const auto result = app.WaitRun(60s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);

  gateway.Enqueue(
      Response::Sse(zedod::fakegateway::WireBody("anthropic-messages/basic_response.txt"), 7));
  ASSERT_TRUE(app.StartRun("again"));
  const auto again = app.WaitRun(60s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
}

// The side-question panel as the model sees it.
class RecordedSidePanel final : public zedod::cli::tui::core::Panel,
                                public zedod::cli::tui::core::SideQuestionPanel {
 public:
  std::string View(int, int) override { return "btw"; }
  bool IsSideQuestion() const override { return true; }
  const std::vector<std::string>& History() const override { return history; }
  void SetResponse(std::string a) override { answers.push_back(std::move(a)); }
  void SetError(std::string e) override { errors.push_back(std::move(e)); }
  void SetFrame(int) override {}
  std::vector<std::string> history;
  std::vector<std::string> answers;
  std::vector<std::string> errors;
};

TEST(TuiTestApp, SideQuestionAnswersReachTheirPanelAndOlderOnesAreDropped) {
  namespace core = zedod::cli::tui::core;
  using zedod::e2e::ReplaceAll;
  using zedod::e2e::TextStream;
  FakeGateway gateway;
  gateway.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Stale\""), 16));
  gateway.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Fresh\""), 16));
  gateway.Enqueue(Response::Error(
      400, "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
           "\"bad \x1b[2J\"}}"));
  TestApp app({.gateway_url = gateway.BaseUrl(), .cwd = "/", .home = "/"});
  core::Model m(app);
  m.services = &app;
  m.Update(zedod::platform::termui::WindowSizeMsg{80, 24});
  auto panel = std::make_shared<RecordedSidePanel>();
  m.active_panel = panel;

  // The user asks, then asks again before the first answer is in.
  panel->history = {"first?"};
  m.Update(core::BtwSpinnerStartMsg{});
  const zedod::platform::termui::Msg older = app.SideQuestionCmd("first?")();
  panel->history.push_back("second?");
  const zedod::platform::termui::Msg newer = app.SideQuestionCmd("second?")();

  m.Update(older);
  EXPECT_TRUE(panel->answers.empty());
  EXPECT_FALSE(m.spinner.Has("btw"));
  m.Update(core::BtwSpinnerStartMsg{});
  m.Update(newer);
  EXPECT_EQ(panel->answers, std::vector<std::string>{"Fresh there!"});
  EXPECT_FALSE(m.spinner.Has("btw"));

  // A failing model call ends in the panel's error, escapes in caret form.
  panel->history.push_back("third?");
  m.Update(core::BtwSpinnerStartMsg{});
  m.Update(app.SideQuestionCmd("third?")());
  ASSERT_EQ(panel->errors.size(), 1u);
  EXPECT_NE(panel->errors[0].find("^[[2J"), std::string::npos) << panel->errors[0];
  EXPECT_EQ(panel->errors[0].find('\x1b'), std::string::npos);
  EXPECT_FALSE(m.spinner.Has("btw"));

  // Each question went to the model; none was added to the conversation.
  const auto reqs = gateway.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].body.find("first?"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("second?"), std::string::npos);
  EXPECT_TRUE(app.Messages().empty());
}

TEST(TuiTestApp, ASideQuestionStillWaitingEndsWhenTheAppCloses) {
  FakeGateway gateway;
  Response hang = Response::Sse(std::vector<zedod::fakegateway::Chunk>{});
  hang.ending = zedod::fakegateway::Ending::kHang;
  gateway.Enqueue(hang);
  TestApp app({.gateway_url = gateway.BaseUrl(), .cwd = "/", .home = "/"});
  zedod::platform::termui::Msg result;
  std::thread asking([&] { result = app.SideQuestionCmd("anyone?")(); });
  for (int i = 0; i < 2000 && gateway.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gateway.Requests().size(), 1u);
  app.Close();
  asking.join();
  const auto* msg = result.As<zedod::cli::tui::core::BtwResultMsg>();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->question, "anyone?");
  EXPECT_TRUE(msg->err.has_value());
}

}  // namespace
