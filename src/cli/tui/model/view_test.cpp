// The commit step, the live view's fitting and floor, the header box and the
// status bar, driven through the model's own commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/chrome.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/keys.h"
#include "platform/termui/renderer.h"
#include "platform/termui/text.h"
#include "provider/model_config.h"
#include "testkit/virtual_terminal.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using conversation::AssistantMessage;
using conversation::SystemMessage;
using testing::Drive;
using testing::Steps;

// Calls View for real, so each use can raise the height floor that the next one is padded to.
std::vector<std::string> ViewLines(Model& m) {
  return termui::SplitLines(termui::StripAnsi(m.View()));
}

// With the text alone the block counts as finished and can be committed. Tests that need a live
// block construct PlainBlock with false instead.
std::shared_ptr<testing::PlainBlock> Sealed(std::string text) {
  return std::make_shared<testing::PlainBlock>(std::move(text));
}

// Gives exactly n rows, numbered from 0 and without a trailing newline: Lines(3) is "l0\nl1\nl2".
std::string Lines(int n, const std::string& prefix = "l") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "\n" : "") + prefix + std::to_string(i);
  return out;
}

// A model with its app info and all the text it has printed. The member order matters: app must
// exist before the model that is built on it, and printed before the constructor body drives the
// first resize into it.
struct Fixture {
  StaticAppInfo app;
  Model m{app};
  std::vector<std::string> printed;
  // The model gets a size at once, since View shows just the initializing text until then. That
  // first resize also prints the header, which is why tests that look at prints clear them first.
  explicit Fixture(int w = 80, int h = 24) { Resize(w, h); }
  void Resize(int w, int h) {
    Drive(
        m,
        [w, h] {
          return termui::Msg(termui::WindowSizeMsg{w, h});
        },
        printed);
  }
  // Drives the commit command to its end, follow-up messages included, so no sequence is left
  // pending afterwards.
  void Tick() { Drive(m, m.CommitMessages(), printed); }
};

// Four blocks with an unfinished tool third: the first commit stops there, although the block
// after it is finished. Once the tool finishes, the second commit takes both.
TEST(CommitTest, FinishedBlocksInOrderStoppingAtTheFirstLiveOne) {
  Fixture f;
  f.printed.clear();
  f.m.content.AddMessage(std::make_shared<conversation::UserInputMessage>("hi"));
  f.m.content.AddMessage(Sealed("answer"));
  auto tool = f.m.content.AddToolMessage("Bash", "t1");
  f.m.content.AddMessage(Sealed("after"));
  f.Tick();
  ASSERT_EQ(f.m.content.CommittedCount(), 2u);
  // One print for blocks that fit a screen; no blank line before the very
  // first block, one between blocks.
  ASSERT_EQ(f.printed.size(), 1u);
  const auto lines = termui::SplitLines(termui::StripAnsi(f.printed[0]));
  // The user line fills the 80 columns: two cells of indent, "hi" and 76 spaces.
  EXPECT_EQ(lines, (std::vector<std::string>{"  hi" + std::string(76, ' '), "", "answer"}));
  EXPECT_EQ(f.m.pending_commits(), 0);
  f.m.content.FinishToolMessage("t1", "", "ok", false, {});
  f.Tick();
  EXPECT_EQ(f.m.content.CommittedCount(), 4u);
  EXPECT_TRUE(f.printed.back().starts_with("\n"));  // the blank line after "answer"
  EXPECT_TRUE(f.printed.back().ends_with("\n\nafter"));
}

// The waiting plan tool does not hold back the finished block behind it. That block is printed
// first and takes the earlier place in the list, so the committed blocks remain a prefix of it.
TEST(CommitTest, PlanToolWaitsWhileTheBlockAfterItIsCommittedAhead) {
  Fixture f;
  auto plan = f.m.content.AddToolMessage("ExitPlanMode", "p1");
  f.m.content.AddMessage(Sealed("explained"));
  f.m.content.ShowRunningIndicator("thinking", "awaiting input");
  f.printed.clear();
  f.Tick();
  EXPECT_EQ(f.printed, std::vector<std::string>{"explained"});
  ASSERT_EQ(f.m.content.CommittedCount(), 1u);
  // The plan tool was added first and is now second, which shows that the list itself was
  // reordered to match what was printed.
  EXPECT_EQ(f.m.content.Messages()[1], plan);
  EXPECT_TRUE(f.m.content.Messages()[2]->IsAlwaysLive());
}

