/*
 * Renders the text blocks of a conversation and checks their lines, widths and repeated drawings.
 * A test forces a terminal look, builds a block, may stream text into it with Append and finish it
 * with Seal or SetDone, then renders it through Ctx. Live and finished states are tested apart,
 * because a finished block may keep an earlier drawing. Two concerns recur: control bytes in the
 * input must come out in caret form, and widths from -1 to 10 must still end in a drawing.
 */
#include <gtest/gtest.h>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/test_support.h"
#include "platform/termui/markdown.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using testing::ForcedLook;
using testing::PlainLines;

// Built on first use and kept for the whole process, so the pointer that Ctx hands out stays
// valid.
const termui::MarkdownRenderer& TestMarkdown() {
  static const termui::MarkdownRenderer md(termui::UiMarkdownStyle(), 80);
  return md;
}

// Passing false leaves the renderer null, which sends a block down its path without Markdown.
RenderContext Ctx(int width, bool markdown = true) {
  return RenderContext{width, markdown ? &TestMarkdown() : nullptr};
}

// Whether any raw control byte other than ESC-started SGR and line feeds is
// in `s`: what hostile text must never leave in a rendering.
bool HasRawControls(std::string_view s) {
  const std::string plain = termui::StripAnsi(s);
  // Unsigned, because the bytes of multi-byte characters would be negative in a signed char and
  // pass for values below 0x20.
  for (unsigned char c : plain) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
  }
  // Looks at the unstripped text, so it also sees sequences that StripAnsi has removed above:
  // whatever SanitizeKeepSgr would still change counts as raw.
  return termui::SanitizeKeepSgr(s) != s;
}

TEST(UserInputBlockTest, BarsImagesAndUrls) {
  ForcedLook look(termui::ColorProfile::kNone);
  EXPECT_EQ(UserInputMessage("  \n ").Render(Ctx(40)), "");
  // Blank text alone draws nothing, but an image still gets its line, without a bar above it.
  EXPECT_EQ(UserInputMessage(" \t", {"shot.png"}).Render(Ctx(40)), "  └ [Image #1: shot.png]");
  const auto bars = PlainLines(UserInputMessage("one\n\nthree", {"a", "b\x1b[2J"}).Render(Ctx(20)));
  ASSERT_EQ(bars.size(), 5u);
  // Bars are filled to the full width: indent 2, text 3 and 15 spaces make 20. The empty line in
  // the middle keeps a bar of its own.
  EXPECT_EQ(bars[0], "  one" + std::string(15, ' '));
  EXPECT_EQ(bars[1], std::string(20, ' '));
  EXPECT_EQ(bars[2], "  three" + std::string(13, ' '));
  EXPECT_EQ(bars[3], "  └ [Image #1: a]");
  EXPECT_EQ(bars[4], "  └ [Image #2: b^[[2J]");
  // A URL longer than the bar stays on one line; a Chinese character after it
  // is set off by a space.
  const std::string url = "https://example.com/" + std::string(60, 'p');
  const auto lines = PlainLines(UserInputMessage("see " + url + "中文").Render(Ctx(30)));
  bool whole = false;
  for (const auto& l : lines) whole = whole || l.find(url + " 中文") != std::string::npos;
  EXPECT_TRUE(whole);
  // A prompt is complete from the start, so it refuses further text.
  EXPECT_FALSE(UserInputMessage("x").Append("y"));
  // Narrow widths draw 10-column bars and never loop.
  for (int w = -1; w <= 10; ++w) {
    for (const auto& l : PlainLines(UserInputMessage("a long prompt text").Render(Ctx(w)))) {
      EXPECT_LE(termui::StringWidth(l), 10) << w;
    }
  }
}

