/*
 * Pins the observable rules of the chat screen's state holders through their public calls alone.
 * ContentState is checked for where new blocks land around the task list, how streamed text
 * gathers into blocks, how tool calls finish and how interjections move between queues.
 * PastedTextState and InputHistoryState are checked for placeholder handling and for browsing old
 * inputs. The tests build fresh state and then run as one sequence, so each expectation depends on
 * the calls above it.
 */
#include "cli/tui/core/state.h"

#include <gtest/gtest.h>

namespace zedod::cli::tui::core {
namespace {

using conversation::AssistantMessage;
using conversation::MessagePtr;
using conversation::RunningStatusMessage;
using conversation::SystemMessage;
using conversation::TaskListMessage;

MessagePtr Sys(const std::string& t) { return std::make_shared<SystemMessage>(t); }

// Flattens the messages to one string so that a whole ordering fits one comparison: system text as
// is, T for a task list, R for a running status, assistant text in brackets, and a question mark
// for another type.
std::string Order(const ContentState& s) {
  std::string out;
  for (const auto& m : s.Messages()) {
    if (auto sm = std::dynamic_pointer_cast<SystemMessage>(m)) {
      out += sm->Text();
    } else if (std::dynamic_pointer_cast<TaskListMessage>(m)) {
      out += "T";
    } else if (std::dynamic_pointer_cast<RunningStatusMessage>(m)) {
      out += "R";
    } else if (auto a = std::dynamic_pointer_cast<AssistantMessage>(m)) {
      out += "[" + a->Text() + "]";
    } else {
      out += "?";
    }
  }
  return out;
}

TEST(ContentStateTest, PlacementAroundTheTaskListAndCommittedBlocks) {
  ContentState s;
  EXPECT_EQ(s.LastMessage(), nullptr);
  s.AddMessage(Sys("A"));
  auto t = std::make_shared<TaskListMessage>();
  s.AddMessage(t);
  s.AddMessage(Sys("B"));
  // B was added after the task list yet stands above it, so the list stays at the bottom.
  EXPECT_EQ(Order(s), "ABT");
  auto u = std::make_shared<TaskListMessage>();
  s.AddMessage(u);
  EXPECT_EQ(Order(s), "ABTT");
  // With two lists present, the accessor answers with the newer one.
  EXPECT_EQ(s.TaskList(), u);
  // Never below the committed count, even with the task list lower.
  s.SetCommittedCount(4);
  // With four messages committed, index 4 is the first place C may take, so it lands below both
  // lists.
  s.AddMessage(Sys("C"));
  EXPECT_EQ(Order(s), "ABTTC");

  ContentState r;
  r.AddMessage(Sys("A"));
  r.AddMessage(std::make_shared<RunningStatusMessage>("x"));
  r.AddMessage(Sys("B"));
  // Unlike the task list, a running status message keeps its place and B goes below it.
  EXPECT_EQ(Order(r), "ARB");
  EXPECT_EQ(r.LastMessage(), r.Messages()[2]);
}

TEST(ContentStateTest, StreamingSealingAndRemoval) {
  ContentState s;
  s.AppendToLastAssistant("he");
  s.AppendToLastAssistant("llo");
  ASSERT_EQ(s.Length(), 1u);
  EXPECT_EQ(s.CurrentStreaming(), s.Messages()[0]);
  // The indicator lives on a task list message, which is created here and shows up as T in the
  // order below.
  s.ShowRunningIndicator("thinking", "awaiting input");
  s.SealCurrent();
  EXPECT_EQ(s.CurrentStreaming(), nullptr);
  EXPECT_TRUE(s.Messages()[0]->IsComplete());
  // The sealed block takes no more text, so this opens a second assistant block, again above the
  // task list.
  s.AppendToLastAssistant("next");
  EXPECT_EQ(Order(s), "[hello][next]T");
  s.AppendToLastThinking("hmm");
  EXPECT_EQ(s.Length(), 4u);

  s.SetCommittedCount(2);
  s.RemoveMessage(s.Messages()[0]);
  // The removed message was among the two committed ones, so the count drops with it; otherwise it
  // would cover a block not yet committed.
  EXPECT_EQ(s.CommittedCount(), 1u);
  s.RemoveMessage(s.TaskList());
  EXPECT_EQ(s.TaskList(), nullptr);
  s.RemoveMessage(Sys("not there"));
  // Only the second assistant block and the thinking block remain, since removing an unknown
  // message changes nothing.
  EXPECT_EQ(s.Length(), 2u);

  s.AppendToLastBashLocal("out1");
  s.AppendToLastBashLocal("out2");
  EXPECT_EQ(s.Length(), 3u);
  s.Clear();
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.CommittedCount(), 0u);
}

TEST(ContentStateTest, ToolCallsAndRunningIndicator) {
  ContentState s;
  auto tool = s.AddToolMessage("Read", "t1");
  EXPECT_EQ(s.GetToolMessage("t1"), tool);
  // An unknown id must leave the running call untouched.
  s.FinishToolMessage("nope", "", "", false, {});
  EXPECT_FALSE(tool->IsComplete());
  s.FinishToolMessage("t1", R"({"file_path":"/a"})", "body", false, nlohmann::json::object());
  EXPECT_TRUE(tool->IsComplete());
  // A finished call can no longer be looked up by its id.
  EXPECT_EQ(s.GetToolMessage("t1"), nullptr);

  s.ShowRunningIndicator("thinking", "awaiting input");
  const auto first = s.TaskList()->started_at;
  s.ShowRunningIndicator("planning", "awaiting input");
  // A new label while the indicator runs keeps the start time; only hiding resets it, so the next
  // show stamps a fresh one.
  EXPECT_EQ(s.TaskList()->started_at, first);
  EXPECT_EQ(s.TaskList()->running_label, "planning");
  s.HideRunningIndicator();
  EXPECT_EQ(s.TaskList()->running_label, "");
  EXPECT_EQ(s.TaskList()->started_at, std::chrono::steady_clock::time_point{});
  s.ShowRunningIndicator("thinking", "awaiting input");
  EXPECT_NE(s.TaskList()->started_at, std::chrono::steady_clock::time_point{});
}

TEST(ContentStateTest, InterjectionQueues) {
  ContentState s;
  s.AddPendingSteer({"s1", "one", "one!", {}, {}, false});
  s.AddPendingSteer({"s2", "two", "two!", {}, {}, false});
  EXPECT_TRUE(s.RejectPendingSteer("s2"));
  // The first call already took s2 out of the pending ones, so a repeat finds nothing.
  EXPECT_FALSE(s.RejectPendingSteer("s2"));
  // A rejected interjection consumed later still becomes a user block.
  EXPECT_TRUE(s.CommitPendingInterject("s2"));
  EXPECT_TRUE(s.RejectedSteers().empty());
  EXPECT_FALSE(s.CommitPendingInterject("zz"));
  ASSERT_EQ(s.Length(), 1u);
  auto u = std::dynamic_pointer_cast<conversation::UserInputMessage>(s.Messages()[0]);
  ASSERT_NE(u, nullptr);
  // The block carries the entry's third field, not its second.
  EXPECT_EQ(u->Text(), "two!");

  s.AddQueuedMessage({"q1", "a", "a", {}, {}, false});
  s.AddQueuedMessage({"q2", "b", "b", {}, {}, false});
  auto edit = s.MarkLastQueuedMessageEditing();
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->id, "q2");
  EXPECT_FALSE(s.MarkLastQueuedMessageEditing());  // only the last entry counts
  s.MergeSteersIntoQueue();                        // s1 goes to the end
  // The queue is now q1, q2, s1; q2 is marked as being edited, so popping passes over it and
  // yields q1, then s1.
  auto run = s.PopQueuedRunnable();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->id, "q1");
  run = s.PopQueuedRunnable();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->id, "s1");
  EXPECT_FALSE(s.PopQueuedRunnable());  // q2 is being edited
  s.UnmarkQueuedMessageEditing("q2");
  s.RemoveQueuedMessage("q2");
  EXPECT_TRUE(s.QueuedMessages().empty());
}