// Holds a commit command without running it, to show that a second commit is refused until the
// first has reported back, and that the blocks added meanwhile follow on their own.
TEST(CommitTest, OneSequenceAtATimeAndTallBlocksInScreenSizedChunks) {
  Fixture f(80, 40);
  f.m.content.AddMessage(std::make_shared<SystemMessage>("first"));
  // Asking for the command already marks the blocks as committed and the sequence as pending,
  // before anything is printed.
  const termui::Cmd seq = f.m.CommitMessages();
  ASSERT_TRUE(seq);
  EXPECT_EQ(f.m.pending_commits(), 1);
  f.m.content.AddMessage(Sealed(Lines(100)));
  EXPECT_FALSE(f.m.CommitMessages());  // the first sequence is still out
  f.printed.clear();
  Drive(f.m, seq, f.printed);  // its done message commits the rest
  // Five prints: "first", a blank one, then the 100 lines in pieces of 40, 40 and 20 for the
  // 40-row screen.
  ASSERT_EQ(f.printed.size(), 5u);
  EXPECT_EQ(f.printed[1], "");
  EXPECT_EQ(f.printed[2], Lines(40));
  EXPECT_EQ(termui::SplitLines(f.printed[3]).size(), 40u);
  EXPECT_EQ(termui::SplitLines(f.printed[4]).size(), 20u);
  EXPECT_EQ(f.m.pending_commits(), 0);

  const std::string hundred = Lines(100);
  const auto chunks = SplitPrintChunks(hundred, 40);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(termui::SplitLines(chunks[0]).size(), 40u);
  EXPECT_EQ(termui::SplitLines(chunks[1]).size(), 40u);
  EXPECT_EQ(termui::SplitLines(chunks[2]).size(), 20u);
  // The newline at each cut is dropped from the pieces, because each print ends its own line.
  // Joining them with newlines gives back the whole text.
  EXPECT_EQ(chunks[0] + "\n" + chunks[1] + "\n" + chunks[2], hundred);
  // A height of 1 or less does not split at all, and neither does a height the text fits into,
  // such as exactly 100.
  for (int h : {-1, 0, 1, 100, 101}) EXPECT_EQ(SplitPrintChunks(hundred, h).size(), 1u) << h;
  // The trailing newline opens a third, empty line, which becomes a piece of its own.
  EXPECT_EQ(SplitPrintChunks("a\nb\n", 2), (std::vector<std::string>{"a\nb", ""}));
}

// Breaks a commit sequence off after its first print by resizing. The leftover steps belong to an
// older generation and must neither print nor touch the count of the newer sequence.
TEST(CommitTest, RepaintStartsANewGenerationAndDropsTheOldSequence) {
  Fixture f(80, 3);
  for (int i = 0; i < 3; ++i)
    f.m.content.AddMessage(Sealed("b" + std::to_string(i)));
  // Taken apart into its single steps, so that the resize can fall between two of them.
  auto old = Steps(f.m.CommitMessages());
  ASSERT_EQ(old.size(), 3u);  // three lines a print: "b0, blank, b1", "blank, b2", done
  f.printed.clear();
  Drive(f.m, old[0], f.printed);
  EXPECT_EQ(termui::StripAnsi(f.printed.back()), "b0\n\nb1");
  // A resize mid-sequence: the repaint prints header and every block once.
  const uint64_t before = f.m.generation();
  f.Resize(60, 12);
  EXPECT_EQ(f.m.generation(), before + 1);
  EXPECT_EQ(f.m.pending_commits(), 0);
  // A snapshot of the prints up to and including the repaint, searched for the raw output at the
  // end.
  std::vector<std::string> after = f.printed;
  // The rest of the old sequence prints nothing and counts nothing down.
  f.m.content.AddMessage(Sealed("late"));
  Drive(f.m, f.m.CommitMessages(), f.printed);  // a new, current sequence finishes
  const size_t n = f.printed.size();
  // Runs the stale print and the stale done message after the new sequence has finished. The
  // number of prints and the pending count of 0 must both stay as they are.
  for (size_t i = 1; i < old.size(); ++i) Drive(f.m, old[i], f.printed);
  EXPECT_EQ(f.printed.size(), n);
  EXPECT_EQ(f.m.pending_commits(), 0);

  std::vector<std::string> bodies;
  for (const std::string& p : f.printed) {
    for (const std::string& s : termui::SplitLines(termui::StripAnsi(p))) {
      if (s == "b0" || s == "b1" || s == "b2" || s == "late") bodies.push_back(s);
    }
  }
  // b0 and b1 come from the first step, then b0, b1 and b2 from the repaint, and last the late
  // block. A stale step that still printed would add a second b2 here.
  EXPECT_EQ(bodies, (std::vector<std::string>{"b0", "b1", "b0", "b1", "b2", "late"}));
  EXPECT_NE(std::find(after.begin(), after.end(), "<raw>"), after.end());
}

