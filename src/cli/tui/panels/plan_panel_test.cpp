// The plan approval panel on its own: each answer, the notes input and its
// focus, images in the notes, "e", and the footer per state.
#include "cli/tui/panels/plan_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/core/images.h"
#include "cli/tui/panel/panel_test_host.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;
using tool::coretool::PlanApprovalResult;

// Records the callbacks in calls in the order they run, so tests can check the order as well as
// the result. The lambdas capture this, so a PlanHost must stay where it was built. The panel
// member is declared before host because host is constructed from it.
struct PlanHost {
  explicit PlanHost(std::string file)
      : panel(std::make_shared<PlanApprovalPanel>(
            std::move(file),
            [this](PlanApprovalResult r) {
              calls.push_back("approve:" + std::to_string(r.choice));
              result = std::move(r);
            },
            [this] {
              calls.push_back("edit");
              return termui::Cmd([] { return termui::Msg(PlanEditorDoneMsg{}); });
            },
            [this] { calls.push_back("dismiss"); })),
        host(panel) {}
  void Press(K k, int times = 1) {
    for (int i = 0; i < times; ++i) host.Press(k);
  }
  // Joins the rows with newlines, so a search for a phrase succeeds only if the phrase sits on a
  // single row.
  std::string Screen(int w = 80, int h = 24) {
    std::string out;
    for (const std::string& l : host.Screen(w, h)) out += l + "\n";
    return out;
  }
  std::vector<std::string> calls;
  std::optional<PlanApprovalResult> result;
  std::shared_ptr<PlanApprovalPanel> panel;
  panel::testing::PanelHost host;
};

// Runs each key sequence on a fresh panel and expects one dismiss followed by one approval. In the
// "no wrap" case the choice goes 0, 1, 2; Esc leaves it at 2, Down stays at 2 and refocuses the
// notes, three Ups give 1, 0, 0, and Enter answers 0.
TEST(PlanPanelTest, AnswersByKeys) {
  using V = std::vector<K>;
  const struct {
    const char* name;
    std::string file;
    V keys;
    int choice;
  } cases[] = {
      {"execute", "/p/plan.md", {K::kEnter}, 0},
      {"clear and execute", "/p/plan.md", {K::kDown, K::kEnter}, 1},
      {"continue with empty notes", "/p/plan.md", {K::kTab, K::kTab, K::kEnter}, 2},
      {"no wrap past the end",
       "/p/plan.md",
       {K::kDown, K::kDown, K::kEsc, K::kDown, K::kUp, K::kUp, K::kUp, K::kEnter},
       0},
      {"esc", "/p/plan.md", {K::kDown, K::kEsc}, 3},
      {"esc from the notes then esc", "/p/plan.md", {K::kDown, K::kDown, K::kEsc, K::kEsc}, 3},
      {"yes", "", {K::kEnter}, 0},
      {"no", "", {K::kDown, K::kEnter}, 2},
      {"no stays last", "", {K::kDown, K::kDown, K::kTab, K::kEnter}, 2},
      {"ctrl+c", "", {K::kCtrlC}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanHost h(c.file);
    for (K k : c.keys) h.Press(k);
    ASSERT_TRUE(h.result);
    // Compares the whole list, so a missing, repeated or swapped callback fails, not just a wrong
    // choice.
    EXPECT_EQ(h.calls,
              (std::vector<std::string>{"dismiss", "approve:" + std::to_string(c.choice)}));
    // Holds for "continue with empty notes" too: untouched notes come back as an empty string, not
    // as the placeholder.
    EXPECT_EQ(h.result->user_notes, "");
    EXPECT_TRUE(h.result->user_images.empty());
    h.Press(K::kEnter);  // answered once only
    EXPECT_EQ(h.calls.size(), 2u);
  }
}

// One long session on a single panel: the focus enters and leaves the notes, then text, a paste
// and two images pile up before the answer is sent. The steps build on each other, so inserting a
// key early on changes what later checks see.
TEST(PlanPanelTest, NotesFollowContinueEditing) {
  PlanHost h("/p/plan.md");
  EXPECT_NE(h.Screen().find("Plan complete. Plan file: /p/plan.md"), std::string::npos);
  EXPECT_EQ(h.Screen().find("Notes (optional):"), std::string::npos);
  // Moves the choice from 0 to 2, the row that owns the notes.
  h.Press(K::kDown, 2);
  EXPECT_TRUE(h.panel->NotesFocused());
  std::string s = h.Screen();
  EXPECT_NE(s.find("Notes (optional):"), std::string::npos) << s;
  EXPECT_NE(s.find("Enter save  Esc back to options"), std::string::npos) << s;
  // ↑ on the first line with no images: back to the answers.
  h.Press(K::kUp);
  EXPECT_FALSE(h.panel->NotesFocused());
  EXPECT_EQ(h.panel->Choice(), 1);
  EXPECT_EQ(h.Screen().find("Notes (optional):"), std::string::npos);
  EXPECT_NE(h.Screen().find("Tab edit notes  e: edit in $EDITOR"), std::string::npos);
  // Esc in the notes keeps "Continue editing"; Tab gives the focus back.
  h.Press(K::kDown);
  h.host.Type("refine step 2");
  h.Press(K::kEsc);
  EXPECT_FALSE(h.panel->NotesFocused());
  EXPECT_EQ(h.panel->Choice(), 2);
  h.Press(K::kTab);
  EXPECT_TRUE(h.panel->NotesFocused());
  // A long paste stays one placeholder; the answer carries the whole text.
  termui::KeyMsg paste{.type = K::kRunes, .paste = true};
  // 300 lines of five characters make 1500, enough for the input to show a placeholder in place of
  // the text.
  for (int i = 0; i < 300; ++i) paste.runes += U"more\n";
  h.host.Send(paste);
  EXPECT_NE(h.Screen().find("[Pasted text #1"), std::string::npos) << h.Screen();
  // Images from the clipboard, one removed in the selection.
  for (const char* data : {"AAAA", "BBBB"}) {
    ClipboardImageMsg m;
    m.img = PendingImage{.path = "clipboard", .media_type = "image/png", .data = data};
    h.host.Send(termui::Msg(m));
  }
  EXPECT_NE(h.Screen().find("[Image #1: clipboard]"), std::string::npos) << h.Screen();
  // Far more presses than needed do no harm: while images are pending, NotesKey passes Up to the
  // input and never steps to the answer above.
  h.Press(K::kUp, 300);  // to the first line, then the image selection
  ASSERT_TRUE(h.panel->Notes().IsInImageSelect());
  EXPECT_NE(h.Screen().find("←→ select image  Delete remove  Esc/↓ exit"), std::string::npos);
  h.Press(K::kBackspace);  // removes image #2
  h.Press(K::kEnter);      // ends the selection only
  EXPECT_FALSE(h.result);
  // The selection has ended, so this Enter takes the submitting path in NotesKey.
  h.Press(K::kEnter);
  ASSERT_TRUE(h.result);
  EXPECT_EQ(h.result->choice, 2);
  // The typed text is 13 characters long and comes before the paste.
  EXPECT_EQ(h.result->user_notes.substr(0, 13), "refine step 2");
  // The line break between two words proves that the paste was expanded, as the placeholder holds
  // no such text.
  EXPECT_NE(h.result->user_notes.find("more\nmore"), std::string::npos);
  ASSERT_EQ(h.result->user_images.size(), 1u);
  const auto* img = std::get_if<message::ImageBlock>(&h.result->user_images[0]);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->media_type, "image/png");
  // The first image survived, so Backspace removed the second one and not simply the whole list.
  EXPECT_EQ(img->data, "AAAA");
}

