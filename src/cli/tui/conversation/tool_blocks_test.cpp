/*
 * Checks tool call blocks through their public interface. Blocks come from NewToolMessage, take
 * arguments and output in pieces or whole, and are compared as rendered lines of plain text; the
 * colour and escape tests also search the raw rendering. Lines makes numbered output, and Done
 * runs a call from its arguments to its finished drawing. The cases cover line limits and counts,
 * cuts by width, partial arguments, cached bodies and control characters in outside text.
 */
#include "cli/tui/conversation/tool_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/subagent.h"
#include "cli/tui/conversation/test_support.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {
namespace {

using testing::PlainLines;

// Each line ends with a line feed, the last one too, so Lines(4) has four line feeds and still
// counts as four lines.
std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Passes the arguments as a streamed piece and the output only with SetDone, so this covers calls
// whose output was not streamed. The first returned line is the call line and the rest is the
// body.
std::vector<std::string> Done(std::string_view name, std::string_view args, std::string_view output,
                              int width = 80, const nlohmann::json& meta = nullptr) {
  auto b = NewToolMessage(std::string(name), "t1");
  b->AppendArgs(args);
  b->SetDone("", output, false, meta);
  return PlainLines(b->Render({width, nullptr}));
}

// With four lines shown, Lines(5) makes six lines in all: the call line, four of output and the
// "+1 lines" marker. Lines(4) with three more line feeds has 7 breaks, 4 of them trailing, and so
// still counts as four lines without a marker.
TEST(ToolBlocksTest, OutputBodyKeepsFourLinesAndCountsTheRest) {
  const struct {
    std::string output;
    size_t lines;           // lines of the block, call line included
    std::string last_line;  // the block's last line
  } cases[] = {
      {Lines(4), 5, "      line 4"},
      {Lines(5), 6, "      … +1 lines"},
      {Lines(4) + "\n\n\n", 5, "      line 4"},  // trailing breaks are not lines
      {Lines(10000), 6, "      … +9996 lines"},
  };
  for (const auto& c : cases) {
    const auto lines = Done("Bash", R"({"command":"seq"})", c.output);
    ASSERT_EQ(lines.size(), c.lines) << c.output.size();
    EXPECT_EQ(lines[0], "  ● Bash(seq)");
    EXPECT_EQ(lines[1], "    └ line 1");
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

TEST(ToolBlocksTest, OutputLinesAreCutToTheWidthLessEight) {
  EXPECT_EQ(OutputLineWidth(8), 200);
  EXPECT_EQ(OutputLineWidth(1), 200);
  EXPECT_EQ(OutputLineWidth(100), 92);
  EXPECT_EQ(OutputLineWidth(300), 200);
  const std::string long_line(500, 'x');
  // Width 20 leaves 12 cells for text, and 100 leaves 92. Both 300 and 5 give 200, the first
  // through the upper limit and the second because the width is too small to subtract from. The
  // 500 characters are longer than each of these, so the line must fill its limit exactly.
  for (int width : {20, 100, 300, 5}) {
    const auto lines = Done("Bash", R"({"command":"x"})", long_line, width);
    ASSERT_EQ(lines.size(), 2u);
    // The 6 cells before the text are four of indent and the two of "└ ".
    EXPECT_EQ(platform::termui::StringWidth(lines[1]), 6 + OutputLineWidth(width)) << width;
  }
  // A tab shows as four blanks before the cut.
  EXPECT_EQ(Done("Bash", "{}", "a\tb")[1], "    └ a    b");
}

TEST(ToolBlocksTest, StreamedOutputAndArgumentsWinOverTheResult) {
  auto b = NewToolMessage("Bash", "t1");
  // The JSON stops inside the string value, yet the part read so far already shows in the call
  // line, with the hollow marker of a running call.
  b->AppendArgs(R"({"command":"ma)");
  EXPECT_EQ(PlainLines(b->Render({80, nullptr}))[0], "  ○ Bash(ma)");
  b->AppendArgs(R"(ke"})");
  b->AppendOutput("streamed\n");
  // The empty arguments keep the streamed ones, and "result text" is ignored because output has
  // already been streamed.
  b->SetDone("", "result text", false, nullptr);
  const auto lines = PlainLines(b->Render({80, nullptr}));
  EXPECT_EQ(lines, (std::vector<std::string>{"  ● Bash(make)", "    └ streamed"}));
  EXPECT_TRUE(b->IsComplete());
}

TEST(ToolBlocksTest, ReadShowsALineCountOrATaskOutput) {
  // "a\nb" and "a\nb\n" must both count as 2: a last line counts whether or not a line feed ends
  // it.
  EXPECT_EQ(Done("Read", R"({"file_path":"/a.txt"})", "a\nb").back(), "    └ 2 lines");
  EXPECT_EQ(Done("Read", R"({"file_path":"/a.txt"})", "a\nb\n").back(), "    └ 2 lines");
  const auto task = Done("Read", R"({"file_path":"/home/u/.zedod/tasks/s1/t9.out"})", Lines(50));
  // These are the call line, the first 40 lines and the marker for the other 10.
  ASSERT_EQ(task.size(), 42u);
  EXPECT_EQ(task.back(), "      … +10 lines");
  EXPECT_FALSE(IsTaskOutputReadPath(R"({"file_path":"/home/u/.zedod/tasks/t9.txt"})"));
  // The doubled backslashes are JSON escapes, so the path holds single ones, which have to work as
  // separators.
  EXPECT_TRUE(IsTaskOutputReadPath(R"({"file_path":"C:\\u\\.zedod\\tasks\\t9.out"})"));
  // The JSON ends before its closing quote and brace, so it does not parse and the answer is
  // false.
  EXPECT_FALSE(IsTaskOutputReadPath(R"({"file_path":"/.zedod/tasks.out)"));
}

TEST(ToolBlocksTest, EditShowsItsCountsFromTheMetadata) {
  const std::string args = R"({"file_path":"/a.txt"})";
  // Two zero counts leave the call line alone, with no "+0/-0" body.
  EXPECT_EQ(Done("Edit", args, "", 80, {{"additions", 0}, {"deletions", 0}}).size(), 1u);
  EXPECT_EQ(Done("Edit", args, "", 80, {{"additions", 3}, {"deletions", 1}}).back(),
            "    └ +3/-1 lines");
  // A fraction is cut to 2, and a string in place of a number counts as 0 without hiding the other
  // count.
  EXPECT_EQ(Done("Edit", args, "", 80, {{"additions", 2.9}, {"deletions", "x"}}).back(),
            "    └ +2/-0 lines");
  // An Edit does not fall back to its output when there is no metadata.
  EXPECT_EQ(Done("Edit", args, "big output", 80, nullptr).size(), 1u);
}

// The calls are left unfinished, so the count has to come from JSON that is still open. The key
// "questions" must not count as a question itself, and a count of zero leaves the parentheses out.
TEST(ToolBlocksTest, QuestionCountFollowsPartialArguments) {
  const struct {
    std::string args;
    std::string line;
  } cases[] = {
      {R"({"questions":[{"question":"a"},{"question":"b"})", "  ○ AskUserQuestion (2 questions)"},
      {R"({"questions":[{"question":"a")", "  ○ AskUserQuestion (1 question)"},
      {R"({"questions":[)", "  ○ AskUserQuestion"},
      {"", "  ○ AskUserQuestion"},
  };
  for (const auto& c : cases) {
    auto b = NewToolMessage("AskUserQuestion", "q");
    b->AppendArgs(c.args);
    EXPECT_EQ(PlainLines(b->Render({80, nullptr}))[0], c.line) << c.args;
  }
}

TEST(ToolBlocksTest, KindsByExactName) {
  EXPECT_EQ(ToolBlockKindFor("read"), ToolBlockKind::kFallback);
  EXPECT_EQ(ToolBlockKindFor("mcp__srv__tool"), ToolBlockKind::kFallback);
  EXPECT_EQ(ToolBlockKindFor("Agent"), ToolBlockKind::kFallback);
  EXPECT_EQ(ToolBlockKindFor("Grep"), ToolBlockKind::kGrep);
  // With no main argument to name, the fallback lists them all, here in the order a, b although b
  // comes first in the JSON. The empty output adds no body.
  EXPECT_EQ(Done("mcp__srv__tool", R"({"b":1,"a":"x"})", "")[0], "  ● mcp__srv__tool a=x b=1");
}

// The first call has no text, so it gets no body even though its output is "sent". The second has
// no user_id, so its label has no parentheses.
TEST(ToolBlocksTest, WeChatReplyShowsItsTextNotItsOutput) {
  EXPECT_EQ(Done("weixin_reply", R"({"user_id":"u1"})", "sent"),
            (std::vector<std::string>{"  ● WeChatReply(u1)"}));
  EXPECT_EQ(Done("weixin_reply", R"({"text":"hi there"})", "sent"),
            (std::vector<std::string>{"  ● WeChatReply", "    └ hi there"}));
}

TEST(ToolBlocksTest, HostileArgumentsAndOutputShowInCaretFormAtExactWidths) {
  // These escapes are plain text in the JSON and turn into real control characters only when the
  // value is decoded, so cleaning the raw arguments would not be enough. The output below holds
  // the real bytes, along with bytes that are not valid UTF-8.
  const std::string args = R"({"command":"echo \u001b[2J\u001b]0;title\u0007 ok"})";
  const std::string output = "\x1b[31mred\x1b[0m \xff\xfe bad\r\n\x1b]52;c;AAAA\x07";
  for (int width : {20, 40, 80, 1, 10}) {
    auto b = NewToolMessage("Bash", "h");
    b->AppendArgs(args);
    b->AppendOutput(output);
    b->SetDone("", "", true, nullptr);
    // The raw rendering is searched for particular sequences and not for every escape byte,
    // because the block's own styling may use escapes too.
    const std::string rendered = b->Render({width, nullptr});
    // Only styling escapes of our own: none of the model's or the tool's.
    EXPECT_EQ(rendered.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(rendered.find("\x1b]"), std::string::npos);
    EXPECT_EQ(rendered.find('\x07'), std::string::npos);
    EXPECT_EQ(rendered.find('\r'), std::string::npos);
    const auto lines = PlainLines(rendered);
    EXPECT_NE(lines[0].find("^[[2J"), std::string::npos) << lines[0];
    // The expected text takes 14 cells. Width 20 leaves only 12, so it is cut there, while 40
    // leaves 32.
    if (width >= 40) {
      EXPECT_NE(lines[1].find("^[[31mred^[[0m"), std::string::npos) << lines[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_LE(platform::termui::StringWidth(lines[i]), 6 + OutputLineWidth(width)) << lines[i];
    }
  }
}

// Render at 40 fills the cache, and the call at 90 must not get that body back. The second call at
// 90 has to equal the first, whether it is cached or drawn again.
TEST(ToolBlocksTest, ADoneBlockKeepsItsBodyPerWidth) {
  auto b = NewToolMessage("Bash", "c");
  b->AppendArgs(R"({"command":"x"})");
  b->SetDone("", std::string(300, 'y'), false, nullptr);
  const std::string at40 = b->Render({40, nullptr});
  const std::string at90 = b->Render({90, nullptr});
  EXPECT_NE(at40, at90);
  EXPECT_EQ(b->Render({90, nullptr}), at90);
  // Width 40 leaves 32 cells for text, after the 6 of indent and marker.
  EXPECT_EQ(platform::termui::StringWidth(PlainLines(at40)[1]), 6 + 32);
}

// Goes through widths around the point where width - 8 stops being positive: up to 8 the text
// limit is 200, and at 9 it drops to a single cell. Each kind is drawn both running and finished,
// to show that no width, not even a negative one, breaks the drawing.
TEST(ToolBlocksTest, NarrowWidthsKeepTheirLimits) {
  SubAgentMessage agents;
  agents.entries.push_back(
      {"a", "Explore", "look around", "", {{"Grep(" + std::string(50, 'q') + ")"}}});
  for (int width : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20}) {
    SCOPED_TRACE(width);
    for (const char* name : {"Read", "Write", "Edit", "Glob", "Grep", "Bash", "AskUserQuestion",
                             "weixin_reply", "Other"}) {
      auto b = NewToolMessage(name, "n");
      b->AppendArgs(R"({"file_path":"/a/b.txt","text":"hello\nthere","user_id":"u"})");
      b->AppendOutput(std::string(300, 'z') + "\nsecond\n");
      (void)b->Render({width, nullptr});  // running
      b->SetDone("", "", false, {{"additions", 1}});
      const auto lines = PlainLines(b->Render({width, nullptr}));
      // At width 9 the limit is 6 + 1 = 7 cells, and a summary such as "└ 2 lines" is longer than
      // that with its indent, so these two kinds are left out of the check.
      ASSERT_FALSE(lines.empty());
      // Read and Edit show a fixed summary line, not cut lines of output.
      const bool summary = std::string_view(name) == "Read" || std::string_view(name) == "Edit";
      for (size_t i = 1; i < lines.size() && !summary; ++i) {
        EXPECT_LE(platform::termui::StringWidth(lines[i]), 6 + OutputLineWidth(width)) << name;
      }
    }
    const auto lines = PlainLines(agents.Render({width, nullptr}));
    ASSERT_EQ(lines.size(), 3u);
    if (width > 0) {
      // The division is in integers: width 10 allows 9 + 3 + 6 = 18 cells and width 20 allows 9 +
      // 3 + 13 = 25.
      EXPECT_LE(platform::termui::StringWidth(lines[2]), 9 + 3 + 2 * width / 3);
    }
  }
}

// A call that was denied or failed never gets the success colour on its
// dot (green: #73F59F on a dark terminal, #43BF6D on a light one).
TEST(ToolBlocksTest, AFailedCallIsNotDrawnInTheSuccessColour) {
  for (const bool dark : {true, false}) {
    testing::ForcedLook look(platform::termui::ColorProfile::kTrueColor, dark);
    // These are the decimal parts of the two hex colours, in the form of a true-colour foreground
    // escape: 73F59F is 115, 245, 159.
    const std::string green = dark ? "38;2;115;245;159" : "38;2;67;191;109";
    auto render = [](bool is_error) {
      auto b = NewToolMessage("Bash", "t1");
      b->AppendArgs(R"({"command":"touch x"})");
      b->SetDone("", "Permission denied by user", is_error, nullptr);
      return b->Render({80, nullptr});
    };
    const std::string ok = render(false);
    const std::string denied = render(true);
    // The plain text is the same for both calls, so the colour is all that tells a failed call
    // from a successful one here.
    EXPECT_EQ(PlainLines(ok)[0], "  ● Bash(touch x)");
    EXPECT_EQ(PlainLines(denied)[0], "  ● Bash(touch x)");
    EXPECT_NE(ok.find(green), std::string::npos) << ok;
    EXPECT_EQ(denied.find(green), std::string::npos) << denied;
    EXPECT_NE(denied.find("38;2;"), std::string::npos) << denied;  // coloured all the same
  }
}

// A block keeps only the head of what a tool printed; what it shows must be
// the same however the output arrived: streamed in pieces of any size
// (cutting lines and characters apart) or whole with the result.
TEST(ToolBlocksTest, StreamedOutputInAnyPiecesShowsTheSameHeadAndCount) {
  // One line of 1 MiB, far beyond the 4096 bytes kept of a line. The line after it must still show
  // up and be counted.
  const std::string huge_line = std::string(1 << 20, 'h') + "\nafter\n";
  std::string wide_line;  // a line of 3-byte characters longer than a block keeps
  std::string wide_head;  // what 88 of a body line's 92 cells hold of it
  // Each character takes 3 bytes and 2 cells, so the line has 9000 bytes and the cut at 4096 falls
  // inside a character.
  for (int i = 0; i < 3000; ++i) wide_line += "\xe4\xb8\x80";
  // 44 characters fill 88 cells, and "..." brings them to 91 of the 92; a 45th would need 93.
  for (int i = 0; i < 44; ++i) wide_head += "\xe4\xb8\x80";
  const struct {
    const char* name;
    std::string args;
    std::string output;
    std::vector<std::string> want;  // the body's lines (the call line left out)
  } cases[] = {
      {"Bash",
       R"({"command":"seq"})",
       Lines(200000),
       {"    └ line 1", "      line 2", "      line 3", "      line 4", "      … +199996 lines"}},
      {"Bash", R"({"command":"x"})", "\n\n\n", {"    └ "}},
      {"Bash", R"({"command":"x"})", "a\n\n\nb\n\n", {"    └ a", "      ", "      ", "      b"}},
      {"Bash",
       R"({"command":"x"})",
       huge_line,
       {"    └ " + std::string(89, 'h') + "...", "      after"}},
      {"Bash",
       R"({"command":"x"})",
       wide_line + "\n\xff\xfe\n" + Lines(3),
       {"    └ " + wide_head + "...", "      \uFFFD\uFFFD", "      line 1", "      line 2",
        "      … +1 lines"}},
      {"Read", R"({"file_path":"/a.txt"})", Lines(100000), {"    └ 100000 lines"}},
      {"Read", R"({"file_path":"/a.txt"})", Lines(3) + "tail", {"    └ 4 lines"}},
      {"Read", R"({"file_path":"/h/.zedod/tasks/s/t.out"})", Lines(5000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.output.size()));
    std::vector<std::vector<std::string>> seen;
    // Size 0 stands for the whole output passed with SetDone. The small sizes split lines and
    // multi-byte characters between calls, and the large ones put many lines into a single call.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
      auto b = NewToolMessage(c.name, "s");
      b->AppendArgs(c.args);
      if (piece == 0) {
        b->SetDone("", c.output, false, nullptr);  // the whole result at once
      } else {
        for (size_t at = 0; at < c.output.size(); at += piece) {
          b->AppendOutput(std::string_view(c.output).substr(at, piece));
        }
        // This text must not show up anywhere, since the output has already been streamed.
        b->SetDone("", "the result for the model", false, nullptr);
      }
      auto lines = PlainLines(b->Render({100, nullptr}));
      lines.erase(lines.begin());
      seen.push_back(lines);
      // Drops the cached body, so the drawing below has to come from the lines and counts that
      // SetDone left in the block.
      b->ReleaseRenderCache();  // printed; a repaint draws it again the same
      auto again = PlainLines(b->Render({100, nullptr}));
      again.erase(again.begin());
      EXPECT_EQ(again, lines) << piece;
    }
    // Compares the piece sizes with one another, so a difference shows even where want is empty.
    for (const auto& lines : seen) EXPECT_EQ(lines, seen.front());
    if (c.want.empty()) {  // a task's output: its first 40 lines and the count
      // These are 40 lines of output and the marker; the call line has been erased above.
      ASSERT_EQ(seen.front().size(), 41u);
      EXPECT_EQ(seen.front()[39], "      line 40");
      EXPECT_EQ(seen.front()[40], "      … +4960 lines");
    } else {
      EXPECT_EQ(seen.front(), c.want);
    }
  }
}

// A replayed call is finished before its stored result arrives; the result
// still becomes its output.
TEST(ToolBlocksTest, AResultAfterAnEmptyFinishIsShown) {
  auto b = NewToolMessage("Bash", "r");
  b->AppendArgs(R"({"command":"seq"})");
  // This first finish already cuts the block to four lines, before there is any output. The later
  // result must fill those four and still be counted in full, which gives "+2 lines" for six.
  b->SetDone("", "", false, nullptr);
  b->SetDone("", Lines(6), false, nullptr);
  EXPECT_EQ(PlainLines(b->Render({80, nullptr})),
            (std::vector<std::string>{"  ● Bash(seq)", "    └ line 1", "      line 2",
                                      "      line 3", "      line 4", "      … +2 lines"}));
}

// The plan tool's answer is shown without the note meant for the model.
TEST(ToolBlocksTest, ThePlanAnswerHidesItsSystemReminder) {
  const auto lines =
      Done("ExitPlanMode", "{}",
           "You have exited plan mode. Start executing now.\n\n<system-reminder>\n## Exited "
           "Plan Mode\nYou have exited plan mode.\n</system-reminder>");
  // Removing the note leaves two line feeds at the end, which must not turn into blank lines: the
  // call line and one line of text remain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "    └ You have exited plan mode. Start executing now.");
  // Other tools' output is shown as it came: it is outside text.
  const auto bash =
      Done("Bash", R"({"command":"cat f"})", "<system-reminder>\nx\n</system-reminder>");
  // The tags and the x are three ordinary lines here, below the call line.
  ASSERT_EQ(bash.size(), 4u);
  EXPECT_EQ(bash[1], "    └ <system-reminder>");
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
