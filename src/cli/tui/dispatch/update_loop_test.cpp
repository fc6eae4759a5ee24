// The update loop's order, as tables of messages: which seal the streaming
// block before dispatch, which handlers return at once and which go through
// the closing steps (text area, suggestion placeholder, commit); the width's
// effect on the composer and the Markdown renderer; the narrow screens'
// bytes against a golden file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/termquery.h"
#include "platform/termui/text.h"
#include "testkit/paths/paths.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// A message type declared only in these tests, so Update has no handler of its own for it. The
// tables expect it to leave the streaming block open and still pass through the closing steps,
// which makes it the way to run those steps with nothing else happening.
struct UnknownToTheLoop {};

// A model brought to a focused 80x24 state, built anew for each table row so that no row inherits
// another's content or suggestion. The member order matters: app has to exist before m is
// constructed from it.
struct LoopHost {
  StaticAppInfo app;
  Model m{app};
  std::vector<std::string> printed;
  LoopHost() {
    (void)m.composer.Focus();
    testing::Drive(
        m,
        [] {
          return termui::Msg(termui::WindowSizeMsg{80, 24});
        },
        printed);
    // Drops whatever the first sizing printed, so that printed starts empty for the test itself.
    printed.clear();
  }
};

termui::KeyMsg Rune(char32_t r) {
  termui::KeyMsg k;
  k.type = termui::KeyType::kRunes;
  k.runes = {r};
  return k;
}

