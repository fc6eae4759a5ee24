// The UI model in a real terminal (tmux): the start-up screen at two sizes
// against golden captures, and a storm of resizes that leaves the scrollback
// with one header and one live area.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/tmux.h"

namespace {

using namespace std::chrono_literals;
using zedod::testkit::Tmux;

// The pane's text with each line's trailing blanks and the trailing empty
// lines removed.
std::string Tidy(const std::string& capture) {
  std::string out;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

// The capture once it holds `text` and two reads in a row agree (the frame
// is complete); empty when that does not happen in time. The wait is long:
// under a loaded sanitizer build the host takes seconds to start.
std::string SettledCapture(Tmux& t, std::string_view text) {
  if (!t.WaitForText(text, 60s)) return {};
  std::string last;
  for (int i = 0; i < 200; ++i) {
    auto c = t.Capture();
    if (!c) return {};
    std::string now = Tidy(*c);
    if (now == last && now.find(text) != std::string::npos) return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

size_t Occurrences(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Compares with the golden file; ZEDOD_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& got, const std::string& name) {
  const std::string path = std::string(ZEDOD_SOURCE_DIR) + "/tests/tui/testdata/" + name;
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path;
  std::ostringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden " << name;
}

TEST(TuiTmuxTest, StartScreenGoldens) {
  const struct {
    int rows, cols;
    const char* golden;
  } cases[] = {{24, 80, "start_80x24.txt"}, {10, 20, "start_20x10.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto started = Tmux::Start({TUI_HOST}, c.rows, c.cols);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    const std::string screen = SettledCapture(**started, "git(main)");
    ASSERT_FALSE(screen.empty()) << (*started)->Capture().value_or("");
    ExpectGolden(screen, c.golden);
  }
}

TEST(TuiTmuxTest, AResizeStormLeavesOneHeaderAndOneLiveArea) {
  auto started = Tmux::Start({TUI_HOST}, 24, 80);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  Tmux& t = **started;
  ASSERT_FALSE(SettledCapture(t, "git(main)").empty()) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("storm").has_value());
  ASSERT_TRUE(t.WaitForText("> storm", 60s));
  const std::pair<int, int> sizes[] = {{20, 60},  {30, 100}, {12, 40}, {24, 80},
                                       {40, 120}, {16, 50},  {24, 80}};
  for (const auto& [rows, cols] : sizes) ASSERT_TRUE(t.Resize(rows, cols).has_value());
  ASSERT_TRUE(t.SendBytes("!").has_value());
  const std::string screen = SettledCapture(t, "> storm!");
  ASSERT_FALSE(screen.empty()) << t.Capture().value_or("");
  EXPECT_EQ(Occurrences(screen, "Zedod Code"), 1u) << screen;
  EXPECT_EQ(Occurrences(screen, "/work/project"), 1u) << screen;
  EXPECT_EQ(Occurrences(screen, "storm"), 1u) << screen;
  EXPECT_EQ(Occurrences(screen, "git(main)"), 1u) << screen;
  EXPECT_EQ(Occurrences(screen, "manual approve"), 1u) << screen;
  // The final frame is the one for 80 columns: the header box's top is the
  // screen's first line and the box is 80 columns wide.
  EXPECT_TRUE(screen.starts_with("╭─")) << screen;
}

}  // namespace
