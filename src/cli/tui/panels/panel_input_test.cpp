// The focus ring over real panel inputs, and the panel input's own keys:
// clipboard images, the image selection, pastes and Ctrl+V.
#include "cli/tui/panels/panel_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/tui/panel/focus_ring.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// A bare panel whose ring holds n inputs with the IDs in0, in1 and so on, so a test can name an
// input by its position. The shared pointers are kept here as well, which lets a test look at an
// input without going through the ring.
class RingHost : public panel::PanelBase {
 public:
  explicit RingHost(int n) {
    for (int i = 0; i < n; ++i) {
      inputs.push_back(
          std::make_shared<PanelInput>(PanelInputOptions{.id = "in" + std::to_string(i)}));
      // Registered in the same order as they are stored, so a ring index is also an index into
      // inputs; Holder depends on that.
      RegisterFocusable(inputs.back());
    }
  }
  // Which component is focused, checked against every input's own flag.
  int Holder() const {
    // -1 stands for the panel itself, as it does in FocusIndex.
    int holder = -1;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i]->Focused()) {
        EXPECT_EQ(holder, -1) << "two inputs focused";
        holder = static_cast<int>(i);
      }
    }
    // The inputs' flags and the ring's index record the same fact separately, so every call to
    // Holder also checks that the two agree.
    EXPECT_EQ(holder, FocusIndex());
    return holder;
  }
  std::vector<std::shared_ptr<PanelInput>> inputs;
};

TEST(FocusRingTest, CyclesAroundTheRing) {
  // With include_self the panel is one more stop: two inputs going forward visit 0, 1, -1, 0.
  // Without it, 1 is followed by 0, and a single input that has the focus keeps it.
  const struct {
    const char* name;
    int n;
    int start;  // -1: the panel
    bool forward;
    bool include_self;
    std::vector<int> visits;  // focus after each step
    // The result expected of every step in the row, so one row cannot mix steps that move with
    // steps that do not.
    bool moved;
  } cases[] = {
      {"2 with self forward", 2, -1, true, true, {0, 1, -1, 0}, true},
      {"2 with self backward", 2, -1, false, true, {1, 0, -1}, true},
      {"2 without self forward from panel", 2, -1, true, false, {0, 1, 0}, true},
      {"2 without self backward from panel", 2, -1, false, false, {1, 0, 1}, true},
      {"1 without self, already focused", 1, 0, true, false, {0}, false},
      {"1 with self", 1, 0, true, true, {-1, 0}, true},
      {"empty ring", 0, -1, true, true, {-1}, false},
  };
  for (const auto& c : cases) {
    RingHost ring(c.n);
    if (c.start >= 0) {
      ASSERT_TRUE(ring.FocusOn("in" + std::to_string(c.start)));
    }
    // The steps share one ring, each starting where the last one ended.
    for (int want : c.visits) {
      EXPECT_EQ(ring.CycleFocus(c.forward, c.include_self), c.moved) << c.name;
      EXPECT_EQ(ring.Holder(), want) << c.name;
    }
  }
}

TEST(FocusRingTest, FocusOnRoutingAndRegistration) {
  RingHost ring(2);
  EXPECT_EQ(ring.Holder(), -1);
  EXPECT_TRUE(ring.HasFocusableInput());
  EXPECT_FALSE(RingHost(0).HasFocusableInput());

  // The panel itself has the focus: nothing is routed.
  auto [none, handled] = ring.RouteIfComponentFocused(termui::Msg(termui::KeyMsg{.runes = U"x"}));
  EXPECT_FALSE(handled);
  EXPECT_EQ(ring.inputs[0]->Value(), "");

  ASSERT_TRUE(ring.FocusOn("in1"));
  EXPECT_FALSE(ring.FocusOn("nope"));  // unknown: the focus stays
  EXPECT_EQ(ring.Holder(), 1);
  EXPECT_EQ(ring.FocusedComponent()->ID(), "in1");
  // Five code points in one key message come back as six bytes of UTF-8.
  auto [cmd, routed] = ring.RouteIfComponentFocused(termui::Msg(termui::KeyMsg{.runes = U"héllo"}));
  EXPECT_TRUE(routed);
  EXPECT_EQ(ring.inputs[1]->Value(), "héllo");
  EXPECT_EQ(ring.inputs[0]->Value(), "");

  // Registering blurs the newcomer without moving the focus; null is ignored.
  auto extra = std::make_shared<PanelInput>(PanelInputOptions{.id = "x"});
  // A new input starts blurred, so it is focused first; otherwise the check below would pass even
  // if registering did nothing.
  extra->Focus();
  ring.RegisterFocusable(extra);
  ring.RegisterFocusable(nullptr);
  EXPECT_FALSE(extra->Focused());
  EXPECT_EQ(ring.FocusIndex(), 1);
  ring.FocusPanelSelf();
  EXPECT_EQ(ring.Holder(), -1);
  EXPECT_EQ(ring.FocusedComponent(), nullptr);
}

