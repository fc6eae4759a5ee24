// The question panel on its own: every row kind, the Other input's keys,
// what the response carries, the footer per state, and hostile questions.
#include "cli/tui/panels/ask_user_panel.h"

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
using tool::coretool::AskUserQuestion;
using tool::coretool::AskUserResponse;

// Drives a panel through PanelHost and records the order of the callbacks and the response. The
// callbacks capture this, so a host must stay where it was built. Member order matters too: panel
// is declared before host because host is constructed from it.
struct AskHost {
  explicit AskHost(std::vector<AskUserQuestion> qs)
      : panel(std::make_shared<AskUserPanel>(
            std::move(qs),
            [this](AskUserResponse r) {
              calls.push_back("respond");
              response = std::move(r);
            },
            [this] { calls.push_back("dismiss"); })),
        host(panel) {}
  void Press(K k, int times = 1) {
    for (int i = 0; i < times; ++i) host.Press(k);
  }
  void Type(std::string_view s) { host.Type(s); }
  // Sends the whole text as one key message with the paste flag, a rune per byte, so it suits
  // ASCII text only.
  void Paste(std::string_view s) {
    termui::KeyMsg k{.type = K::kRunes, .paste = true};
    for (unsigned char c : s) k.runes.push_back(c);
    host.Send(k);
  }
  std::string Screen(int w = 80, int h = 30) {
    std::string out;
    for (const std::string& l : host.Screen(w, h)) out += l + "\n";
    return out;
  }
  std::string Footer() {
    std::vector<std::string> f = panel->FooterLines();
    return f.empty() ? "" : f.back();
  }
  std::vector<std::string> calls;
  std::optional<AskUserResponse> response;
  std::shared_ptr<AskUserPanel> panel;
  panel::testing::PanelHost host;
};

// Describes each option as "about " plus its label, so the two lines of an option row differ.
AskUserQuestion AskQ(std::string text, std::vector<std::string> labels, bool multi = false,
                     std::string header = "H") {
  AskUserQuestion q;
  q.question = std::move(text);
  q.header = std::move(header);
  q.multi_select = multi;
  for (const std::string& l : labels) q.options.push_back({l, "about " + l});
  return q;
}

// The data need not be a real PNG: the image test expects the same string back in the response.
ClipboardImageMsg AskClip(std::string data) {
  ClipboardImageMsg m;
  m.img = PendingImage{.path = "clipboard", .media_type = "image/png", .data = std::move(data)};
  return m;
}

TEST(AskUserPanelTest, EveryRowKindAnswersItsQuestion) {
  AskHost h({AskQ("Colour?", {"red", "green", "blue"}),
             AskQ("Sizes?", {"S", "M", "L"}, /*multi=*/true), AskQ("Name?", {})});
  // Single choice: the second option, with a note typed in Other first.
  h.Press(K::kTab);
  EXPECT_TRUE(h.panel->OtherMode());
  h.Type("a note");
  h.Press(K::kTab);  // back to the options, the text kept
  EXPECT_FALSE(h.panel->OtherMode());
  // Tab left the cursor on the Other row, 3, so two steps up reach row 1, "green".
  h.Press(K::kUp, 2);
  h.Press(K::kEnter);
  ASSERT_EQ(h.panel->Index(), 1);
  // Multiple choice: L then S checked, an Other entry, then the action row.
  h.Press(K::kDown, 2);
  // Two steps down from row 0 put the cursor on L; S is checked afterwards, to show that the order
  // of checking does not matter.
  h.Press(K::kSpace);
  h.Press(K::kUp, 2);
  h.Press(K::kEnter);
  // The label says Next because another question follows, and counts the two options while Other
  // is still empty.
  EXPECT_EQ(h.panel->BodyLines(80).back().find("Next (2 selected)") != std::string::npos, true);
  h.Press(K::kDown, 3);  // onto Other: the input opens
  ASSERT_TRUE(h.panel->OtherMode());
  h.Type("XL");
  h.Press(K::kEnter);  // only closes the input in multiple choice
  EXPECT_EQ(h.panel->Index(), 1);
  EXPECT_NE(h.Screen().find("[✔] XL"), std::string::npos) << h.Screen();
  // Other is closed but still under the cursor, so one step reaches the action row.
  h.Press(K::kDown);
  h.Press(K::kEnter);
  ASSERT_EQ(h.panel->Index(), 2);
  // No options: the cursor sits on Other, closed; typing opens it.
  EXPECT_FALSE(h.panel->OtherMode());
  h.Type("Zed");
  EXPECT_TRUE(h.panel->OtherMode());
  // On the last question committing the text also submits the whole response.
  h.Press(K::kEnter);
  ASSERT_TRUE(h.response);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"dismiss", "respond"}));
  EXPECT_FALSE(h.response->skipped);
  EXPECT_EQ(h.response->answers.at("Colour?"), "green");
  EXPECT_EQ(h.response->notes.at("Colour?"), "a note");
  // Display order, although L was checked before S, with the Other text last.
  EXPECT_EQ(h.response->answers.at("Sizes?"), "S, L, XL");
  EXPECT_EQ(h.response->notes.at("Sizes?"), "XL");
  EXPECT_EQ(h.response->answers.at("Name?"), "Zed");
  // Text typed as the answer itself is not repeated as a note, unlike the multiple-choice entry
  // above.
  EXPECT_EQ(h.response->notes.count("Name?"), 0u);
  EXPECT_TRUE(h.response->images.empty());
  // Nothing more after the answer.
  h.Press(K::kEsc);
  EXPECT_EQ(h.calls.size(), 2u);
}

