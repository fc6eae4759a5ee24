// The main prompt box on its own: the backslash newline, bash mode, tips,
// pastes into placeholders, image numbering and selection, snapshots.
#include "cli/tui/composer/main_composer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using termui::KeyType;

// Drives a MainComposer with hand-built key messages and checks the text, sizes, image numbers and
// flags that come out. Table tests for the newline and for pastes use a fresh composer per case,
// so numbering and text start over; the tip test keeps one composer, because the tip has to stay
// active between cases. Returned commands are not run: the tests only check whether there is one.
// Tip actions are run, and report through a shared counter.
termui::KeyMsg Key(KeyType t) {
  termui::KeyMsg k;
  k.type = t;
  return k;
}

// Leaves the type at its default, which has to be kRunes for the tip cases below to be handled.
termui::KeyMsg Runes(std::u32string r) {
  termui::KeyMsg k;
  k.runes = std::move(r);
  return k;
}

termui::KeyMsg Paste(std::string_view text) {
  termui::KeyMsg k;
  k.paste = true;
  // Makes one rune per byte, so it suits ASCII text only. The unsigned type keeps bytes above 127
  // from being sign-extended.
  for (unsigned char c : text) k.runes.push_back(c);
  return k;
}

// AddImage gives an image its number; a test that goes through ReattachImages sets `index` itself.
PendingImage Img(std::string path) { return {std::move(path), "image/png", "AA==", 0}; }

TEST(MainComposerTest, BackslashBeforeTheCursorBecomesANewline) {
  struct Case {
    std::string text;
    std::vector<KeyType> moves;  // after the text is set (cursor at its end)
    bool swapped;
    std::string want;
  };
  // In the Home case the cursor is at column 0 of "two", so the swap gives up before it could
  // reach the backslash that ends the line above.
  const std::vector<Case> cases = {
      {"ls \\", {}, true, "ls \n"},
      {"a\\b", {KeyType::kLeft}, true, "a\nb"},           // in the middle of a line
      {"one\\\ntwo", {KeyType::kHome}, false, "one\\\ntwo"},  // column 0 below a "\"
      {"plain", {}, false, "plain"},
      {"", {}, false, ""},
      {"é\\", {}, true, "é\n"},
      {"x\\\\", {}, true, "x\\\n"},  // only the last one goes
  };
  for (const Case& c : cases) {
    MainComposer mc;
    mc.SetWidth(80);
    mc.SetValue(c.text);
    // Moves take the same path as real key presses, so the swap sees a cursor placed by the text
    // area itself.
    for (KeyType k : c.moves) (void)mc.PassThroughKey(Key(k));
    EXPECT_EQ(mc.SwapTrailingBackslashForNewline(), c.swapped) << c.text;
    EXPECT_EQ(mc.Value(), c.want) << c.text;
  }
  // The new line is where the cursor is, and the box grew with it.
  MainComposer mc;
  mc.SetWidth(80);
  mc.SetValue("ls \\");
  ASSERT_TRUE(mc.SwapTrailingBackslashForNewline());
  EXPECT_EQ(mc.Widget().Line(), 1);
  EXPECT_EQ(mc.Widget().Column(), 0);
  EXPECT_EQ(mc.Widget().Height(), 2);
}

TEST(MainComposerTest, BashModeSwapsPromptAndKeepsTheWrapWidth) {
  MainComposer mc;
  mc.SetWidth(80);
  // 80 columns less the two of "> ".
  EXPECT_EQ(mc.Widget().Width(), 78);
  mc.EnterBashMode("bash here");
  EXPECT_TRUE(mc.BashMode());
  EXPECT_EQ(mc.Prompt(), "! ");
  EXPECT_EQ(mc.Placeholder(), "bash here");
  EXPECT_EQ(mc.Widget().Width(), 78);
  mc.ExitBashMode("default");
  EXPECT_FALSE(mc.BashMode());
  EXPECT_EQ(mc.Prompt(), "> ");
  EXPECT_EQ(mc.Widget().Width(), 78);
  // A prompt longer than the box still leaves one column to wrap at.
  mc.SetWidth(2);
  EXPECT_EQ(mc.Widget().Width(), 1);
}