// Calls the trimming directly with chosen parts, so the row counts do not depend on the input box
// or the status bar.
TEST(ViewTest, TrimAndHardTruncate) {
  Fixture f(80, 30);
  const std::string other = Lines(8, "o");
  const std::string got = termui::StripAnsi(f.m.TrimLiveContent({Lines(50), other}));
  auto lines = termui::SplitLines(got);
  // The 8 other lines leave 22 of the 30 rows: one for the notice and 21 for l29 to l49, so 29
  // lines are hidden.
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "… 29 more lines above");
  EXPECT_EQ(lines[1], "l29");
  EXPECT_EQ(lines[21], "l49");
  // Room for the notice alone, and no room at all.
  f.Resize(80, 9);
  // With 9 rows and 8 other lines a single row is left, and the notice takes it alone.
  EXPECT_EQ(termui::SplitLines(termui::StripAnsi(f.m.TrimLiveContent({Lines(5), other})))[0],
            "… 5 more lines above");
  // Here one other line leaves 8 rows, 7 of them for text. Three lines fit, so the parts come back
  // joined and without a notice.
  EXPECT_EQ(f.m.TrimLiveContent({Lines(3), "x"}), Lines(3) + "\nx");
  EXPECT_EQ(HardTruncateTop("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(HardTruncateTop("a\nb", 5), "a\nb");
  // A height of zero keeps nothing.
  EXPECT_EQ(HardTruncateTop("a", 0), "");
}

// Follows the height floor through a tall block, a shorter one and a resize, then a block too tall
// for the screen.
TEST(ViewTest, LiveAreaIsFittedAndNeverShrinksUntilTheFloorResets) {
  Fixture f(40, 30);
  // A model that has had no size message shows the placeholder.
  EXPECT_EQ(termui::StripAnsi(Model(f.app).View()), "Initializing...");
  auto a = std::make_shared<testing::PlainBlock>(Lines(16), false);
  f.m.content.AddMessage(a);
  const auto tall = ViewLines(f.m);
  ASSERT_EQ(tall.size(), 16u + 1 + 3 + 1);  // live, blank, input box, status bar
  EXPECT_EQ(tall[0], "l0");
  f.m.content.RemoveMessage(a);
  f.m.content.AddMessage(std::make_shared<testing::PlainBlock>(Lines(8), false));
  auto shorter = f.m.View();
  // The tall frame had 21 rows and this one has 13, so 8 newlines fill it up to the floor.
  EXPECT_TRUE(shorter.ends_with(std::string(8, '\n')));
  EXPECT_EQ(termui::SplitLines(shorter).size(), tall.size());
  // The height has to differ from the current one, since an unchanged size would bring no repaint
  // and leave the floor in place.
  f.Resize(40, 31);  // a repaint (a changed size) resets the floor
  EXPECT_EQ(ViewLines(f.m).size(), 8u + 5);
  // Taller than the screen: trimmed to exactly its height.
  f.Resize(40, 12);
  f.m.content.Clear();
  // The blank row, the input box and the status bar take 5 of the 12 rows. Of the 7 left the
  // notice takes one, so 6 lines show and 44 are hidden. PlainBlock is no streamed text, so
  // nothing goes to the scrollback and the trimming path is the one tested.
  f.m.content.AddMessage(std::make_shared<testing::PlainBlock>(Lines(50), false));
  const auto fitted = ViewLines(f.m);
  ASSERT_EQ(fitted.size(), 12u);
  EXPECT_EQ(fitted[0], "… 44 more lines above");
  EXPECT_EQ(fitted[6], "l49");
}

// A call's block: a tall question while it waits; once finished, a line
// wider than the screen and its outcome.
class CallBlock final : public conversation::Message {
 public:
  void Finish() { finished_ = true; }
  bool IsComplete() const override { return finished_; }
  conversation::MessageKind Kind() const override { return conversation::MessageKind::kAssistant; }
  // Waiting, it is 13 rows tall. Finished, it is two lines, of which the 100 cells wrap at 80
  // columns into rows of 80 and 20, so it fills three rows on the terminal.
  std::string Render(const conversation::RenderContext&) override {
    return finished_ ? std::string(100, 'x') + "\n  denied" : "- call\n" + Lines(12, "  q");
  }

 private:
  bool finished_ = false;
};

// Makes one string of the rows, so a failed comparison shows the two screens in full.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// View pads some rows with spaces, such as the input box, while the expected screen rows carry
// none at their end.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A finished block's text reaches the toolkit in a frame of its own, before
// the sequence's end resets the floor (a busy machine): the printed rows take
// the place of the area's top, so nothing scrolls off the screen and the text
// sits right above the rest of the area. The text equal to the rows it
// replaces, and a different one with a row the terminal wraps.
TEST(ViewTest, TextPrintedBeforeTheFloorResetsScrollsNothingAway) {
  // Both runs go through the same frames and differ in the block that finishes: one prints the
  // very rows it had on the screen, the other fewer rows with different text.
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same rows" : "new rows");
    Fixture f(80, 24);
    termui::InlineRenderer r;
    r.Resize(80, 24);
    testkit::VirtualTerminal vt(24, 80);
    // Hands the collected prints to exactly one frame and leaves the list empty, as a print fed
    // twice would show up twice on the terminal.
    auto frame = [&] { vt.Feed(r.Frame(std::exchange(f.printed, {}), f.m.View())); };
    // Thirty lines on a 24-row screen push some into the scrollback and leave the live area at the
    // bottom, where a wrong move would scroll rows away.
    f.m.content.AddMessage(Sealed(Lines(30, "h")));
    f.Tick();
    frame();
    auto block = std::make_shared<testing::PlainBlock>(Lines(12, "b"), false);
    auto call = std::make_shared<CallBlock>();
    if (same) {
      f.m.content.AddMessage(block);
    } else {
      f.m.content.AddMessage(call);
    }
    // A second live block stays behind when the first is committed, so there is still a live area
    // for the printed text to sit above.
    f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("working", false));
    frame();
    const std::vector<std::string> before = vt.ScreenLines();
    const size_t history = vt.Scrollback().size();
    const auto top = std::find(before.begin(), before.end(), same ? "b0" : "- call");
    ASSERT_NE(top, before.end());
    // With a block already committed, View starts the live text with a blank line. The area
    // therefore begins one row above the first visible text.
    const size_t area = static_cast<size_t>(top - before.begin()) - 1;  // its blank first row
    ASSERT_EQ(before[area], "");

    if (same) {
      block->Seal();
    } else {
      call->Finish();
    }
    const auto steps = testing::Steps(f.m.CommitMessages());
    // The two steps are run one at a time with a frame after each, so the middle frame shows the
    // printed text while the old floor still holds.
    ASSERT_EQ(steps.size(), 2u);  // the print, then the end of the sequence
    frame();
    Drive(f.m, steps[0], f.printed);
    frame();
    Drive(f.m, steps[1], f.printed);
    frame();

    // The rows above the area must be untouched, and so must its blank first row, which now
    // separates the newly printed text from the history.
    std::vector<std::string> want(before.begin(), before.begin() + static_cast<long>(area) + 1);
    if (same) {
      for (const std::string& line : termui::SplitLines(Lines(12, "b"))) want.push_back(line);
    } else {
      // The expected rows are terminal rows, so the wrapped line counts as two.
      want.insert(want.end(), {std::string(80, 'x'), std::string(20, 'x'), "  denied"});
    }
    // The remaining live text brings its own leading blank line, so nothing needs to be added
    // between it and the printed rows.
    for (const std::string& line : ViewLines(f.m)) want.push_back(TrimRight(line));
    // Checked before the resize below, which would otherwise cut expected rows off without a word.
    // The resize then fills the rows under the view with empty ones.
    ASSERT_LE(want.size(), 24u);
    want.resize(24);
    EXPECT_EQ(Joined(vt.ScreenLines()), Joined(want));
    // The scrollback has not grown, so no row was pushed off the screen along the way.
    EXPECT_EQ(vt.Scrollback().size(), history);
  }
}