// Each row starts with one finished block already committed and one assistant block still
// streaming, then delivers a single message. A sealing message must complete the streaming block,
// leave no current streaming block, and let the commit take it.
TEST(UpdateLoopTest, OnlyTheSealingMessagesSealTheStreamingBlockFirst) {
  termui::KeyMsg ctrl_c;
  ctrl_c.type = termui::KeyType::kCtrlC;
  const struct {
    const char* name;
    termui::Msg msg;
    bool seals;
  } cases[] = {
      {"system", AddSystemMsg{"note"}, true},
      {"error", AddErrorMsg{"boom"}, true},
      {"retry", UpdateRetryMsg{"retrying"}, true},
      {"forked skill", ForkedSkillResultMsg{"s", "/s", "done", std::nullopt}, true},
      {"sub-agent done", SubAgentEntryDoneMsg{"a1", 2, 300, {}}, true},
      {"turn end", AgentResponseMsg{std::nullopt}, true},
      {"sub-agent start", SubAgentEntryStartMsg{"a1", "explore", "look", "go"}, true},
      {"tool start", ToolCallStartMsg{"Bash", "t1"}, true},
      {"seal assistant", SealAssistantMsg{}, true},
      {"plan approval", PlanApprovalMsg{1, "/plans/p.md"}, true},
      {"seal thinking", SealThinkingMsg{}, true},
      {"typed key", Rune(U'x'), false},
      {"ctrl+c", ctrl_c, false},
      {"spinner tick", SpinnerTickMsg{}, false},
      {"same size", termui::WindowSizeMsg{80, 24}, false},
      {"unknown", UnknownToTheLoop{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHost h;
    h.m.content.AddMessage(std::make_shared<testing::PlainBlock>("above"));
    h.m.content.AppendToLastAssistant("streamed **text**");
    // Kept before the message is delivered, because after sealing CurrentStreaming() returns null
    // and the block could no longer be reached that way.
    const MessagePtr streaming = h.m.content.CurrentStreaming();
    ASSERT_TRUE(streaming);
    // Commits "above" alone: the streaming block is unfinished and stays behind it, so the count
    // is 1. Any later rise in the count then comes from the message under test.
    testing::Drive(h.m, h.m.CommitMessages(), h.printed);
    ASSERT_EQ(h.m.content.CommittedCount(), 1u);

    testing::Drive(
        h.m, [&] { return c.msg; }, h.printed);
    EXPECT_EQ(streaming->IsComplete(), c.seals);
    EXPECT_EQ(h.m.content.CurrentStreaming() == nullptr, c.seals);
    // A sealed block is finished, so the closing steps' commit prints it
    // (with whatever finished block the message itself added).
    const auto& list = h.m.content.Messages();
    // The streaming block sits at index 1, after "above". With the count still at 1 the check 1 <
    // 1 is false, and once the block is sealed and committed the count is at least 2, so the check
    // holds.
    const auto pos =
        static_cast<size_t>(std::find(list.begin(), list.end(), streaming) - list.begin());
    EXPECT_EQ(pos < h.m.content.CommittedCount(), c.seals);
  }
}

// Calls Update directly and discards the command it returns, so the checks see only what Update
// changed in the model before returning.
TEST(UpdateLoopTest, ReturningHandlersSkipTheClosingSteps) {
  termui::KeyMsg ctrl_c;
  ctrl_c.type = termui::KeyType::kCtrlC;
  const struct {
    const char* name;
    // A function rather than a stored message, since some messages must carry the generation of
    // the very model they are sent to, and that model is created inside the loop.
    std::function<termui::Msg(Model&)> msg;
    bool closes;
  } cases[] = {
      {"ctrl+c reset", [](Model& m) { return termui::Msg(CtrlCResetMsg{m.ctrl_c_generation()}); },
       false},
      {"ctrl+c", [&](Model&) { return termui::Msg(ctrl_c); }, false},
      {"an old screen's output",
       [](Model& m) {
         // Any generation other than the model's current one marks the output as belonging to an
         // earlier screen; the offset just guarantees a mismatch.
         return termui::Msg(GatedOutputMsg{m.generation() + 7, {}, "x"});
       },
       false},
      {"cursor key",
       [](Model&) {
         termui::KeyMsg left;
         left.type = termui::KeyType::kLeft;
         return termui::Msg(left);
       },
       true},
      {"commit done", [](Model& m) { return termui::Msg(CommitDoneMsg{m.generation()}); }, true},
      {"spinner tick", [](Model&) { return termui::Msg(SpinnerTickMsg{}); }, true},
      {"same size",
       [](Model&) {
         return termui::Msg(termui::WindowSizeMsg{80, 24});
       },
       true},
      {"unknown", [](Model&) { return termui::Msg(UnknownToTheLoop{}); }, true},
      {"sealing", [](Model&) { return termui::Msg(SealThinkingMsg{}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHost h;
    h.m.suggestion.text = "run the tests";
    h.m.content.AddMessage(std::make_shared<testing::PlainBlock>("finished"));
    (void)h.m.Update(c.msg(h.m));
    // The commit step ran (the block is on its way to the scrollback) and the
    // stored suggestion became the empty prompt's placeholder, or neither.
    EXPECT_EQ(h.m.content.CommittedCount(), c.closes ? 1u : 0u);
    EXPECT_EQ(h.m.composer.Placeholder(), c.closes ? "run the tests" : i18n::T("input.default"));
  }
}

// The stored suggestion needs both conditions: with suggestions off, or with "draft" typed, the
// placeholder must not become "next step".
TEST(UpdateLoopTest, TheSuggestionShowsOnlyInAnEmptyPromptWithSuggestionsOn) {
  const struct {
    bool enabled;
    const char* typed;
    bool shown;
  } cases[] = {{true, "", true}, {false, "", false}, {true, "draft", false}};
  for (const auto& c : cases) {
    LoopHost h;
    h.m.suggestion.enabled = c.enabled;
    h.m.suggestion.text = "next step";
    h.m.composer.SetValue(c.typed);
    (void)h.m.Update(termui::Msg(UnknownToTheLoop{}));
    EXPECT_EQ(h.m.composer.Placeholder() == "next step", c.shown) << c.enabled << c.typed;
  }
}

// A suggestion carrying another session or another turn is dropped and leaves both the text and
// the recorded turn alone. An empty session with turn 0 is accepted without changing the recorded
// "3", while turn 4 with nothing recorded is accepted and becomes "4".
TEST(UpdateLoopTest, OnlyTheSuggestionOfThisSessionsLatestTurnIsKept) {
  const struct {
    const char* name;
    const char* session;
    int64_t turn;
    const char* last_turn;  // recorded before
    bool kept;
    const char* last_after;
  } cases[] = {
      {"no session, no turn", "", 0, "3", true, "3"}, {"this session", "s1", 3, "3", true, "3"},
      {"another session", "s2", 3, "3", false, "3"},  {"another turn", "s1", 2, "3", false, "3"},
      {"first turn seen", "s1", 4, "", true, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHost h;
    // Set after the model was built, so the row passes only if the session is read from app when
    // the message arrives.
    h.app.session_id = "s1";
    h.m.suggestion.text = "old";
    h.m.suggestion.last_turn_id = c.last_turn;
    (void)h.m.Update(termui::Msg(SuggestionMsg{"run the tests", c.session, c.turn}));
    EXPECT_EQ(h.m.suggestion.text, c.kept ? "run the tests" : "old");
    EXPECT_EQ(h.m.suggestion.last_turn_id, c.last_after);
    EXPECT_EQ(h.m.composer.Placeholder() == "run the tests", c.kept);
  }
}

// The box takes 6 columns off the screen and the prompt 2 more: 80 gives a wrap of 74 and a text
// width of 72, 50 gives 44 and 42. No renderer exists until the first size message.
TEST(UpdateLoopTest, TheWidthSetsTheComposerAndRebuildsTheRenderer) {
  StaticAppInfo app;
  Model m{app};
  EXPECT_EQ(m.composer.Placeholder(), "Type your message... (Enter to send, Shift+Enter for newline)");
  EXPECT_FALSE(m.md_renderer);
  auto size = [&](int w, int h) { (void)m.Update(termui::Msg(termui::WindowSizeMsg{w, h})); };
  size(80, 24);
  ASSERT_TRUE(m.md_renderer);
  EXPECT_EQ(m.md_renderer->WordWrap(), 74);
  EXPECT_EQ(m.composer.Widget().Width(), 72);  // the box's 74 columns less the prompt "> "
  const auto* first = m.md_renderer.get();
  size(80, 30);  // the height alone keeps the renderer
  EXPECT_EQ(m.md_renderer.get(), first);
  size(50, 30);
  EXPECT_EQ(m.md_renderer->WordWrap(), 44);
  EXPECT_EQ(m.composer.Widget().Width(), 42);
  // At these widths the subtraction leaves nothing: 8 - 6 - 2 is 0 and the smaller ones go
  // negative, so the text width must be held at 1.
  for (int w : {1, 6, 8}) {
    size(w, 30);
    EXPECT_EQ(m.composer.Widget().Width(), 1) << w;
    EXPECT_GE(m.md_renderer->WordWrap(), 1) << w;  // never 0, which would not wrap
  }
  // Text the width of the box wraps onto a second line.
  size(30, 20);
  // At 30 columns the text area is 22 wide. The 22 a's fill the first line exactly, so the b's
  // need a second one.
  m.composer.SetValue(std::string(22, 'a') + " " + std::string(5, 'b'));
  (void)m.Update(termui::Msg(UnknownToTheLoop{}));
  EXPECT_EQ(m.composer.Widget().Height(), 2);
}

TEST(UpdateLoopTest, ThePlaceholderSpeaksTheLanguage) {
  i18n::Set("zh");
  StaticAppInfo app;
  Model m{app};
  // The language is process-wide, so it is put back at once for the other tests. The placeholder
  // keeps the language that was set when the model was built.
  i18n::Set("en");
  EXPECT_NE(m.composer.Placeholder(), "Type your message... (Enter to send, Shift+Enter for newline)");
  EXPECT_FALSE(m.composer.Placeholder().empty());
}

// Escapes and control bytes made visible, so the golden file is plain text.
std::string Visible(std::string_view bytes) {
  std::string out;
  // Read as unsigned char so that UTF-8 bytes, negative where char is signed, don't fall into the
  // control branch and instead pass through unchanged.
  for (unsigned char c : bytes) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 && c != '\n') {
      // Caret notation: a carriage return, 13, becomes 77, which is "^M". Newlines are left as
      // they are to keep the golden file in lines.
      out += "^" + std::string(1, static_cast<char>(c + 64));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The header print and the frame at widths 1 to 10, byte for byte, driven
// without a terminal emulator (libvterm cannot take a wide character on a
// one-column screen).
TEST(UpdateLoopTest, NarrowScreensByteGolden) {
  // Terminal settings are shared by the whole process. Fixed values keep the colour bytes
  // independent of the terminal running the test.
  const termui::TermInfo saved = termui::TerminalInfo();
  termui::ForceTerminalInfo({.dark_background = true, .profile = termui::ColorProfile::kAnsi256});
  std::string got;
  for (int cols = 1; cols <= 10; ++cols) {
    StaticAppInfo app;
    app.version = "1.0.0";
    app.cwd = "/home/me/プロジェクト";
    app.home = "/home/me";
    app.git_branch = "main";
    app.context_window = 200000;
    app.workspace = "工作区🚀";
    Model m{app};
    m.model_name = "Test Model";
    (void)m.composer.Focus();
    std::vector<std::string> printed;
    testing::Drive(
        m,
        [cols] {
          return termui::Msg(termui::WindowSizeMsg{cols, 10});
        },
        printed);
    m.content.AddMessage(std::make_shared<testing::PlainBlock>("答えです 🎉", false));
    m.composer.SetValue("中文 typed");
    (void)m.Update(termui::Msg(UnknownToTheLoop{}));
    got += "=== " + std::to_string(cols) + " columns: printed\n";
    // Holds only what the size message printed. The later Update's command is discarded, so the
    // added block can show up only in the frame.
    for (const std::string& p : printed) got += Visible(p) + "\n";
    got += "=== " + std::to_string(cols) + " columns: frame\n" + Visible(m.View()) + "\n";
  }
  // Restored before the golden file is touched, because the update branch and a failed ASSERT both
  // leave the function early.
  termui::ForceTerminalInfo(saved);

  const std::string path =
      zedod::testkit::SourceDir() + "/src/cli/tui/dispatch/testdata/narrow.golden";
  // Setting the variable to any value, even an empty one, rewrites the golden file and ends the
  // test without comparing.
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path;
  std::ostringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace zedod::cli::tui::core