// A successful clipboard read. The index is left unset, so the image numbers checked in the tests
// come from the core; the data only tells one image from another.
ClipboardImageMsg PanelClip(std::string data) {
  ClipboardImageMsg m;
  m.img = PendingImage{.path = "clipboard", .media_type = "image/png", .data = std::move(data)};
  return m;
}

ClipboardImageMsg PanelClipError() {
  ClipboardImageMsg m;
  m.err = base::Error("clipboard image unavailable");
  return m;
}

TEST(PanelInputTest, ClipboardImagesAndSelection) {
  PanelInput in(PanelInputOptions{.id = "notes"});
  in.Focus();
  EXPECT_EQ(in.Update(termui::Msg(PanelClipError())), nullptr);
  EXPECT_EQ(in.PendingImagesCount(), 0);
  in.Update(termui::Msg(PanelClip("AAAA")));
  in.Update(termui::Msg(PanelClip("BBBB")));
  ASSERT_EQ(in.PendingImagesCount(), 2);
  // Numbers start at 1 and positions at 0: the second image is at position 1 and is shown as #2.
  EXPECT_EQ(in.Core().Images().pending[0].index, 1);
  EXPECT_EQ(in.Core().Images().pending[1].index, 2);
  EXPECT_NE(in.PendingImagesLine().find("#2"), std::string::npos);

  // ↑ on the first line selects the last image; ← moves; Delete removes it;
  // Esc ends the selection.
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kUp}));
  ASSERT_TRUE(in.IsInImageSelect());
  EXPECT_EQ(in.SelectedImageIndex(), 1);
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kLeft}));
  EXPECT_EQ(in.SelectedImageIndex(), 0);
  // Position 0 is selected, so AAAA goes and BBBB stays.
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kDelete}));
  ASSERT_EQ(in.PendingImagesCount(), 1);
  EXPECT_EQ(in.Core().Images().pending[0].data, "BBBB");
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kEsc}));
  EXPECT_FALSE(in.IsInImageSelect());

  // A typed key ends a selection and reaches the text.
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kUp}));
  // The image selection does not consume this key, so Update goes on and passes it to the
  // textarea.
  in.Update(termui::Msg(termui::KeyMsg{.runes = U"z"}));
  EXPECT_FALSE(in.IsInImageSelect());
  EXPECT_EQ(in.Value(), "z");

  std::vector<PendingImage> drained = in.DrainImages();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_FALSE(in.HasPendingImages());
  // A third image keeps counting.
  in.Update(termui::Msg(PanelClip("CCCC")));
  // One image was deleted and one drained, yet neither number is used again: the new image is
  // alone in the list and still gets 3.
  EXPECT_EQ(in.Core().Images().pending[0].index, 3);
}

TEST(PanelInputTest, UpWithoutImagesAndBelowTheFirstLineStaysInText) {
  PanelInput in(PanelInputOptions{.id = "t"});
  in.Focus();
  // With no image attached, the key falls through to the textarea.
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kUp}));
  EXPECT_FALSE(in.IsInImageSelect());
  in.Update(termui::Msg(PanelClip("AAAA")));
  in.InsertNewline();
  EXPECT_FALSE(in.CursorAtTopRow());
  // Update looks at the cursor's row before the key moves it, so this press only moves the cursor
  // and the next one starts the selection.
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kUp}));  // moves to line 1
  EXPECT_FALSE(in.IsInImageSelect());
  EXPECT_TRUE(in.CursorAtTopRow());
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kUp}));
  EXPECT_TRUE(in.IsInImageSelect());
}

TEST(PanelInputTest, ImagesDisabledTakesNone) {
  PanelInput in(PanelInputOptions{.id = "t", .images_disabled = true});
  in.Focus();
  EXPECT_EQ(in.Update(termui::Msg(termui::KeyMsg{.type = K::kCtrlV})), nullptr);
  // A result can arrive without Ctrl+V having asked for it, so the core must refuse it too.
  in.Update(termui::Msg(PanelClip("AAAA")));
  EXPECT_EQ(in.PendingImagesCount(), 0);
  in.EnterImageSelect();
  EXPECT_FALSE(in.IsInImageSelect());

  PanelInput on(PanelInputOptions{.id = "u"});
  on.Focus();
  // Only the presence of a command is checked; it is not run, so the test does not depend on a
  // real clipboard.
  EXPECT_NE(on.Update(termui::Msg(termui::KeyMsg{.type = K::kCtrlV})), nullptr);
}