// Shows the area it is offered, with no frame.
class FakePanel : public panel::Panel {
 public:
  // Writes the width and height it is offered into its body, so a test can read from the view what
  // space the panel was given.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override {
    panel::PanelSpec spec = panel::NewPanelSpec(
        "selector",
        {panel::NewRawBodyBlock(
            {"panel " + std::to_string(ctx.width) + "x" + std::to_string(ctx.max_height)}, true)});
    spec.policy.right_gutter = 0;
    // Without a border the panel draws no horizontal rule, so a rule found in the view must come
    // from the input box.
    spec.chrome.hide_border = true;
    return spec;
  }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
};

// View finds the side-question kind by a cast to SideQuestionPanel, so deriving from it is enough
// to get that layout. The setters have nothing to do here.
class FakeSidePanel final : public FakePanel, public SideQuestionPanel {
 public:
  const std::vector<std::string>& History() const override { return history_; }
  void SetResponse(std::string) override {}
  void SetError(std::string) override {}
  void SetFrame(int) override {}

 private:
  std::vector<std::string> history_;
};

// Changes one input at a time and looks for its traces in a fresh view, telling the parts apart by
// the status bar text and the rule of the input box.
TEST(ViewTest, PanelsSuggestionsImagesAndTaskWindow) {
  Fixture f(60, 20);
  // Renders anew on each call, so a change made just before it is seen.
  auto has = [&](const std::string& s) {
    return termui::StripAnsi(f.m.View()).find(s) != std::string::npos;
  };
  EXPECT_TRUE(has("manual approve (shift+tab to cycle)"));
  f.m.active_panel = std::make_shared<FakePanel>();
  // Without images one of the 20 rows is kept back, which leaves the panel 19. The ordinary panel
  // replaces both the input box and the status bar.
  EXPECT_TRUE(has("panel 60x19"));
  EXPECT_FALSE(has("manual approve"));
  EXPECT_FALSE(has("───"));
  f.m.active_panel = std::make_shared<FakeSidePanel>();
  EXPECT_TRUE(has("panel 60x19"));
  // The side-question panel keeps the status bar, but the input box is still gone.
  EXPECT_TRUE(has("manual approve"));
  EXPECT_FALSE(has("───"));
  f.m.active_panel = nullptr;
  // The hint stands in place of the status bar, not in addition to it.
  f.m.suggestion.hint = "/help  show help";
  EXPECT_TRUE(has("/help  show help"));
  EXPECT_FALSE(has("manual approve"));
  f.m.suggestion.hint.clear();

  f.m.composer.AddImage({"/tmp/a.png", "image/png", "", 0});
  f.m.composer.AddImage({"/x/b.png", "image/png", "", 0});
  // Labels show the file name without its folder. The newlines on both sides check that the images
  // have a row of their own.
  EXPECT_TRUE(has("\n  [Image #1: a.png]  [Image #2: b.png]  (↑ to select)\n"));
  f.m.composer.EnterImageSelect();
  // Once an image is selected, the hint changes from how to select to how to remove.
  EXPECT_TRUE(has("(Delete to remove)"));
  f.m.composer.ClearImages();

  f.m.content.ShowRunningIndicator("thinking", "awaiting input");
  auto tl = f.m.content.TaskList();
  // More tasks than either window below, so the screen height sets the limit and not the length of
  // the list.
  tl->tasks.assign(30, {"task", "pending"});
  // The limit is worked out while drawing, so a view is needed before each check. At height 20 a
  // third is 6 rows, which gives the minimum of 3.
  f.m.View();
  EXPECT_EQ(tl->max_visible_tasks, 3);
  f.Resize(60, 40);
  f.m.View();
  // At height 40 a third is 13 rows, and five less makes 8.
  EXPECT_EQ(tl->max_visible_tasks, 8);
  f.m.task_list_expanded = true;
  f.m.View();
  // The expanded list has its limit set to 0.
  EXPECT_EQ(tl->max_visible_tasks, 0);
}