TEST(AssistantBlockTest, StreamsFreshThenCachesOnceSealed) {
  ForcedLook look(termui::ColorProfile::kNone);
  const std::string reply =
      "Intro with https://example.com/a-long-path-that-would-wrap-somewhere-else.\n\n"
      "| name | size |\n|------|-----:|\n| 文件 | 1 |\n| b | 22 |\n\n"
      "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```\n";
  AssistantMessage a("");
  EXPECT_EQ(a.Render(Ctx(80)), "");
  // Every streamed step renders what has arrived so far.
  for (size_t step = 0; step < reply.size(); step += 7) {
    a.Append(reply.substr(step, 7));
    const std::string out = a.Render(Ctx(80));
    EXPECT_EQ(out.find("ZTBLPH"), std::string::npos) << step;
    EXPECT_EQ(out.find("ZURLPH"), std::string::npos) << step;
  }
  const std::string at80 = a.Render(Ctx(80));
  EXPECT_NE(at80, a.Render(Ctx(40)));  // live: drawn for each width
  a.Seal();
  const std::string sealed = a.Render(Ctx(60));
  EXPECT_EQ(a.Render(Ctx(30)), sealed);  // sealed: the first rendering is kept
  const auto lines = PlainLines(sealed);
  // The table is boxed to 60 - 6 columns; the fenced one stays source.
  int boxed = 0;
  for (const auto& l : lines) {
    if (l.starts_with("  ┌")) {
      ++boxed;
      // 54 columns of box plus the indent of two.
      EXPECT_EQ(termui::StringWidth(l), 56);
    }
  }
  EXPECT_EQ(boxed, 1);
  EXPECT_NE(termui::StripAnsi(sealed).find("| a | b |"), std::string::npos);
  EXPECT_NE(termui::StripAnsi(sealed).find(
                "https://example.com/a-long-path-that-would-wrap-somewhere-else."),
            std::string::npos);
  // Without a renderer the protected text is shown with URLs and tables back.
  AssistantMessage plain("see http://a.b/c\n\n| x | y |\n|---|---|\n| 1 | 2 |\n");
  const std::string p = plain.Render(Ctx(40, false));
  EXPECT_NE(p.find("see http://a.b/c"), std::string::npos);
  EXPECT_NE(p.find("┌"), std::string::npos);
}

TEST(AssistantBlockTest, HostileModelTextShowsInCaretForm) {
  // Clears the screen, sets the clipboard through a sequence ended by BEL, returns the carriage
  // and ends with two bytes that never occur in UTF-8.
  const std::string bad = "\x1b[2J\x1b]52;c;aGk=\x07\r\xff\xfe";
  // The same bytes go into prose, a code fence, a table cell and the tail of a URL, since tables
  // and URLs are taken out before Markdown and put back afterwards, each by its own route.
  const std::string reply = "prose " + bad + "\n\n```\ncode " + bad +
                            "\n```\n\n| h |\n|---|\n| cell " + bad + " |\n\nhttp://a.b/" + bad +
                            "\n";
  for (auto profile : {termui::ColorProfile::kNone, termui::ColorProfile::kAnsi256,
                       termui::ColorProfile::kTrueColor}) {
    for (bool dark : {true, false}) {
      ForcedLook look(profile, dark);
      // Split inside the escape and inside the invalid bytes.
      AssistantMessage a("");
      for (size_t i = 0; i < reply.size(); i += 3) a.Append(reply.substr(i, 3));
      a.Seal();
      const std::string out = a.Render(Ctx(80));
      EXPECT_FALSE(HasRawControls(out));
      const std::string plain = termui::StripAnsi(out);
      EXPECT_NE(plain.find("prose ^[[2J^[]52;c;aGk=^G^M"), std::string::npos) << plain;
      EXPECT_NE(plain.find("code ^[[2J"), std::string::npos);
      EXPECT_NE(plain.find("cell ^[[2J"), std::string::npos);
      EXPECT_NE(plain.find("http://a.b/^[[2J"), std::string::npos);
      EXPECT_NE(plain.find("\uFFFD"), std::string::npos);
    }
  }
  // A character split across two appends survives whole.
  AssistantMessage split("");
  // The first two of the three bytes of one character. They have to be held back until the third
  // arrives; handled at once, they would turn into replacement characters.
  split.Append("\xe4\xb8");
  split.Append("\xad");
  split.Seal();
  EXPECT_EQ(split.Text(), "中");
}