TEST(PanelInputTest, PastesFoldAndExpand) {
  PanelInput in(PanelInputOptions{.id = "t"});
  in.Focus();
  in.SetWidth(40);
  std::u32string runes;
  // The text is ASCII, so each byte is one code point.
  for (unsigned char c : std::string("a\nb\nc\nd\ne\nf\ng")) runes.push_back(c);
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kRunes, .runes = runes, .paste = true}));
  EXPECT_NE(in.Value().find("[Pasted text #1"), std::string::npos) << in.Value();
  EXPECT_EQ(in.ValueWithExpandedPastes(), "a\nb\nc\nd\ne\nf\ng");
  in.ClearAttachments();
  // Clearing the attachments is about the paste records and numbers; the text is reset separately.
  in.SetValue("");
  // A megabyte with NULs and escapes is one placeholder, expanded whole.
  std::u32string big;
  // The length is given because the constructor would otherwise stop at the NUL. The eight code
  // points take ten bytes in UTF-8.
  const std::u32string piece(U"line\0\x1b\u4e2d\n", 8);
  for (int i = 0; i < 100000; ++i) big += piece;
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kRunes, .runes = big, .paste = true}));
  EXPECT_LT(in.Value().size(), 80u) << in.Value();
  // 100000 pieces make 1000000 bytes; without the NULs and escapes they would still make 800000,
  // so the bound holds either way.
  EXPECT_GT(in.ValueWithExpandedPastes().size(), 700000u);
  EXPECT_EQ(in.DesiredHeight(40), 1);
  in.ClearAttachments();
  // With no paste recorded there is nothing to expand, so both give the same text.
  EXPECT_EQ(in.ValueWithExpandedPastes(), in.Value());
  // Enter never breaks the line; InsertNewline does.
  in.SetValue("x");
  in.Update(termui::Msg(termui::KeyMsg{.type = K::kEnter}));
  EXPECT_EQ(in.Value(), "x");
  in.InsertNewline();
  EXPECT_EQ(in.Value(), "x\n");
  EXPECT_TRUE(in.CursorAtBottomRow());
  EXPECT_FALSE(in.CursorAtTopRow());
  // Five lines at most, whatever the text.
  in.SetValue("1\n2\n3\n4\n5\n6\n7\n8");
  // max_lines is left at 0, which selects the default limit, and eight lines exceed it.
  EXPECT_EQ(in.DesiredHeight(20), kEditorDefaultMaxLines);
  EXPECT_LE(static_cast<int>(in.Lines(20).size()), kEditorDefaultMaxLines);
}

TEST(PanelInputTest, PromptAndFocusFlags) {
  PanelInput plain(PanelInputOptions{.id = "a"});
  EXPECT_FALSE(plain.Focused());
  EXPECT_EQ(plain.Core().Prompt(), "> ");
  // hide_prompt wins even when a prompt is given.
  PanelInput hidden(PanelInputOptions{.id = "b", .prompt = "$ ", .hide_prompt = true});
  EXPECT_EQ(hidden.Core().Prompt(), "");
  PanelInput custom(PanelInputOptions{.id = "c", .prompt = "$ "});
  EXPECT_EQ(custom.Core().Prompt(), "$ ");
  custom.Focus();
  EXPECT_TRUE(custom.Focused());
  // The input and its core each keep a focus flag, and Focus and Blur must change both.
  EXPECT_TRUE(custom.Core().Focused());
  custom.Blur();
  EXPECT_FALSE(custom.Core().Focused());
}

// A panel's input never blinks (the UI model keeps blink ticks from open
// panels): focusing it and typing start no timer, and the cursor is shown.
TEST(PanelInputTest, FocusAndTypingStartNoBlink) {
  PanelInput in(PanelInputOptions{.id = "note"});
  EXPECT_FALSE(in.Update(termui::Msg(termui::KeyMsg{.runes = U"x"})));  // blurred: ignored
  in.Focus();
  EXPECT_FALSE(in.Core().Textarea().BlinkCmd());
  // Types "a", moves before it, presses Backspace with nothing to the left, then goes to the end.
  // The text is therefore "a" at the end, which also shows that the x sent while blurred was
  // dropped.
  for (const termui::KeyType type : {termui::KeyType::kRunes, termui::KeyType::kLeft,
                                     termui::KeyType::kBackspace, termui::KeyType::kEnd}) {
    EXPECT_FALSE(in.Update(termui::Msg(termui::KeyMsg{.type = type, .runes = U"a"})));
  }
  EXPECT_TRUE(in.Core().Textarea().CursorVisible());
  EXPECT_EQ(in.Value(), "a");
}

}  // namespace
}  // namespace zedod::cli::tui::core