TEST(AskUserPanelTest, SkipUnansweredAndTheEmptyActionRow) {
  {
    AskHost h({AskQ("A?", {"x"}), AskQ("B?", {"y"})});
    h.Press(K::kEnter);  // A answered
    // Skipping throws away the answer already stored for A.
    h.Press(K::kEsc);
    ASSERT_TRUE(h.response);
    EXPECT_TRUE(h.response->skipped);
    EXPECT_TRUE(h.response->answers.empty());
  }
  {
    // B answered after moving past A: A's answer is empty.
    AskHost h({AskQ("A?", {"x"}), AskQ("B?", {"y"}, true)});
    h.Press(K::kRight);
    // The first Down opens the input on row 1; the second leaves it at once, because an empty text
    // is on its last line, and lands on row 2.
    h.Press(K::kDown, 2);  // the action row, nothing checked
    h.Press(K::kEnter);
    // Space and Enter act alike on the action row, and neither submits while nothing is checked.
    h.Press(K::kSpace);
    EXPECT_FALSE(h.response);
    h.Press(K::kLeft);
    // Going to A and back must not move B's cursor off the action row; the next presses count from
    // there.
    h.Press(K::kRight);
    // Again through the input: up to Other, which opens, then from its first line to the option.
    h.Press(K::kUp, 2);
    h.Press(K::kSpace);
    h.Press(K::kDown, 2);
    EXPECT_NE(h.Screen().find("Submit (1 selected)"), std::string::npos) << h.Screen();
    h.Press(K::kEnter);
    ASSERT_TRUE(h.response);
    // A question passed over still has an entry, so at() finds an empty string rather than
    // throwing.
    EXPECT_EQ(h.response->answers.at("A?"), "");
    EXPECT_EQ(h.response->answers.at("B?"), "y");
  }
}

TEST(AskUserPanelTest, OtherInputKeys) {
  AskHost h({AskQ("Q?", {"a", "b"}, true), AskQ("R?", {"c"})});
  // With two options the Other row is row 2.
  h.Press(K::kDown, 2);
  ASSERT_TRUE(h.panel->OtherMode());
  h.Type("one");
  h.host.Send(termui::KeyMsg{.type = K::kCtrlJ});
  h.Type("two");
  h.host.Send(termui::KeyMsg{.type = K::kEnter, .alt = true});
  h.Type("three");
  EXPECT_EQ(h.panel->CurrentInput()->Value(), "one\ntwo\nthree");
  // ↑ below the first line moves in the text; on the first line it leaves.
  h.Press(K::kUp);
  EXPECT_TRUE(h.panel->OtherMode());
  h.Press(K::kUp);
  EXPECT_TRUE(h.panel->OtherMode());
  h.Press(K::kUp);
  EXPECT_FALSE(h.panel->OtherMode());
  // Leaving upward lands on the last option, row k-1 = 1.
  EXPECT_EQ(h.panel->Choice(), 1);
  // ↓ back in; ↓ on the last line reaches the action row.
  h.Press(K::kDown);
  ASSERT_TRUE(h.panel->OtherMode());
  // The text cursor was left on the first of three lines, so two presses move through the text and
  // the third leaves it for row 3, the action row.
  h.Press(K::kDown, 3);
  EXPECT_FALSE(h.panel->OtherMode());
  EXPECT_EQ(h.panel->Choice(), 3);
  // A lone Esc closes the input; a second skips.
  h.Press(K::kUp);
  ASSERT_TRUE(h.panel->OtherMode());
  h.Press(K::kEsc);
  EXPECT_FALSE(h.panel->OtherMode());
  EXPECT_FALSE(h.response);
  // Esc closed the input but kept its text, which the closed row still draws.
  EXPECT_NE(h.Screen().find("one"), std::string::npos);
  h.Press(K::kEsc);
  ASSERT_TRUE(h.response);
  EXPECT_TRUE(h.response->skipped);
}

