// A long tool output in the interactive session: the block shows the first
// lines and a count of the rest, also when the screen is drawn again after a
// resize (the block kept only what it shows), while the model is sent the
// whole output.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "e2e/terminal_run.h"

namespace zedod::e2e {
namespace {

using namespace std::chrono_literals;
using fakegateway::Response;

TEST(ToolOutputE2E, ALongOutputShowsItsHeadAndCountAndTheModelGetsAllOfIt) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", R"({"command": "seq 1 1500"})"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto t =
      StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}, .rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> "));
  ASSERT_TRUE(TypeLine(*t, "count please"));
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << TerminalText(*t);
  // The block as printed: its first four lines and the count of the rest.
  auto shows_block = [](const testkit::VirtualTerminal& vt) {
    const std::string all = [&] {
      std::string s;
      for (const auto& line : vt.AllLines()) s += line + "\n";
      return s;
    }();
    return all.find("└ 1\n      2\n      3\n      4\n      … +1496 lines\n") != std::string::npos;
  };
  EXPECT_TRUE(t->WaitFor(shows_block, 30s)) << TerminalText(*t);
  // A resize draws every block again, this one from what it kept.
  t->Resize(30, 90);
  EXPECT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal& vt) {
        return shows_block(vt) && vt.ScreenText().find("Hello there!") != std::string::npos;
      },
      30s))
      << TerminalText(*t);

  // The model got the whole output, to its last line.
  const auto requests = h.gateway().Requests();
  ASSERT_GE(requests.size(), 2u);
  std::string all = "\"";  // the result's text, from its start
  for (int i = 1; i <= 1500; ++i) all += std::to_string(i) + "\\n";
  EXPECT_NE(requests[1].body.find(all), std::string::npos);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
