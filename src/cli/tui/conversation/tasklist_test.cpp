/*
 * Builds task lists through Upsert and compares the visible window and the rendered lines with
 * literal values. Layout is checked without colour, where filled and remaining bar cells look the
 * same; the fill is therefore checked under true colour against RenderProgressBar. Line positions
 * depend on the header, which is drawn only when a running or idle label is set.
 */
#include <gtest/gtest.h>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/indicator.h"
#include "cli/tui/conversation/test_support.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using testing::ForcedLook;
using testing::PlainLines;

// Ten tasks with ids 0 to 9: those before `active` are completed, `active` runs and the rest are
// pending, seen through a window of four.
TaskListMessage TenTasks(size_t active) {
  TaskListMessage t;
  for (size_t i = 0; i < 10; ++i) {
    t.Upsert(std::to_string(i),
             i < active    ? "completed"
             : i == active ? "in_progress"
                           : "pending",
             "task " + std::to_string(i), "doing " + std::to_string(i), {});
  }
  t.max_visible_tasks = 4;
  return t;
}

std::string Bar(int n) {
  std::string bar;
  for (int i = 0; i < n; ++i) bar += "━";
  return bar;
}

TEST(TaskListTest, UpsertRemoveAndStates) {
  TaskListMessage t;
  EXPECT_FALSE(t.AllTerminal());
  t.Upsert("1", "pending", "First", "Doing first", {"2"});
  t.Upsert("2", "pending", "Second", "", {});
  t.Upsert("3", "pending", "Third", "", {});
  // The empty subject and active form keep the earlier texts, while the empty blocker list
  // replaces {"2"}.
  t.Upsert("1", "in_progress", "", "", {});
  EXPECT_EQ(t.tasks[0].subject, "First");
  EXPECT_EQ(t.tasks[0].active_form, "Doing first");
  EXPECT_TRUE(t.tasks[0].blocked_by.empty());
  t.Remove("nope");
  EXPECT_EQ(t.tasks.size(), 3u);
  t.Remove("2");
  ASSERT_EQ(t.tasks.size(), 2u);
  EXPECT_EQ(t.tasks[1].id, "3");
  TaskListMessage one;
  one.Upsert("x", "timed_out", "s", "", {});
  EXPECT_TRUE(one.AllTerminal());

  t.SetRunning("Working");
  const auto started = t.started_at;
  EXPECT_NE(started, std::chrono::steady_clock::time_point{});
  t.SetRunning("Still working");
  // A new label during a run must not restart the elapsed time; only ClearRunning ends the run.
  EXPECT_EQ(t.started_at, started);
  t.ClearRunning();
  EXPECT_EQ(t.started_at, std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(t.running_label.empty());
  t.ToggleExpanded();
  EXPECT_TRUE(t.expanded);
}

TEST(TaskListTest, WindowAroundTheActiveTask) {
  ForcedLook look(termui::ColorProfile::kNone);
  const struct {
    size_t active;
    size_t first, end;
  } cases[] = {{7, 5, 9}, {1, 0, 4}, {9, 6, 10}, {0, 0, 4}};
  // Half the window, two tasks, goes above the active one: 7 - 2 = 5. Tasks 0 and 1 are held at
  // the start, and for 9 the start moves from 7 back to 6 so that four rows remain.
  for (const auto& c : cases) {
    EXPECT_EQ(TenTasks(c.active).Window(), std::make_pair(c.first, c.end)) << c.active;
  }
  auto t = TenTasks(7);
  // No label is set, so the bar comes first, 38 cells after its indent of two. Five hidden above,
  // four shown and one below add up to ten. Task rows have four spaces because only task 0 gets
  // the corner.
  EXPECT_EQ(PlainLines(t.Render({40, nullptr})),
            (std::vector<std::string>{"  " + Bar(38), "  ↑ 5 more", "    ✓ task 5", "    ✓ task 6",
                                      "    ▸ task 7", "    ○ task 8", "  ↓ 1 more",
                                      "  Ctrl+O expand all"}));
  const auto first = PlainLines(TenTasks(1).Render({40, nullptr}));
  EXPECT_EQ(first[1], "  └ ✓ task 0");
  EXPECT_EQ(first.back(), "  Ctrl+O expand all");
  EXPECT_EQ(first[first.size() - 2], "  ↓ 6 more");
  // No task running and 0..2 completed: the anchor is task 3.
  TaskListMessage idle;
  for (int i = 0; i < 10; ++i)
    idle.Upsert(std::to_string(i), i < 3 ? "completed" : "pending", "t", "", {});
  idle.max_visible_tasks = 4;
  // Task 3 less two gives a start of 1.
  EXPECT_EQ(idle.Window(), (std::pair<size_t, size_t>{1, 5}));
  // All terminal: the last tasks.
  for (auto& task : idle.tasks) task.status = "failed";
  EXPECT_EQ(idle.Window(), (std::pair<size_t, size_t>{6, 10}));
  idle.ToggleExpanded();
  EXPECT_EQ(idle.Window(), (std::pair<size_t, size_t>{0, 10}));
}

TEST(TaskListTest, RowsBarAndHeader) {
  ForcedLook look(termui::ColorProfile::kNone);
  TaskListMessage empty;
  EXPECT_EQ(empty.Render({40, nullptr}), "");
  empty.idle_label = "Ready";
  EXPECT_EQ(empty.Render({40, nullptr}), "  ⣿ Ready");

  TaskListMessage t;
  t.Upsert("1", "completed", "Done one", "", {});
  t.Upsert("2", "pending", "Waits", "", {"1", "3", "ghost"});
  t.Upsert("3", "failed", "Broke\x1b[2J", "", {});
  t.Upsert("4", "in_progress", "Runs", "Running first", {});
  t.Upsert("5", "in_progress", "Runs too", "Running second", {});
  t.expanded = true;
  t.SetRunning("Working");
  t.spinner_frame = 1;
  const auto lines = PlainLines(t.Render({40, nullptr}));
  // Header, bar, five tasks and the collapse hint.
  ASSERT_EQ(lines.size(), 8u);
  // Tasks 4 and 5 both run; the detail comes from the first of them.
  EXPECT_TRUE(lines[0].starts_with("  ⠙ Working  Running first · ")) << lines[0];
  EXPECT_EQ(lines[2], "  └ ✓ Done one");
  EXPECT_EQ(lines[3], "    ○ Waits  › blocked by #ghost");  // 1 done; 3 failed
  EXPECT_EQ(lines[4], "    × Broke^[[2J (failed)");
  EXPECT_EQ(lines[5], "    ▸ Runs");
  EXPECT_EQ(lines[7], "  Ctrl+O collapse");
  // Bar: width 40, 5 tasks, 1 completed: 38 cells, 7 filled.
  {
    ForcedLook tc(termui::ColorProfile::kTrueColor);
    const std::string bar = termui::SplitLines(t.Render({40, nullptr}))[1];
    EXPECT_EQ(bar, RenderProgressBar(7, 31));
    TaskListMessage four;
    for (int i = 0; i < 4; ++i)
      four.Upsert(std::to_string(i), i == 0 ? "completed" : "stopped", "t", "", {});
    EXPECT_EQ(termui::SplitLines(four.Render({40, nullptr}))[0], RenderProgressBar(9, 29));
    // Width 3 would leave a single cell, so the minimum of 5 applies: 5 / 4 = 1 filled and 4 left.
    // At width 0 below, no cells are drawn and just the indent remains.
    EXPECT_EQ(termui::SplitLines(four.Render({3, nullptr}))[0], RenderProgressBar(1, 4));
    EXPECT_EQ(termui::SplitLines(four.Render({0, nullptr}))[0], "  ");
  }
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