TEST(MainComposerTest, TipIsShownOncePerGenerationAndDigitsAnswerIt) {
  std::atomic<int> picked{0};
  tips::Tip tip{"t", "p", "  Is the task done?  ", {}};
  for (int i = 1; i <= 3; ++i) {
    // `i` is captured by value so each action reports its own number; `picked` is captured by
    // reference and is declared first, so it outlives the tip.
    tip.choices.push_back({"c" + std::to_string(i), [&picked, i] { picked = i; }});
  }
  MainComposer mc;
  const uint64_t gen = mc.BumpTipShowGen();
  EXPECT_FALSE(mc.AcceptTipShowMsg(gen - 1, tip));  // a late pick
  EXPECT_FALSE(mc.AcceptTipShowMsg(gen, std::nullopt));
  EXPECT_FALSE(mc.AcceptTipShowMsg(gen, tips::Tip{"e", "p", "q", {}}));
  ASSERT_TRUE(mc.AcceptTipShowMsg(gen, tip));
  EXPECT_FALSE(mc.AcceptTipShowMsg(gen, tip));  // one at a time
  EXPECT_EQ(mc.Placeholder(), "1: c1  2: c2  3: c3");
  EXPECT_EQ(termui::StripAnsi(mc.RenderTipLine(termui::Style())), "    └ Is the task done?");

  struct Case {
    termui::KeyMsg key;
    std::string text;
    bool running;
    bool handled;
  };
  // With three choices, "4" is one past the end and "0" one before the start. "22" is refused
  // because a shortcut is a single rune, and the pasted "2" because of its paste flag.
  const std::vector<Case> cases = {
      {Runes(U"2"), "", true, true},     {Runes(U"2"), "  ", true, true},
      {Runes(U"2"), "", false, false},   {Runes(U"4"), "", true, false},
      {Runes(U"0"), "", true, false},    {Runes(U"2"), "x", true, false},
      {Runes(U"22"), "", true, false},   {Paste("2"), "", true, false},
      {Runes(U"٢"), "", true, false},  // another script's digit
  };
  for (const Case& c : cases) {
    // The tip stays active through the whole loop: HandleTipShortcut is const and clears nothing,
    // even when it picks a choice.
    mc.SetValue(c.text);
    auto [action, handled] = mc.HandleTipShortcut(c.key, c.running);
    EXPECT_EQ(handled, c.handled) << c.key.Text() << "|" << c.text;
    if (handled) {
      action();
      // Reads the pick and sets it back to 0, so a later case cannot pass on an earlier answer.
      EXPECT_EQ(picked.exchange(0), 2);
    }
  }
  // None of these is a whole number from 1 to 3; the last is too large for size_t and fails in the
  // parse, not in the range check.
  for (std::string_view text : {"", "0", "4", " 1", "1x", "-1", "99999999999999999999999"}) {
    EXPECT_FALSE(mc.ResolveTipChoice(text).second) << text;
  }
  // The upper bound is included: "3" picks the last of three.
  EXPECT_TRUE(mc.ResolveTipChoice("3").second);

  mc.ClearTip("default");
  EXPECT_FALSE(mc.HasTip());
  EXPECT_EQ(mc.Placeholder(), "default");
  EXPECT_EQ(mc.TipShowGen(), gen + 1);  // a pick started before the clear is refused
  EXPECT_FALSE(mc.AcceptTipShowMsg(gen, tip));
  EXPECT_TRUE(mc.RenderTipLine(termui::Style()).empty());
  EXPECT_FALSE(mc.HandleTipShortcut(Runes(U"1"), true).second);

  // An empty question draws no line; its choices still show.
  MainComposer quiet;
  // A new composer starts at generation 0, and passing its current number is enough; no bump is
  // needed first.
  ASSERT_TRUE(quiet.AcceptTipShowMsg(quiet.TipShowGen(), tips::Tip{"q", "p", " \n", tip.choices}));
  EXPECT_TRUE(quiet.RenderTipLine(termui::Style()).empty());
  EXPECT_EQ(quiet.Placeholder(), "1: c1  2: c2  3: c3");
}

