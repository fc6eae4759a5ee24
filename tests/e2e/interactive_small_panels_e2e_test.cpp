// The real zedod's pickers and questions in a terminal of 40 columns and 15
// rows (the pty and libvterm harness): each keeps its heading, its
// highlighted row and its keys' line on the screen, says how many rows it
// hides, and no row of it runs on at the terminal's left edge.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "terminal_run.h"

namespace zedod::e2e::small_panels_e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;

constexpr std::string_view kDown = "\x1b[B";

// The screen's rows from the first that holds `from` on.
std::vector<std::string> RowsFrom(const PtyTerminal& t, std::string_view from) {
  std::vector<std::string> rows = t.term().ScreenLines();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(from) != std::string::npos) return {rows.begin() + i, rows.end()};
  }
  return {};
}

// Every row of the panel under its heading is indented: none runs on from
// a row too long for the terminal.
void ExpectIndented(const std::vector<std::string>& rows, const std::string& screen) {
  for (const std::string& row : rows) {
    if (!row.empty()) EXPECT_EQ(row.front(), ' ') << screen;
  }
}

TEST(SmallPanelsE2E, ModelPickerQuestionAndRewindKeepTheirHighlightInView) {
  Harness h;
  std::string options;
  for (int i = 1; i <= 6; ++i) {
    options += std::string(i > 1 ? "," : "") + R"({"label":"choice number )" + std::to_string(i) +
               R"( with a long label","description":"what choice )" + std::to_string(i) +
               R"( would do, told at length"})";
  }
  const std::string question =
      R"({"questions":[{"question":"Which one of these?","header":"Pick","multiSelect":false,)"
      R"("options":[)" +
      options + "]}]}";
  // Turns to rewind to are answered "reply-<n>"; "ask me" brings the question of six
  // long options, its answer "Thanks". Calls the session makes on its own
  // (titles, suggestions) get nothing.
  auto turns = std::make_shared<std::atomic<int>>(0);
  h.gateway().SetHandler([question, turns](const fakegateway::RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos || r.body.find("\"tools\"") == std::string::npos) {
      return Response::Error(404, "not scripted");
    }
    if (r.body.find("tool_result") != std::string::npos) {
      return Response::Sse(TextPiecesStream({"Thanks"}), 64);
    }
    if (r.body.find("ask me") != std::string::npos) {
      return Response::Sse(ToolUsesStream("q", {ToolUse{"AskUserQuestion", question}}), 64);
    }
    return Response::Sse(TextPiecesStream({"reply-" + std::to_string(++*turns)}), 64);
  });
  auto t = StartInTerminal(h, {.rows = 15, .cols = 40});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  // The model picker: heading, highlighted row and keys on the screen.
  ASSERT_TRUE(TypeLine(*t, "/models"));
  ASSERT_TRUE(ScreenShows(*t, "Select model:")) << t->term().ScreenText();
  ASSERT_TRUE(ScreenShows(*t, "Esc cancel")) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("› "), std::string::npos) << t->term().ScreenText();
  ExpectIndented(RowsFrom(*t, "Select model:"), t->term().ScreenText());
  // Direct mode offers the endpoint's models alone; the last is reached.
  for (int i = 0; i < 20; ++i) t->Write(kDown);
  ASSERT_TRUE(ScreenShows(*t, "› Ziruva Meridian 4.6")) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("› "), std::string::npos) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("Select model:"), std::string::npos)
      << t->term().ScreenText();
  t->Write("\x1b");
  ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();

  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(TypeLine(*t, "turn " + std::to_string(i)));
    ASSERT_TRUE(ScreenShows(*t, "reply-" + std::to_string(i))) << t->term().ScreenText();
    ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
  }
  // The rewind picker opens on the newest entry, in view.
  ASSERT_TRUE(TypeLine(*t, "/rewind"));
  ASSERT_TRUE(ScreenShows(*t, "Enter confirm")) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("› "), std::string::npos) << t->term().ScreenText();
  t->Write("\x1b");
  ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();

  // The question: its last option reachable, the keys' line always there.
  ASSERT_TRUE(TypeLine(*t, "ask me"));
  ASSERT_TRUE(ScreenShows(*t, "Which one of these?")) << t->term().ScreenText();
  ASSERT_TRUE(ScreenShows(*t, "Esc skip")) << t->term().ScreenText();
  // The answers take keys once highlighted.
  ASSERT_TRUE(ScreenShows(*t, "› 1.")) << t->term().ScreenText();
  for (int i = 0; i < 5; ++i) t->Write(kDown);
  ASSERT_TRUE(ScreenShows(*t, "› 6. choice number 6")) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("Esc skip"), std::string::npos) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("more above"), std::string::npos) << t->term().ScreenText();
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Thanks")) << t->term().ScreenText();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e::small_panels_e2e