TEST(AskUserPanelTest, PastesOnOptionRowsAnswerNothingAndExpandInOther) {
  AskHost h({AskQ("Q?", {"a", "b"})});
  // The carriage return and newline inside the paste must not act as Enter, and on an option row
  // the text itself is dropped.
  h.Paste("pasted\rtext\n");
  EXPECT_FALSE(h.response);
  EXPECT_EQ(h.panel->Choice(), 0);
  h.Press(K::kDown, 2);  // single choice: Other opens
  ASSERT_TRUE(h.panel->OtherMode());
  std::string big;
  // Long enough for the input to fold the paste into a short label.
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + "\n";
  h.Paste(big);
  EXPECT_NE(h.panel->CurrentInput()->Value().find("[Pasted text #1"), std::string::npos);
  h.Press(K::kEnter);
  ASSERT_TRUE(h.response);
  // The answer carries the pasted text in full, not the label the input showed.
  EXPECT_NE(h.response->answers.at("Q?").find("line 1999"), std::string::npos);
}

TEST(AskUserPanelTest, ImagesAttachSelectAndTravelWithTheAnswer) {
  AskHost h({AskQ("Q?", {"a"}), AskQ("R?", {"b"})});
  h.host.Send(termui::Msg(AskClip("AAAA")));  // arrives whatever the mode
  h.host.Send(termui::Msg(AskClip("BBBB")));
  EXPECT_NE(h.Screen().find("[Image #2"), std::string::npos) << h.Screen();
  h.Press(K::kUp);  // row 0 with images: the last image is selected
  ASSERT_TRUE(h.panel->CurrentInput()->IsInImageSelect());
  // The index counts from 0, so 1 is the second image.
  EXPECT_EQ(h.panel->CurrentInput()->SelectedImageIndex(), 1);
  // The (1/2) is the question's position, not the image's.
  EXPECT_EQ(h.Footer(), "  (1/2) ←→ select image  Delete remove  Esc/↓ back");
  // Removes the selected second image, so the first one, "AAAA", is what must arrive with the
  // answer.
  h.Press(K::kDelete);
  EXPECT_EQ(h.panel->CurrentInput()->PendingImagesCount(), 1);
  h.Press(K::kEsc);  // ends the selection only
  EXPECT_FALSE(h.response);
  // The cursor never left row 0, so the two Enters pick "a" and then "b", and the second submits.
  h.Press(K::kEnter);
  h.Press(K::kEnter);
  ASSERT_TRUE(h.response);
  ASSERT_EQ(h.response->images.count("Q?"), 1u);
  ASSERT_EQ(h.response->images.at("Q?").size(), 1u);
  const auto* img = std::get_if<message::ImageBlock>(&h.response->images.at("Q?")[0]);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->media_type, "image/png");
  EXPECT_EQ(img->data, "AAAA");
  // A question without images has no entry at all, unlike its answer.
  EXPECT_EQ(h.response->images.count("R?"), 0u);
}