TEST(PastedTextStateTest, PlaceholdersExpandAndBreakWhole) {
  PastedTextState p;
  const std::string a = p.Add("l1\nl2");
  EXPECT_EQ(a, "[Pasted text #1 +2 lines]");
  EXPECT_EQ(p.Add("x"), "[Pasted text #2 +1 lines]");
  // One paste stands for one placeholder, so only the first occurrence expands.
  EXPECT_EQ(p.ExpandAll("go " + a + " " + a), "go l1\nl2 " + a);
  p.Clear();
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at three.
  const std::string ph = p.Add(std::string("bin\0ary", 7));
  EXPECT_EQ(ph, "[Pasted text #1 +1 lines]");
  const std::string before = "abc " + ph;
  const std::string after = before.substr(0, before.size() - 1);  // closing bracket gone
  auto [value, changed] = p.RemoveBroken(before, after);
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, "abc ");
  EXPECT_FALSE(p.HasPending());
  auto [same, no] = p.RemoveBroken("x", "xy");
  EXPECT_FALSE(no);
  EXPECT_EQ(same, "xy");
}

TEST(InputHistoryStateTest, BrowseUpAndDown) {
  InputHistoryState h;
  h.Push({"a", {}, {}});
  h.Push({"b", {}, {}});
  h.Push({"b", {}, {}});
  // The repeated b is stored once.
  EXPECT_EQ(h.Size(), 2u);
  const InputSnapshot d{"d", {}, {}};
  EXPECT_EQ(h.Up(d).first.text, "b");
  EXPECT_EQ(h.Up(d).first.text, "a");
  auto stay = h.Up({"a", {}, {}});
  EXPECT_FALSE(stay.second);
  EXPECT_EQ(stay.first.text, "a");
  h.Push({});  // empty: not even the browsing ends
  EXPECT_TRUE(h.Active());
  EXPECT_EQ(h.Down({}).first.text, "b");
  auto back = h.Down({});
  EXPECT_TRUE(back.second);
  // Both Down calls were given empty input, so the d returned here is the draft kept from the
  // first Up.
  EXPECT_EQ(back.first.text, "d");
  EXPECT_FALSE(h.Active());
  EXPECT_FALSE(h.Down(d).second);
}

}  // namespace
}  // namespace zedod::cli::tui::core
