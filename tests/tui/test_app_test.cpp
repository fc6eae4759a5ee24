// The test application's agent against the loopback gateway: a recorded
// stream becomes the agent's events, in order, at the sink and in the record;
// a turn on a stream that never ends is cancelled.
#include "tui/test_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakegateway/fake_gateway.h"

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

}  // namespace