TEST(AskUserPanelTest, FooterAndHeaderPerState) {
  AskHost one({AskQ("Q?", {"a"}, false, "Pick")});
  EXPECT_EQ(one.panel->HeaderLines(), std::vector<std::string>{"  ■ Pick"});
  EXPECT_EQ(one.Footer(), "  ↑↓ move  Enter confirm  Esc skip");
  one.Press(K::kDown);
  EXPECT_EQ(one.Footer(), "  Enter submit  Tab back to options  Esc skip");

  AskHost multi({AskQ("Q?", {"a"}, true, "A"), AskQ("R?", {"b"}, true, "B")});
  // The gap is the three-space separator plus the two spaces that begin the next marker.
  EXPECT_EQ(multi.panel->HeaderLines(), std::vector<std::string>{"  ■ A     □ B"});
  EXPECT_EQ(multi.Footer(),
            "  (1/2) ↑↓ move  Space/Enter select  go to Next to continue  ←→ switch  Esc skip");
  multi.Press(K::kRight);
  EXPECT_EQ(multi.Footer(),
            "  (2/2) ↑↓ move  Space/Enter select  go to Submit to send  ←→ switch  Esc skip");
  multi.Press(K::kTab);
  // The footer of the open input wins over the multiple-choice one.
  EXPECT_EQ(multi.Footer(), "  (2/2) ↑ back to options  Tab back to options  Esc skip");
  AskHost solo({AskQ("Q?", {"a"}, true)});
  // A lone question shows no position and no hint for switching, and its action row is Submit.
  EXPECT_EQ(solo.Footer(), "  ↑↓ move  Space/Enter select  go to Submit to send  Esc skip");
}

TEST(AskUserPanelTest, HostileQuestionsShowAndKeepEveryKey) {
  std::vector<std::string> labels;
  for (int i = 0; i < 500; ++i) labels.push_back("opt" + std::to_string(i));
  // Far wider than any screen drawn here, so it must be cut on screen yet come back whole.
  labels.push_back(std::string(10000, 'W'));
  // Mixes terminal escape sequences, invalid UTF-8 and wide characters in one label. It is option
  // 502, the last one.
  labels.push_back("\x1b[31mred\x1b]0;t\x07\r\xff\xfe 中文 😀");
  AskUserQuestion q = AskQ("Which\x1b[2J one?\r\n", labels, false, "\x1b[1mHead\xc3");
  q.options[0].description = "desc\x1b[5m\xe4";
  AskHost h({q});
  // Includes sizes narrower than the row prefix, where width arithmetic could otherwise go below
  // zero.
  h.host.DrawAtSizes({1, 2, 5, 10, 30, 80}, {3, 12, 24});
  std::string screen = h.Screen(80, 24);
  // Control characters from the questions must show as visible text such as ^[ and not reach the
  // screen raw.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  EXPECT_NE(screen.find("Which^[[2J one?"), std::string::npos) << screen;
  // The cursor stays in sight however far it goes.
  h.Press(K::kDown, 499);
  // Row 499 counted from 0 is drawn with the number 500.
  EXPECT_NE(h.Screen(80, 24).find("500. opt499"), std::string::npos) << h.Screen(80, 24);
  // Stops at row 501, the last option; one more step would open Other.
  h.Press(K::kDown, 2);
  screen = h.Screen(80, 24);
  EXPECT_NE(screen.find("502. ^[[31mred"), std::string::npos) << screen;
  EXPECT_NE(screen.find("中文 😀"), std::string::npos) << screen;
  h.Press(K::kUp);
  EXPECT_NE(h.Screen(30, 12).find("WWW"), std::string::npos) << h.Screen(30, 12);
  h.Press(K::kEnter);
  ASSERT_TRUE(h.response);
  // The answer is the label as given, not the truncated line that was drawn.
  EXPECT_EQ(h.response->answers.begin()->second, std::string(10000, 'W'));
  EXPECT_EQ(h.response->answers.begin()->first, q.question);  // the key is the text as asked
}

TEST(AskUserPanelTest, FiveWrappedLinesFitAnyWidth) {
  AskHost h({AskQ("Q?", {"a"})});
  h.Press(K::kDown);
  ASSERT_TRUE(h.panel->OtherMode());
  for (int i = 0; i < 5; ++i) {
    h.Type(std::string(60, static_cast<char>('a' + i)));
    // Newlines go between the lines only, four for five lines.
    if (i < 4) h.host.Send(termui::KeyMsg{.type = K::kCtrlJ});
  }
  // Widths below 60 force the typed lines to wrap, and at three rows the body may have to scroll
  // as well.
  for (int w : {1, 10, 30, 80, 200}) {
    for (int rows : {3, 12, 24}) {
      h.host.Draw(w, rows);
    }
  }
  EXPECT_NE(h.Screen(200, 24).find(std::string(60, 'e')), std::string::npos);
  h.Press(K::kEnter);
  ASSERT_TRUE(h.response);
  // Five lines of 60 characters and four newlines make 304, so wrapping on screen adds nothing to
  // the text.
  EXPECT_EQ(h.response->answers.at("Q?").size(), 5u * 60u + 4u);
}

}  // namespace
}  // namespace zedod::cli::tui::core
