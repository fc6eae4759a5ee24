// A resumed session in a real terminal (tmux): the stored exchange is
// replayed into the scrollback, then the run continues against the loopback
// gateway and its answer follows the replay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/harness.h"
#include "fakegateway/fake_gateway.h"
#include "testkit/tmux.h"

namespace {

using namespace std::chrono_literals;
using zedod::e2e::ReplaceAll;
using zedod::e2e::TextStream;
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::Response;
using zedod::testkit::Tmux;

TEST(TuiResumeTest, AResumedSessionReplaysThenContinuesItsRun) {
  char tmpl[] = "/tmp/tui-resume-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/project");
  FakeGateway gw;
  gw.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Carrying on\""), 16));

  auto started =
      Tmux::Start({"env", "TUI_HOST_GATEWAY=" + gw.BaseUrl(), "TUI_HOST_CWD=" + root + "/project",
                   "TUI_HOST_HOME=" + root, "TUI_HOST_RESUME=1", TUI_HOST},
                  24, 80);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  Tmux& t = **started;
  ASSERT_TRUE(t.WaitForText("Carrying on there!", 60s)) << t.Capture().value_or("");
  const std::string screen = t.Capture().value_or("");
  const size_t asked = screen.find("what did we do before?");
  const size_t replayed = screen.find("We replayed the earlier exchange.");
  const size_t pending = screen.find("carry on please");
  const size_t answer = screen.find("Carrying on there!");
  ASSERT_NE(asked, std::string::npos) << screen;
  ASSERT_NE(replayed, std::string::npos) << screen;
  ASSERT_NE(pending, std::string::npos) << screen;
  EXPECT_LT(asked, replayed);
  EXPECT_LT(replayed, pending);
  EXPECT_LT(pending, answer) << screen;
  // The continued run sent the whole stored conversation to the model.
  const auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("carry on please"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