TEST(AssistantBlockTest, LargeReplyAndNarrowWidths) {
  ForcedLook look(termui::ColorProfile::kNone);
  std::string big;
  while (big.size() < (1u << 20)) big += "A line of prose with `code` and **bold** words. ";
  // More than a mebibyte of text; the test only asks that drawing it finishes with some output.
  AssistantMessage a(big);
  a.Seal();
  EXPECT_FALSE(a.Render(Ctx(100)).empty());
  const std::string reply = "| 表 | b |\n|---|---|\n| 😀 | x |\n\ntext http://a.b 中\n";
  for (int w = -1; w <= 10; ++w) {
    AssistantMessage n(reply);
    // The box has a minimum of 10 columns, so its border appears even at width -1.
    EXPECT_NE(n.Render(Ctx(w)).find("┌"), std::string::npos) << w;
  }
}

TEST(SmallBlocksTest, ErrorAndCommand) {
  ForcedLook look(termui::ColorProfile::kNone);
  EXPECT_EQ(ErrorMessage("   ").Render(Ctx(40)), "");
  // Surrounding spaces are trimmed, but the BEL is kept and made visible. Width 0 must not cut the
  // message away.
  EXPECT_EQ(PlainLines(ErrorMessage(" boom\x07 ").Render(Ctx(0))),
            std::vector<std::string>{"  ✗ boom^G"});
  for (const auto& l : PlainLines(ErrorMessage(std::string(100, 'e')).Render(Ctx(30)))) {
    EXPECT_LE(termui::StringWidth(l), 30);
  }
  EXPECT_EQ(CommandMessage(" \n").Render(Ctx(40)), "");
  // Width 3 still gives a bar of 10 columns: indent 2, text 5 and 3 spaces.
  EXPECT_EQ(PlainLines(CommandMessage(" /help ").Render(Ctx(3))),
            std::vector<std::string>{"  /help" + std::string(3, ' ')});
  EXPECT_EQ(SystemMessage("bad", true).Render(Ctx(0)), ErrorMessage("bad").Render(Ctx(0)));
}