TEST(PlanPanelTest, EditOnlyWithAPlanFile) {
  PlanHost with("/p/plan.md");
  // The command returned by on_edit_ must come back through Update; it is only checked here, not
  // run.
  EXPECT_NE(with.host.Type("e"), nullptr);
  EXPECT_EQ(with.calls, std::vector<std::string>{"edit"});
  EXPECT_FALSE(with.result);  // the panel stays open
  // In the notes "e" is text.
  with.Press(K::kDown, 2);
  with.host.Type("e");
  // With the notes focused, the key goes through NotesKey, which has no shortcut for "e", so the
  // edit callback count stays at one.
  EXPECT_EQ(with.panel->Notes().Value(), "e");
  EXPECT_EQ(with.calls.size(), 1u);

  PlanHost without("");
  EXPECT_EQ(without.host.Type("e"), nullptr);
  EXPECT_TRUE(without.calls.empty());
  std::string s = without.Screen();
  EXPECT_NE(s.find("Exit plan mode? Zedod wants to exit plan mode."), std::string::npos) << s;
  EXPECT_NE(s.find("↑↓ select  Enter confirm  Esc dismiss"), std::string::npos) << s;
  // The panel still owns a notes input here, but ContinueHighlighted is false without a plan file,
  // so neither label nor input is drawn.
  EXPECT_EQ(s.find("Notes"), std::string::npos);
  // Clipboard images have nowhere to show without a plan file, and no answer.
  without.host.DrawAtSizes({10, 30, 80}, {3, 12, 24});
}

TEST(PlanPanelTest, HostilePathFitsEverySize) {
  // Mixes a terminal escape sequence, line breaks, an invalid UTF-8 byte, double-width characters
  // and a 3000-character name, each of which can upset width counting or row layout.
  PlanHost h("/tmp/\x1b[2J\r\n\xff/中文😀/" + std::string(3000, 'p') + ".md");
  h.host.DrawAtSizes({10, 12, 30, 80}, {3, 6, 12, 24});
  EXPECT_EQ(h.Screen().find('\x1b'), std::string::npos);
  // Opens the notes, so the second pass draws the taller layout with the label and input added.
  h.Press(K::kDown, 2);
  h.host.DrawAtSizes({10, 12, 30, 80}, {3, 6, 12, 24});
}

}  // namespace
}  // namespace zedod::cli::tui::core