// One tick moves both indicators from frame 0 to 1. After the spinner stops, the next tick changes
// no frame and asks for no further one.
TEST(ViewTest, SpinnerTicksMoveTheLiveIndicatorsOnly) {
  Fixture f(60, 20);
  f.m.content.ShowRunningIndicator("thinking", "awaiting input");
  auto status = std::make_shared<conversation::RunningStatusMessage>("Reloading plugins");
  f.m.content.AddMessage(status);
  ASSERT_TRUE(f.m.spinner.Start("tasks"));
  Drive(
      f.m, [] { return termui::Msg(SpinnerTickMsg{}); }, f.printed);
  EXPECT_EQ(f.m.content.TaskList()->spinner_frame, 1);
  EXPECT_EQ(status->spinner_frame, 1);
  EXPECT_NE(termui::StripAnsi(f.m.View()).find("⠙ thinking"), std::string::npos);
  f.m.spinner.Stop("tasks");
  Drive(
      f.m, [] { return termui::Msg(SpinnerTickMsg{}); }, f.printed);
  EXPECT_EQ(f.m.content.TaskList()->spinner_frame, 1);  // the chain ended without a frame
  EXPECT_FALSE(f.m.spinner.TickInFlight());
}

// Goes through the states of an entry: pending, queued, being edited and rejected, and then
// through the removals that must not be hidden by the stored drawing.
TEST(ViewTest, InterjectionPreview) {
  Fixture f(60, 30);
  f.app.edit_last_queued_key = "alt+up";
  EXPECT_EQ(f.m.RenderInterjectPreview(), "");
  // The escape sequence in the text must arrive as visible characters, not as a control code that
  // clears the screen.
  f.m.content.AddPendingSteer({"s", "steer\x1b[2J", "steer", {}, {}, false});
  f.m.content.AddQueuedMessage({"q", "later", "later", {"shot.png"}, {}, false});
  // The last field marks this entry as being edited, so it must not show although it is in the
  // queue.
  f.m.content.AddQueuedMessage({"e", "editing", "editing", {}, {}, true});
  f.m.content.AddPendingSteer({"r", "refused", "refused", {}, {}, false});
  // Rejecting moves the entry out of the pending steers, so its text is then expected under the
  // rejected title.
  f.m.content.RejectPendingSteer("r");
  const std::string got = termui::StripAnsi(f.m.RenderInterjectPreview());
  EXPECT_NE(got.find("steer^[[2J"), std::string::npos) << got;
  // Checks order and layout in one string: the message, its image and then the hint, in which the
  // key "alt+up" is written as Alt+↑.
  EXPECT_NE(got.find("  → queued later\n    [Image: shot.png]\n    Alt+↑ to edit last queued"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("editing"), std::string::npos);
  EXPECT_NE(got.find("  ✗ not delivered\n  refused"), std::string::npos) << got;

  // Drawn once, then served while nothing it shows changes; any change of
  // the entries shows at once.
  EXPECT_EQ(termui::StripAnsi(f.m.RenderInterjectPreview()), got);
  ASSERT_TRUE(f.m.content.CommitPendingInterject("s"));
  f.m.content.ClearRejected();
  f.m.content.RemoveQueuedMessage("q");
  f.m.content.RemoveQueuedMessage("e");
  // With the three lists empty the result is empty at once, whatever drawing is still stored.
  EXPECT_EQ(f.m.RenderInterjectPreview(), "");
  f.m.content.AddPendingSteer({"", "first", "first", {}, {}, false});
  EXPECT_NE(termui::StripAnsi(f.m.RenderInterjectPreview()).find("first"), std::string::npos);
  f.m.content.ClearPending();
  // This text has as many characters as "first", and neither entry has an id. Kind, size and image
  // count are all equal, so only the hash of the text tells the two keys apart.
  f.m.content.AddPendingSteer({"", "other", "other", {}, {}, false});  // no id either
  const std::string other = termui::StripAnsi(f.m.RenderInterjectPreview());
  EXPECT_NE(other.find("other"), std::string::npos) << other;
  EXPECT_EQ(other.find("first"), std::string::npos) << other;
}

// A pasted interjection taller than the screen: only its last screenful can
// show, and only that is kept; the view's bottom is as it would be whole.
TEST(ViewTest, TallInterjectionKeepsItsLastScreenful) {
  // Nothing is live here, so the view cannot trim live text and has to cut the whole frame from
  // the top. The end of the interjection must survive that cut.
  Fixture f(60, 12);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "pasted line " + std::to_string(i) + "\n";
  f.m.content.AddPendingSteer({"s", text, text, {}, {}, false});
  const std::string preview = termui::StripAnsi(f.m.RenderInterjectPreview());
  // Twelve rows hold eleven newlines; the check allows one more.
  EXPECT_LE(std::count(preview.begin(), preview.end(), '\n'), 12) << preview;
  EXPECT_NE(preview.find("pasted line 4999"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("pasted line 4000"), std::string::npos);
  const std::string view = termui::StripAnsi(f.m.View());
  EXPECT_NE(view.find("pasted line 4999"), std::string::npos) << view;
  EXPECT_EQ(view.find("pasted line 0\n"), std::string::npos) << view;
}

// Drives the first resize and looks at the header it prints, with terminals wider and narrower
// than the box may be.
TEST(HeaderTest, BoxWidthVersionAndFolder) {
  struct Case {
    int cols;
    std::string version;
    int want_width;
    std::string want_title;
  };
  // The box width stays between 40 and 80, so 120 columns give 80, while 30 and even 1 give 40.
  // One leading v is dropped from "vv1.2.3", and an empty version leaves no gap after the title.
  for (const Case& c : std::vector<Case>{{120, "vv1.2.3", 80, "Zedod Code v1.2.3"},
                                         {30, "1.2.3", 40, "Zedod Code 1.2.3"},
                                         {1, "", 40, "Zedod Code"}}) {
    StaticAppInfo app;
    app.version = c.version;
    app.cwd = "/home/me";
    app.home = "/home/me";
    app.workspace = "ws";
    Model m(app);
    m.model_name = "model";
    std::vector<std::string> out;
    Drive(
        m,
        [&] {
          return termui::Msg(termui::WindowSizeMsg{c.cols, 24});
        },
        out);
    // The box and the blank line after it are separate prints.
    ASSERT_EQ(out.size(), 2u) << c.cols;
    EXPECT_EQ(out[1], "");
    const auto lines = termui::SplitLines(termui::StripAnsi(out[0]));
    ASSERT_EQ(lines.size(), 8u);
    // Measured in display cells and not bytes, because the border characters take several bytes
    // each.
    for (const auto& l : lines) EXPECT_EQ(termui::StringWidth(l), c.want_width) << l;
    EXPECT_TRUE(lines[0].starts_with("╭─  " + c.want_title + "  ─")) << lines[0];
    EXPECT_EQ(lines[2].substr(0, 12), "│   Zedod ");
    EXPECT_TRUE(lines[4].starts_with("│  model · ws ")) << lines[4];
    // The folder equals the home directory, so it is shown as ~.
    EXPECT_TRUE(lines[5].starts_with("│  ~ ")) << lines[5];
    EXPECT_EQ(app.tracked, 1);
    EXPECT_FALSE(m.PrintHeader());  // once per screen
  }
}

// Pure functions, tested at the widths where a label no longer fits.
TEST(ChromeTest, TruncateMidAndShortTokens) {
  // Of the 20 cells the dots take 3. The tail gets 12 and the head 5, so the end of a path stays
  // the more readable part.
  EXPECT_EQ(TruncateMid("/Users/someone/projects/very/long/path/name", 20), "/User...ng/path/name");
  // Up to a width of 4 the text is simply cut. From 5 on there is room for the dots with a
  // character on each side.
  EXPECT_EQ(TruncateMid("abcdefgh", 4), "abcd");
  EXPECT_EQ(TruncateMid("abcdefgh", 5), "a...h");
  EXPECT_EQ(TruncateMid("abcdefgh", 0), "");
  EXPECT_EQ(TruncateMid("abc", 3), "abc");
  for (int w = 0; w <= 10; ++w) {
    EXPECT_LE(termui::StringWidth(TruncateMid("日本語のフォルダ/😀/名前", w)), w) << w;
  }
  // Each of these characters is two cells wide: one before the dots, the dots and two after them
  // make 2 + 3 + 4 = 9.
  EXPECT_EQ(TruncateMid("日本語のフォルダ", 9), "日...ルダ");
  EXPECT_EQ(FormatTokensShort(200000), "200k");
  EXPECT_EQ(FormatTokensShort(1000000), "1m");
  EXPECT_EQ(FormatTokensShort(1500), "1.5k");
  EXPECT_EQ(FormatTokensShort(999), "999");
  const termui::Color c = termui::Color::Adaptive("#874BFD", "#7D56F4");
  EXPECT_EQ(termui::StripAnsi(BuildInputTopBorder(30, {"12% of 200k", "model"}, {"ws"}, c)),
            "── 12% of 200k · model ─── ws ──");
  // Given width 20 the border is 22 cells long. The workspace and the model name are dropped
  // whole, not cut, and the rule fills the rest.
  EXPECT_EQ(termui::StripAnsi(BuildInputTopBorder(20, {"12% of 200k", "model"}, {"ws"}, c)),
            "── 12% of 200k ───────");
  // No label fits, so the border is a plain rule of 3 + 2 cells.
  EXPECT_EQ(termui::StripAnsi(BuildInputTopBorder(3, {"long"}, {}, c)), "─────");
  EXPECT_EQ(termui::StripAnsi(BuildInputBottomBorder(20, "git(main)", c)),
            "───────── git(main) ──");
  EXPECT_EQ(termui::StripAnsi(BuildInputBottomBorder(10, "git(main)", c)), "────────────");
  // The wide characters would show a count made in bytes or code points instead of cells. The max
  // covers a width of 0.
  for (int w : {0, 1, 5, 13, 40}) {  // always width + 2 cells
    EXPECT_EQ(termui::StringWidth(
                  termui::StripAnsi(BuildInputTopBorder(w, {"日本語", "😀 model"}, {"ws"}, c))),
              std::max(w, 0) + 2)
        << w;
    EXPECT_EQ(termui::StringWidth(termui::StripAnsi(BuildInputBottomBorder(w, "git(主)", c))),
              std::max(w, 0) + 2)
        << w;
  }
  // Labels can carry text from outside, so an escape in one must not reach the terminal as a
  // control code.
  EXPECT_EQ(termui::StripAnsi(BuildInputTopBorder(30, {"a\x1b[2Jb"}, {}, c)).find('\x1b'),
            std::string::npos);
}

// Each case sets the mode, the running flag, the exit prompt and the task count, and expects the
// full bar.
TEST(StatusBarTest, ModeSegments) {
  struct Case {
    InputMode mode;
    bool running;
    bool ctrl_c;
    int tasks;  // background tasks running at the last count
    std::string want;
  };
  // While a turn is running the label is short and neither the key hint nor the background tasks
  // are shown. The pending exit prompt replaces all of it, whether running or not.
  const std::vector<Case> cases = {
      {InputMode::kDefault, false, false, 0, "ℹ manual approve (shift+tab to cycle)"},
      {InputMode::kBypass, true, false, 0, "⚡ bypass"},
      {InputMode::kBypass, false, false, 1,
       "⚡ bypass permissions  │  1 background task · /ps to view · /stop to stop"},
      {InputMode::kPlan, false, false, 0, "⏸ plan mode (shift+tab to cycle)"},
      {InputMode::kAuto, true, false, 1, "✦ auto mode"},
      {InputMode::kPlan, false, true, 0, "press ctrl+c again to exit"},
      {InputMode::kBypass, true, true, 0, "press ctrl+c again to exit"},
  };
  for (const Case& c : cases) {
    Fixture f(100, 24);
    f.m.input_mode = c.mode;
    f.m.running = c.running;
    f.m.ctrl_c_pending = c.ctrl_c;
    f.m.running_background_task_count = c.tasks;
    const std::string bar = termui::StripAnsi(f.m.RenderStatusBar());
    // The bar starts with two spaces and is padded to the full 100 columns.
    EXPECT_EQ(bar, termui::PadRight("  " + c.want, 100)) << c.want;
  }
}

// The same content at shrinking widths: first the version note goes, then the cache figures, and
// then the credits move to a second row.
TEST(StatusBarTest, NarrowTerminalsDropThenWrap) {
  Fixture f(200, 24);
  f.app.credits_text = "credits 12";
  // The third number over the sum gives the rates expected below: 300 of 500 is 60% for the turn,
  // 100 of 200 is 50% for the session.
  f.m.turn_usage = {100, 0, 300, 100};
  f.m.total_usage = {100, 0, 100, 0};
  f.m.new_version_hint = "updated to 2.0, please restart";
  // Resizes before rendering, since the bar takes its width from the model.
  auto bar = [&](int w) {
    f.Resize(w, 24);
    return termui::StripAnsi(f.m.RenderStatusBar());
  };
  const std::string wide = bar(200);
  EXPECT_TRUE(
      wide.starts_with("  ℹ manual approve (shift+tab to cycle)  │  credits 12  │  "
                       "cache: 60.0% (turn) / 50.0% (session)"))
      << wide;
  EXPECT_TRUE(wide.ends_with("  updated to 2.0, please restart"));
  EXPECT_EQ(termui::StringWidth(wide), 200);
  const std::string no_note = bar(100);
  EXPECT_EQ(no_note.find("updated"), std::string::npos);
  EXPECT_NE(no_note.find("cache"), std::string::npos);
  EXPECT_EQ(termui::StringWidth(no_note), 100);
  const std::string no_cache = bar(60);
  EXPECT_EQ(no_cache,
            termui::PadRight("  ℹ manual approve (shift+tab to cycle)  │  credits 12", 60));
  // At 45 columns the mode and the credits do not fit side by side. They are not dropped but
  // wrapped, each row padded to the full width.
  const auto wrapped = termui::SplitLines(bar(45));
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0], termui::PadRight("  ℹ manual approve (shift+tab to cycle)", 45));
  EXPECT_EQ(wrapped[1], termui::PadRight("  credits 12", 45));
  const auto over = termui::SplitLines(bar(10));  // a segment wider than the screen overflows
  ASSERT_EQ(over.size(), 2u);
  // The credits with their indent take 12 cells on a 10-column screen, so the row is neither cut
  // nor padded.
  EXPECT_EQ(over[1], "  credits 12");
  // With this install method the cache figures stay hidden even where there is width enough.
  f.app.install_method = "npm";
  EXPECT_EQ(bar(200).find("cache"), std::string::npos);
}