TEST(LocalShellBlockTest, LayoutLimitsAndCache) {
  ForcedLook look(termui::ColorProfile::kNone);
  // Without a command there is nothing to draw, even if output is present.
  EXPECT_EQ(BashLocalMessage("", "out").Render(Ctx(40)), "");
  BashLocalMessage running("ls\npwd", "");
  auto lines = PlainLines(running.Render(Ctx(20)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  ! ls" + std::string(14, ' '));
  EXPECT_EQ(lines[1], "  ! pwd" + std::string(13, ' '));
  EXPECT_EQ(lines[2], "    └ Running...");
  // Output made of line feeds alone counts as none; once the command is done, "(no output)" takes
  // the place of "Running...".
  running.Append("\n\n");
  running.SetDone();
  EXPECT_EQ(PlainLines(running.Render(Ctx(20))).back(), "    └ (no output)");

  const std::string long_line(500, 'x');
  const struct {
    int width;
    size_t cut;
  } limits[] = {{300, 200}, {50, 42}, {5, 2}, {-4, 2}};
  // The cuts match the width less 8, held between 2 and 200: 300 is capped at 200, 50 gives 42,
  // and both 5 and -4 fall to 2.
  for (const auto& c : limits) {
    BashLocalMessage b("cat", long_line + "\nshort\n");
    b.SetDone();
    lines = PlainLines(b.Render(Ctx(c.width)));
    ASSERT_EQ(lines.size(), 3u);
    // Four columns of indent and two for the corner precede the cut text. At a cut of 2 the next
    // line shrinks from "short" to "sh".
    EXPECT_EQ(termui::StringWidth(lines[1]), static_cast<int>(4 + 2 + c.cut)) << c.width;
    EXPECT_EQ(lines[2], c.cut >= 5 ? "      short" : "      sh");
  }
}

TEST(LocalShellBlockTest, HostileAndLongOutput) {
  ForcedLook look(termui::ColorProfile::kTrueColor);
  BashLocalMessage b("ls --color", "");
  // Even plain colour codes from the command are shown in caret form, so output cannot restyle the
  // terminal.
  b.Append("\x1b[01;34mdir\x1b[0m\r\n\x1b]52;c;aGk=\x07\xff\x1b[2J");
  // One character split over two appends, right after an invalid byte and an escape: the invalid
  // byte is replaced, the split one is joined.
  b.Append("\xe4\xb8");
  b.Append("\xad\n");
  const std::string live = b.Render(Ctx(80));
  EXPECT_FALSE(HasRawControls(live));
  const std::string plain = termui::StripAnsi(live);
  EXPECT_NE(plain.find("└ ^[[01;34mdir^[[0m^M"), std::string::npos) << plain;
  EXPECT_NE(plain.find("^[]52;c;aGk=^G\uFFFD^[[2J中"), std::string::npos) << plain;

  BashLocalMessage big("seq 10000", "");
  std::string out;
  for (int i = 1; i <= 10000; ++i) out += std::to_string(i) + "\n";
  big.Append(out);
  big.SetDone();
  const std::string once = big.Render(Ctx(80));
  // The command's bar plus all 10000 lines: finished output is not shortened.
  EXPECT_EQ(PlainLines(once).size(), 10001u);
  EXPECT_EQ(big.Render(Ctx(80)), once);
  // A drawing kept from width 80 must not be reused at another width.
  EXPECT_NE(big.Render(Ctx(40)), once);
}

TEST(LocalShellBlockTest, RunningBlockDrawsOnlyItsTail) {
  ForcedLook look(termui::ColorProfile::kNone);
  const size_t tail = BashLocalMessage::kLiveOutputLines;
  const struct {
    size_t total;
    bool cut;
  } cases[] = {{tail, false}, {tail + 1, true}, {10000, true}};
  // Checks both sides of the limit: exactly `tail` lines are shown whole, and one more brings in
  // the marker line.
  for (const auto& c : cases) {
    BashLocalMessage b("seq", "");
    std::string out;
    for (size_t i = 1; i <= c.total; ++i) out += std::to_string(i) + "\n";
    b.Append(out);
    auto lines = PlainLines(b.Render(Ctx(40)));
    ASSERT_EQ(lines.size(), 1 + (c.cut ? 1 : 0) + std::min(c.total, tail)) << c.total;
    if (c.cut) {
      EXPECT_EQ(lines[1], "    └ … +" + std::to_string(c.total - tail) + " lines");
      EXPECT_EQ(lines[2], "      " + std::to_string(c.total - tail + 1));
    } else {
      EXPECT_EQ(lines[1], "    └ 1");
    }
    EXPECT_EQ(lines.back(), "      " + std::to_string(c.total));
    b.SetDone();  // the scrollback gets every line
    EXPECT_EQ(PlainLines(b.Render(Ctx(40))).size(), 1 + c.total);
  }
}

TEST(ThinkingBlockTest, ColumnWrapAndCachePerWidth) {
  ForcedLook look(termui::ColorProfile::kNone);
  EXPECT_EQ(ThinkingMessage("").Render(Ctx(40)), "");
  // Trailing line feeds add no empty rows to the column.
  EXPECT_EQ(ThinkingMessage("a\n\n").Render(Ctx(40)), "  │ a");
  const std::string words = "one two three four five six seven eight nine ten";
  ThinkingMessage t(words);
  t.Seal();
  const std::string at80 = t.Render(Ctx(80));
  const std::string at20 = t.Render(Ctx(20));
  EXPECT_NE(at80, at20);
  // Indent 2, the rule with its space 2 and at most 12 columns of text: 16 of the 20.
  for (const auto& l : PlainLines(at20)) EXPECT_LE(termui::StringWidth(l), 2 + 2 + 12) << l;
  // Going back to a width used before gives the same text, so the drawing at 20 has not displaced
  // or altered it.
  EXPECT_EQ(t.Render(Ctx(80)), at80);
  EXPECT_EQ(PlainLines(ThinkingMessage(words).Render(Ctx(8))).size(), 1u);  // not wrapped
  {
    ForcedLook tc(termui::ColorProfile::kTrueColor);
    const std::string styled = ThinkingMessage("why\x1b[2J").Render(Ctx(40));
    EXPECT_NE(styled.find("\x1b[3"), std::string::npos);  // italic grey
    EXPECT_FALSE(HasRawControls(styled));
  }
}

TEST(SystemBlockTest, MarkdownOnceAndLiveText) {
  ForcedLook look(termui::ColorProfile::kNone);
  EXPECT_EQ(SystemMessage(" \n\t\n").Render(Ctx(40)), "");
  // Without a renderer the asterisks stay as typed; trimming and caret form apply all the same.
  EXPECT_EQ(SystemMessage("  **note** \x07 ").Render(Ctx(40, false)), "**note** ^G");
  SystemMessage s("Retrying in 1s");
  s.SetLive(true);
  EXPECT_FALSE(s.IsComplete());
  EXPECT_NE(s.Render(Ctx(40)).find("Retrying in 1s"), std::string::npos);
  // While live, replacing the text must show in the next drawing, so nothing from the previous one
  // may be kept. The block counts as complete only after SetLive(false).
  s.SetText("Retrying in **2s**");
  EXPECT_NE(s.Render(Ctx(40)).find("Retrying in 2s"), std::string::npos);
  s.SetLive(false);
  EXPECT_TRUE(s.IsComplete());
  EXPECT_NE(s.Render(Ctx(10)).find("2s"), std::string::npos);
}

TEST(NarrowWidthsTest, EveryBlockRendersWithoutLooping) {
  ForcedLook look(termui::ColorProfile::kTrueColor);
  // Mixes double-width characters, an emoji, code, a URL and a table, so that each kind of
  // wrapping meets a width it cannot fit.
  const std::string text = "宽字符 😀 text `code` http://a.b/c\n| a | b |\n|---|---|\n| 表 | x |\n";
  for (int w = -1; w <= 10; ++w) {
    // Built anew for each width, so that no block can answer with a drawing kept from the width
    // before.
    std::vector<MessagePtr> blocks = {
        std::make_shared<UserInputMessage>(text, std::vector<std::string>{"img"}),
        std::make_shared<AssistantMessage>(text),
        std::make_shared<ThinkingMessage>(text),
        std::make_shared<SystemMessage>(text),
        std::make_shared<ErrorMessage>(text),
        std::make_shared<CommandMessage>(text),
        std::make_shared<BashLocalMessage>("ls", text),
        std::make_shared<RunningStatusMessage>(text)};
    auto tasks = std::make_shared<TaskListMessage>();
    tasks->Upsert("1", "in_progress", text, text, {"2"});
    tasks->SetRunning(text);
    blocks.push_back(tasks);
    // Reaching the end is part of the check: wrapping has to move on even when a two-column
    // character meets a one-column line.
    for (const MessagePtr& b : blocks) EXPECT_FALSE(b->Render(Ctx(w)).empty()) << w;
  }
}

TEST(StreamedTextTest, TextAppendedAfterSealingDoesNotChangeTheShownText) {
  ForcedLook look(termui::ColorProfile::kNone);
  ThinkingMessage t("first");
  t.Seal();
  const std::string shown = t.Render(Ctx(40));
  // Append still accepts the text and returns true, yet a sealed block goes on showing what it
  // drew before.
  EXPECT_TRUE(t.Append(" more"));
  EXPECT_EQ(t.Render(Ctx(40)), shown);
  AssistantMessage a("first");
  a.Seal();
  const std::string reply = a.Render(Ctx(40));
  a.Append(" more");
  EXPECT_EQ(a.Render(Ctx(40)), reply);
}

TEST(RunningStatusBlockTest, IndicatorWithoutDetail) {
  ForcedLook look(termui::ColorProfile::kNone);
  RunningStatusMessage r("Reloading plugins",
                         std::chrono::steady_clock::now() - std::chrono::milliseconds(3500));
  r.spinner_frame = 12;
  EXPECT_EQ(r.Render(Ctx(40)), "  ⠹ Reloading plugins · 3s");
  EXPECT_FALSE(r.IsComplete());
  EXPECT_TRUE(r.IsAlwaysLive());
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