TEST(MainComposerTest, LongPastesBecomePlaceholdersThatDeleteWhole) {
  struct Case {
    std::string paste;
    std::string want_value;
  };
  // The first four cases sit on either side of the limits: five lines or 200 bytes stay as text,
  // six lines or 201 bytes become a placeholder. The last two show "\r\n" and a lone "\r" both
  // turned into "\n", with line breaks at the end dropped.
  const std::vector<Case> cases = {
      {"1\n2\n3\n4\n5", "1\n2\n3\n4\n5"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {"1\n2\n3\n4\n5\n6", "[Pasted text #1 +6 lines]"},
      {std::string(201, 'x'), "[Pasted text #1 +1 lines]"},
      {"a\r\nb\r\n\r\n", "a\nb"},
      {"a\rb", "a\nb"},
  };
  for (const Case& c : cases) {
    MainComposer mc;
    mc.SetWidth(80);
    // No command comes back, since only a paste of white space asks for the clipboard.
    EXPECT_FALSE(mc.HandlePaste(Paste(c.paste)));
    EXPECT_EQ(mc.Value(), c.want_value) << c.paste;
  }

  MainComposer mc;
  mc.SetWidth(80);
  std::string big;
  // Each line carries an escape sequence, which the expected expansion below still contains: it
  // comes back as pasted.
  for (int i = 0; i < 12; ++i) big += "line " + std::to_string(i) + "\x1b[2J\n";
  (void)mc.HandlePaste(Paste(big));
  (void)mc.HandlePaste(Paste(big));
  EXPECT_EQ(mc.Value(), "[Pasted text #1 +12 lines][Pasted text #2 +12 lines]");
  // Expanded once each, in order, trailing line breaks dropped.
  std::string norm = big;
  // Each paste ends in one line break, so removing one character gives the stored text and the
  // count stays at 12 lines.
  norm.pop_back();
  EXPECT_EQ(mc.ValueWithExpandedPastes(), norm + norm);
  // Backspace after the closing "]" removes the whole second placeholder.
  (void)mc.PassThroughKey(Key(KeyType::kBackspace));
  EXPECT_EQ(mc.Value(), "[Pasted text #1 +12 lines]");
  // The stored entry goes along with its placeholder; the first paste keeps its number and its
  // text.
  EXPECT_EQ(mc.PasteEntries().size(), 1u);
  EXPECT_EQ(mc.ValueWithExpandedPastes(), norm);
  mc.ClearPastes();
  (void)mc.HandlePaste(Paste(big));
  // The first placeholder is 26 characters long, so searching from 26 finds only a second one. It
  // is #1 again because ClearPastes restarts the numbering while leaving the text in the box.
  EXPECT_NE(mc.Value().find("[Pasted text #1 +12 lines]", 26), std::string::npos);

  // White space only asks for the clipboard's picture.
  EXPECT_TRUE(mc.HandlePaste(Paste(" \n\t")));
}

TEST(MainComposerTest, ImagesKeepTheirNumbersAndSelectionRemovesThem) {
  MainComposer mc;
  mc.AddImage(Img("/a.png"));
  mc.AddImage(Img("/b.png"));
  mc.AddImage(Img("/c.png"));
  mc.EnterImageSelect();
  // Selection starts at the newest image, index 2 of three.
  EXPECT_EQ(mc.SelectedImageIndex(), 2);
  EXPECT_TRUE(mc.HandleImageSelectKey(Key(KeyType::kRight)).second);
  EXPECT_EQ(mc.SelectedImageIndex(), 2);  // stays on the last
  // Three moves from index 2 go to 1, 0 and 0: a move at the first image stays put but is still
  // consumed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mc.HandleImageSelectKey(Key(KeyType::kLeft)).second);
  EXPECT_EQ(mc.SelectedImageIndex(), 0);
  EXPECT_TRUE(mc.HandleImageSelectKey(Key(KeyType::kDelete)).second);
  ASSERT_EQ(mc.PendingImages().size(), 2u);
  // Removing the first image leaves the others with their numbers, so position 0 now holds number
  // 2.
  EXPECT_EQ(mc.PendingImages()[0].index, 2);
  EXPECT_EQ(mc.SelectedImageIndex(), 0);
  EXPECT_FALSE(mc.HandleImageSelectKey(Key(KeyType::kUp)).second);  // leaves, handed on
  EXPECT_FALSE(mc.IsInImageSelect());
  mc.AddImage(Img("/d.png"));
  // The number comes from the counter and not from the list size: three images are left, yet the
  // new one is 4.
  EXPECT_EQ(mc.PendingImages().back().index, 4);

  // Drained images keep the count going; a clear restarts it.
  EXPECT_EQ(mc.DrainImages().size(), 3u);
  mc.AddImage(Img("/e.png"));
  EXPECT_EQ(mc.PendingImages().back().index, 5);
  mc.EnterImageSelect();
  EXPECT_TRUE(mc.HandleImageSelectKey(Key(KeyType::kBackspace)).second);
  EXPECT_FALSE(mc.IsInImageSelect());  // the only one went
  mc.ClearAttachments();
  mc.AddImage(Img("/f.png"));
  EXPECT_EQ(mc.PendingImages().back().index, 1);
}

TEST(MainComposerTest, ReattachedImagesAreNotNumberedAgain) {
  MainComposer mc;
  PendingImage one = Img("/a.png");
  one.index = 1;
  PendingImage two = Img("/b.png");
  two.index = 2;
  mc.ReattachImages({one, two});
  mc.AddImage(Img("/c.png"));
  ASSERT_EQ(mc.PendingImages().size(), 3u);
  EXPECT_EQ(mc.PendingImages().back().index, 3);
  // An empty list sets the counter back to 0, so the next image is 1 and not 4.
  mc.ReattachImages({});
  mc.AddImage(Img("/d.png"));
  EXPECT_EQ(mc.PendingImages().back().index, 1);
}

TEST(MainComposerTest, SnapshotsAreCopies) {
  MainComposer mc;
  mc.SetWidth(80);
  (void)mc.HandlePaste(Paste(std::string(300, 'p')));
  mc.AddImage(Img("/a.png"));
  const InputSnapshot snap = mc.Snapshot(mc.Value());
  mc.ClearAttachments();
  mc.ResetBuffer();
  // Added after the snapshot was taken: it must neither show up in `snap` nor survive the restore.
  mc.AddImage(Img("/z.png"));
  EXPECT_EQ(snap.images.pending.size(), 1u);
  mc.Restore(snap);
  EXPECT_EQ(mc.Value(), "[Pasted text #1 +1 lines]");
  EXPECT_EQ(mc.ValueWithExpandedPastes(), std::string(300, 'p'));
  ASSERT_EQ(mc.PendingImages().size(), 1u);
  mc.AddImage(Img("/b.png"));
  // Restore brings back the counter along with the list: one image was saved, so the next is 2.
  EXPECT_EQ(mc.PendingImages().back().index, 2);
}

TEST(MainComposerTest, GrowsWithWrappedTextUpToSixLines) {
  MainComposer mc;
  mc.SetWidth(12);  // wraps at 10
  mc.SetValue("");
  EXPECT_EQ(mc.Widget().Height(), 1);
  // Breaks between words: "aaaa bbbb" takes 9 of the 10 columns, and "cccc dddd" goes to a second
  // row.
  mc.SetValue("aaaa bbbb cccc dddd");
  EXPECT_EQ(mc.Widget().Height(), 2);
  // One word of 1000 characters would need 100 rows at 10 columns; the height stops at
  // kMaxInputLines.
  mc.SetValue(std::string(1000, 'x'));
  EXPECT_EQ(mc.Widget().Height(), 6);
  mc.ResetBuffer();
  EXPECT_EQ(mc.Widget().Height(), 1);
  mc.InsertString("1\n2\n3");
  EXPECT_EQ(mc.Widget().Height(), 3);
}

TEST(MainComposerTest, CursorBlinkModes) {
  MainComposer mc;
  EXPECT_FALSE(mc.SetCursorStatic(false));  // already blinking
  // The mode does change here, but a static cursor needs no command, so the result is empty; the
  // next line checks the change itself.
  EXPECT_FALSE(mc.SetCursorStatic(true));
  EXPECT_EQ(mc.Widget().GetCursorMode(), termui::CursorMode::kStatic);
  EXPECT_FALSE(mc.SetCursorStatic(true));
  // Back to blinking: the terminal blinks it, so there is no timer to arm.
  EXPECT_FALSE(mc.SetCursorStatic(false));
  EXPECT_EQ(mc.Widget().GetCursorMode(), termui::CursorMode::kBlink);
  // Only the returned command is empty; the cursor must still be visible after the call.
  EXPECT_FALSE(mc.FreezeCursorBlink());
  EXPECT_TRUE(mc.Widget().CursorVisible());
}

}  // namespace
}  // namespace zedod::cli::tui::core