// Checks the labels on the left of the input border, first for a model not in the list and then
// for each configured one.
TEST(StatusBarTest, InputBorderSegments) {
  Fixture f(100, 24);
  f.m.model_name = "Model X";
  f.app.context_window = 200000;
  f.app.context_tokens = 25000;
  f.app.model_id = "unknown/model";
  f.app.thinking_effort = "high";
  // 25000 of 200000 is 12.5%, shown without the fraction as 12%.
  EXPECT_EQ(f.m.InputBorderLeftSegments(),
            (std::vector<std::string>{"12% of 200k", "Model X", "high"}));
  // A context window of zero leaves the percentage out, which also avoids a division by zero, and
  // an empty effort adds no label.
  f.app.context_window = 0;
  f.app.thinking_effort = "";
  EXPECT_EQ(f.m.InputBorderLeftSegments(), std::vector<std::string>{"Model X"});
  // The window is still zero here, so one segment means the model name alone and two mean the name
  // with its effort.
  for (const auto& mc : provider::GetAvailableModelConfigs()) {
    f.app.model_id = mc.name;
    f.app.thinking_effort = "high";
    const auto segs = f.m.InputBorderLeftSegments();
    const auto& e = mc.supported_thinking_efforts;
    // A model whose two efforts are off and high, in either order, has a plain switch, and the
    // effort is not shown for it.
    const bool off_high =
        e.size() == 2 && ((e[0] == "off" && e[1] == "high") || (e[0] == "high" && e[1] == "off"));
    // The condition groups as (always on or off_high), so either of the two leaves the name alone.
    EXPECT_EQ(segs.size(), mc.always_on_thinking || off_high ? 1u : 2u) << mc.name;
    EXPECT_EQ(f.m.AlwaysOnThinkingLabel().second, mc.always_on_thinking);
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
