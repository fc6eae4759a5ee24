// The slash-command list of the real zedod in a pseudo-terminal: "/" lists
// the built-in rows, then the user's skills, five at a time under the input
// box; the arrows move the selection; the rows fit the width (golden
// screens at 80 and at 12 columns); "/btw " shows its argument hint; /plan
// switches the input mode, and what a command shows reaches the model with
// the next prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
using testkit::VirtualTerminal;

// The screen from the input box's top border down, trailing blanks dropped:
// the part the list changes (the header above names temporary folders).
std::string BoxAndBelow(const VirtualTerminal& vt, std::string_view typed) {
  std::vector<std::string> lines = vt.ScreenLines();
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t box = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("> " + std::string(typed)) != std::string::npos) box = i;
  }
  std::string out;
  for (size_t i = box == 0 || box == lines.size() ? box : box - 1; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

void AddUserSkill(const Harness& h, const std::string& name, const std::string& description) {
  const std::string dir = h.home() + "/.zedod/skills/" + name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: " << description
                                   << "\n---\nDo it.\n";
}

TEST(InteractiveSlashE2E, TheListAtEightyAndTwelveColumns) {
  struct Case {
    int cols;
    std::string typed;
    std::string golden;
  } cases[] = {{80, "/re", "slash_list_80x24.screen"}, {12, "/", "slash_list_12x24.screen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    Harness h;
    AddUserSkill(h, "release-notes", "Write the release\n  notes for the last tag");
    auto t = StartInTerminal(h, {.cols = c.cols});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    t->Write(c.typed);
    const std::string last = c.cols == 80 ? "/reload-plugins" : "/plan";
    ASSERT_TRUE(ScreenShows(*t, last)) << TerminalText(*t);
    ExpectGolden(c.golden, BoxAndBelow(t->term(), c.typed));
    if (c.cols == 80) {
      // Down past the fifth row moves the window onto the skill.
      for (int i = 0; i < 5; ++i) t->Write("\x1b[B");
      ASSERT_TRUE(ScreenShows(*t, "/release-notes  Write the release notes for the last tag"))
          << TerminalText(*t);
      EXPECT_EQ(t->term().ScreenText().find("/resume  "), std::string::npos) << TerminalText(*t);
    }
    // The list stands in the status bar's place, where the quit hint shows.
    t->Write(std::string(c.typed.size(), '\x7f'));
    const bool closed = t->WaitFor([](const VirtualTerminal& vt) {
      for (const std::string& line : vt.ScreenLines()) {
        if (line.starts_with(" /")) return false;
      }
      return true;
    });
    ASSERT_TRUE(closed) << TerminalText(*t);
    // Twelve columns leave no room for the quit hint the helper waits for.
    t->Write("\x03\x03");
    EXPECT_TRUE(t->WaitExit().has_value());
  }
}

TEST(InteractiveSlashE2E, ArgumentHintPlanModeAndRecordedOutput) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  t->Write("/btw ");
  ASSERT_TRUE(ScreenShows(*t, "<question>")) << TerminalText(*t);
  t->Write("\x7f\x7f\x7f\x7f\x7f");  // back to an empty box
  // /plan, picked from the list by Enter: the placeholder follows the mode.
  t->Write("/pla");
  ASSERT_TRUE(ScreenShows(*t, "/plan  Toggle plan mode")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Plan mode: describe")) << TerminalText(*t);
  // What a command shows reaches the model with the next prompt.
  ASSERT_TRUE(TypeLine(*t, "/status"));
  ASSERT_TRUE(ScreenShows(*t, "Version:")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "hello"));
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  bool recorded = false;
  for (const auto& r : h.gateway().Requests()) {
    recorded = recorded ||
               r.body.find("\\u003ccommand-name\\u003e/status\\u003c/command-name\\u003e") !=
                   std::string::npos;
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
