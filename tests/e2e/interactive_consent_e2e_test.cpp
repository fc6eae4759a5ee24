// The permission question of the real zedod in a terminal (the pty and
// libvterm harness) against the loopback gateway, at the small sizes a user
// meets: a command taller or wider than the rows left for it says that part
// of it is hidden and how to scroll to it, scrolling reaches its end and the
// reason under it, and the answer keys still work: "Allow once" runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "terminal_run.h"

namespace zedod::e2e::consent_e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kShiftDown = "\x1b[1;2B";

bool ScreenHasBoth(PtyTerminal& t, std::string_view a, std::string_view b) {
  return t.WaitFor([&](const testkit::VirtualTerminal& vt) {
    const std::string s = vt.ScreenText();
    return s.find(a) != std::string::npos && s.find(b) != std::string::npos;
  });
}

// "touch line-1" to "touch line-40", one a line (JSON-escaped).
std::string FortyLines() {
  std::string cmd;
  for (int i = 1; i <= 40; ++i) cmd += (i > 1 ? "\\n" : "") + ("touch line-" + std::to_string(i));
  return cmd;
}

TEST(PermissionHintE2E, HiddenPartsAreNamedScrolledToAndTheAnswerRuns) {
  const struct {
    const char* name;
    std::string command;  // JSON-escaped
    const char* first;    // the command's start, as its first row shows it
    const char* reason_end;  // the last word of the reason the question gives
    const char* made;        // the file running it makes
  } commands[] = {
      {"forty lines", FortyLines(), "command: touch line-1", "confirmation", "line-40"},
      {"one long line", "touch made-by-bash.txt && echo " + std::string(600, 'q') + " >/dev/null",
       "command: touch made-by-bash", "validate", "made-by-bash.txt"},
  };
  const std::pair<int, int> sizes[] = {{15, 40}, {12, 30}};
  for (const auto& c : commands) {
    for (const auto& [rows, cols] : sizes) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(cols) + "x" +
                   std::to_string(rows));
      Harness h;
      fs::create_directories(h.home() + "/.zedod");
      std::ofstream(h.home() + "/.zedod/settings.json")
          << R"({"permissions": {"defaultMode": "default", "allow": []}})";
      h.gateway().Enqueue(Response::Sse(
          ToolUsesStream("b", {ToolUse{"Bash", R"({"command":")" + c.command + R"("})"}}), 64));
      h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Ran-it"}), 64));
      auto t = StartInTerminal(h, {.rows = rows, .cols = cols});
      ASSERT_TRUE(t);
      ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
      ASSERT_TRUE(TypeLine(*t, "go"));
      // The first row of the command, the hint and the keys' line, whole.
      ASSERT_TRUE(ScreenHasBoth(*t, c.first, "Shift+↓")) << t->term().ScreenText();
      EXPECT_TRUE(ScreenShows(*t, "Enter confirm  Esc deny")) << t->term().ScreenText();
      // Scrolled to the end: the hint turns back, the reason is there.
      for (int i = 0; i < 120; ++i) t->Write(kShiftDown);
      ASSERT_TRUE(ScreenHasBoth(*t, c.reason_end, "Shift+↑")) << t->term().ScreenText();
      EXPECT_EQ(t->term().ScreenText().find("Shift+↓"), std::string::npos)
          << t->term().ScreenText();
      // "Allow once" runs the command.
      for (int i = 0; i < 3; ++i) t->Write(kDown);
      ASSERT_TRUE(ScreenShows(*t, "› Allow once")) << t->term().ScreenText();
      t->Write("\r");
      ASSERT_TRUE(ScreenShows(*t, "Ran-it")) << t->term().ScreenText();
      EXPECT_TRUE(fs::exists(fs::path(h.project()) / c.made));
      EXPECT_EQ(QuitWithCtrlC(*t), 0);
    }
  }
}

}  // namespace
}  // namespace zedod::e2e::consent_e2e
