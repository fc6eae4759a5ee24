// The paste-burst detector with the times passed in, alone and inside a box
// built with the paste-burst option.
#include "cli/tui/composer/pasteburst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/tui/composer/editor_core.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {
namespace {

using std::chrono::milliseconds;
using termui::KeyMsg;
using termui::KeyType;

const PasteBurst::TimePoint kBurstT0 = std::chrono::steady_clock::now();
PasteBurst::TimePoint BurstAt(int ms) { return kBurstT0 + milliseconds(ms); }

// The two flags are alt and paste, in that order.
KeyMsg BurstRune(char32_t r) { return KeyMsg{KeyType::kRunes, std::u32string(1, r), false, false}; }
KeyMsg BurstKey(KeyType t) { return KeyMsg{t, {}, false, false}; }

TEST(PasteBurstTest, DetectorStatesAndFlushTimes) {
  PasteBurst d;
  EXPECT_EQ(d.OnPlainChar(U'a', BurstAt(0)), PasteBurstDecision::kCharPending);
  EXPECT_EQ(d.OnPlainChar(U'é', BurstAt(2)), PasteBurstDecision::kStarted);
  EXPECT_EQ(d.OnPlainChar(U'c', BurstAt(4)), PasteBurstDecision::kAppended);
  EXPECT_TRUE(d.AppendNewlineIfActive(BurstAt(5)));
  // The newline at 5 ms restarted the quiet time: 64 ms is 59 ms after it, while 65 ms is exactly
  // 60 and flushes.
  EXPECT_FALSE(d.FlushIfDue(BurstAt(64)).flushed);
  const PasteBurst::Flushed f = d.FlushIfDue(BurstAt(65));
  EXPECT_TRUE(f.flushed);
  EXPECT_TRUE(f.burst);
  EXPECT_EQ(f.text, "aéc\n");
  EXPECT_FALSE(d.IsBuffering());
  EXPECT_FALSE(d.AppendCharIfActive(U'x', BurstAt(66)));
  // The Enter window counts from the flush at 65 ms, not from the last character at 5 ms.
  EXPECT_TRUE(d.NewlineShouldInsert(BurstAt(65 + 119)));
  EXPECT_FALSE(d.NewlineShouldInsert(BurstAt(65 + 120)));

  // A lone character waits out the quiet time, and opens no Enter window.
  PasteBurst lone;
  lone.OnPlainChar(U'x', BurstAt(0));
  EXPECT_FALSE(lone.FlushIfDue(BurstAt(59)).flushed);
  const PasteBurst::Flushed one = lone.FlushIfDue(BurstAt(60));
  EXPECT_EQ(one.text, "x");
  EXPECT_FALSE(one.burst);
  EXPECT_FALSE(lone.NewlineShouldInsert(BurstAt(61)));

  // Two characters are a burst but too short for the Enter window.
  PasteBurst two;
  two.OnPlainChar(U'a', BurstAt(0));
  two.OnPlainChar(U'b', BurstAt(1));
  // No quiet time is needed here: the text comes out one millisecond after "b".
  const PasteBurst::Flushed held = two.FlushBeforeModified(BurstAt(2));
  EXPECT_EQ(held.text, "ab");
  EXPECT_TRUE(held.burst);
  EXPECT_FALSE(two.NewlineShouldInsert(BurstAt(3)));
  // The first call emptied the detector, so a second one has nothing to hand over.
  EXPECT_FALSE(two.FlushBeforeModified(BurstAt(3)).flushed);

  d.OnPlainChar(U'q', BurstAt(300));
  // Drops the pending "q" without returning it.
  d.Reset();
  EXPECT_FALSE(d.IsBuffering());
  EXPECT_FALSE(d.NewlineShouldInsert(BurstAt(301)));
}

// Three characters within a few ms, then the flush tick.
EditorCore BurstBox(uint64_t* gen) {
  EditorCore box({.prompt = "> ", .paste_burst = true});
  box.SetWidth(40);
  (void)box.Focus();
  for (int i = 0; i < 3; ++i) {
    const auto [cmd, consumed] = box.HandlePasteBurstKey(BurstRune(U"abc"[i]), BurstAt(i * 2));
    EXPECT_TRUE(consumed);
    EXPECT_NE(cmd, nullptr);  // the re-armed tick
  }
  EXPECT_EQ(box.Value(), "");
  *gen = box.BurstGen();
  // At 69 ms the burst, last fed at 4 ms, has been quiet for 65 ms and is due, so the old
  // generation alone keeps it back.
  EXPECT_EQ(box.HandlePasteBurstFlush(*gen - 1, BurstAt(69)), nullptr);  // stale tick
  EXPECT_EQ(box.Value(), "");
  (void)box.HandlePasteBurstFlush(*gen, BurstAt(69));
  EXPECT_EQ(box.Value(), "abc");
  return box;
}

// The burst is flushed at 69 ms, so its window ends at 189 ms: an Enter at 169 ms falls inside,
// one at 199 ms falls outside and is not consumed.
TEST(PasteBurstTest, EnterShortlyAfterABurstInsertsANewline) {
  const struct {
    int after_ms;
    bool want_consumed;
    std::string want_value;
  } cases[] = {{100, true, "abc\n"}, {130, false, "abc"}};
  for (const auto& c : cases) {
    uint64_t gen = 0;
    // Each case needs its own box, since an inserted newline would change the text the next one
    // compares.
    EditorCore box = BurstBox(&gen);
    const auto [cmd, consumed] =
        box.HandlePasteBurstKey(BurstKey(KeyType::kEnter), BurstAt(69 + c.after_ms));
    EXPECT_EQ(consumed, c.want_consumed) << c.after_ms;
    EXPECT_EQ(box.Value(), c.want_value) << c.after_ms;
  }
}

TEST(PasteBurstTest, ALoneCharacterWaitsUnlessAnotherKeyFollows) {
  EditorCore box({.prompt = "> ", .paste_burst = true});
  (void)box.Focus();
  EXPECT_TRUE(box.HandlePasteBurstKey(BurstRune(U'x'), BurstAt(0)).second);
  EXPECT_EQ(box.Value(), "");
  (void)box.HandlePasteBurstFlush(box.BurstGen(), BurstAt(59));
  // The generation is current, so only the elapsed 59 ms holds the character back.
  EXPECT_EQ(box.Value(), "");
  (void)box.HandlePasteBurstFlush(box.BurstGen(), BurstAt(60));
  EXPECT_EQ(box.Value(), "x");

  EXPECT_TRUE(
      box.HandlePasteBurstKey(KeyMsg{KeyType::kSpace, U" ", false, false}, BurstAt(100)).second);
  // Left releases the space, held for just 1 ms, as typed text and not as a paste, and stays
  // unconsumed so the box can still act on it.
  EXPECT_FALSE(box.HandlePasteBurstKey(BurstKey(KeyType::kLeft), BurstAt(101)).second);
  EXPECT_EQ(box.Value(), "x ");
  // Alt with a character, a bracketed paste and Enter outside a window go
  // on as usual.
  EXPECT_FALSE(
      box.HandlePasteBurstKey(KeyMsg{KeyType::kRunes, U"b", true, false}, BurstAt(200)).second);
  EXPECT_FALSE(
      box.HandlePasteBurstKey(KeyMsg{KeyType::kRunes, U"pasted", false, true}, BurstAt(201))
          .second);
  // No burst of three characters ever ran in this box, so no Enter window is open.
  EXPECT_FALSE(box.HandlePasteBurstKey(BurstKey(KeyType::kEnter), BurstAt(202)).second);

  box.ResetBuffer();
  EXPECT_EQ(box.BurstGen(), 0u);
}

TEST(PasteBurstTest, ALongBurstBecomesAPlaceholder) {
  EditorCore box({.prompt = "> ", .paste_burst = true});
  (void)box.Focus();
  int t = 0;
  // One key per millisecond keeps every gap far below 60 ms, so all of them join one burst.
  for (int i = 0; i < 250; ++i)
    (void)box.HandlePasteBurstKey(BurstRune(U'a' + i % 26), BurstAt(t++));
  (void)box.HandlePasteBurstKey(BurstKey(KeyType::kEnter), BurstAt(t++));
  EXPECT_TRUE(box.HandlePasteBurstKey(BurstKey(KeyType::kTab), BurstAt(t++)).second);
  (void)box.HandlePasteBurstKey(BurstRune(U'z'), BurstAt(t++));
  // A key that is no character hands the burst over at once.
  EXPECT_FALSE(box.HandlePasteBurstKey(BurstKey(KeyType::kCtrlA), BurstAt(t++)).second);
  // Two lines would fit the inline limit; the 253 bytes exceed 200 and force the placeholder.
  EXPECT_EQ(box.Value(), "[Pasted text #1 +2 lines]");
  ASSERT_EQ(box.Pastes().Entries().size(), 1u);
  // These are 250 letters, the newline, the tab and "z". With "z" last, the newline is not
  // trailing and survives normalising.
  EXPECT_EQ(box.Pastes().Entries()[0].text.size(), 253u);
}

// Without the option the key is not consumed and this call types nothing, so the value stays
// empty.
TEST(PasteBurstTest, NoDetectorNoBurstHandling) {
  EditorCore box({.prompt = "> "});
  (void)box.Focus();
  EXPECT_EQ(box.GetPasteBurst(), nullptr);
  const auto [cmd, consumed] = box.HandlePasteBurstKey(BurstRune(U'x'), BurstAt(0));
  EXPECT_FALSE(consumed);
  EXPECT_EQ(cmd, nullptr);
  EXPECT_EQ(box.HandlePasteBurstFlush(box.BurstGen(), BurstAt(100)), nullptr);
  EXPECT_EQ(box.Value(), "");
}

}  // namespace
}  // namespace zedod::cli::tui::core
