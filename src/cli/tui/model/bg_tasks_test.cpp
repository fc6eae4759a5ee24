// The background-task commands over a real task store in a temporary folder
// and a real background launcher: /ps and /stop as typed in the prompt, the
// status bar's count with its stuck rule on a fake clock, and the end of an
// output file read without reading the whole (10,000 lines, escapes, a
// character across the 1,024-byte edge, a 4 GiB sparse file, a FIFO).
#include "cli/tui/core/bg_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/conversation/background.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using namespace std::chrono_literals;
using localenv::testing::TempDir;

// 2026-03-01 12:00:00 UTC.
const WallTime kBgNow = WallTime(std::chrono::seconds(1'772'366'400));

// Milliseconds since the epoch, the unit the task records carry in started_at, created_at and
// updated_at. kBgNow is a whole number of seconds, so nothing is lost in the cast for the times
// derived from it here.
int64_t BgMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Hands the model whatever the test put in the two public pointers. Both start null, so a host
// left as built stands for a session without a store. The store keeps its concrete type here
// because the tests also need AppendOutput and OutputPath.
class BgTestHost final : public BackgroundTaskHost {
 public:
  std::shared_ptr<env::TaskStore> BackgroundTaskStore() const override { return store; }
  std::shared_ptr<env::BackgroundLauncher> BackgroundTaskLauncher() const override {
    return launcher;
  }
  base::Context BackgroundTaskContext() const override { return base::Context::Background(); }
  std::shared_ptr<localenv::TaskStore> store;
  std::shared_ptr<env::BackgroundLauncher> launcher;
};

// A driven model wired to a store, a launcher and a clock the test controls. Members are destroyed
// in reverse order, so dir goes last of them, after the host has let go of the store kept in that
// folder.
struct BgSession : testing::DrivenModel {
  TempDir dir;
  base::FakeClock clock{kBgNow};
  BgTestHost tasks;
  // The order matters: the launcher is built on the store, so a stop it carries out shows up in
  // the records the tests read. The model gets its clock and host before Start, so nothing Start
  // does runs without them.
  BgSession() {
    tasks.store = std::make_shared<localenv::TaskStore>(dir / "tasks");
    tasks.launcher = std::make_shared<localenv::BackgroundLauncher>(nullptr, tasks.store);
    m.clock = &clock;
    m.background_tasks = &tasks;
    Start();
  }
  // A task as the launcher stores it; `started` seconds before now.
  std::string Add(std::string kind, std::string status, std::string subject, int started = 75,
                  env::TaskMetadata meta = {}) {
    const int64_t at = BgMillis(kBgNow - std::chrono::seconds(started));
    meta.emplace(env::kMetaStartedAt, at);
    // Created, updated and started all carry the same time, so the record holds no later sign of
    // life that would keep an old task from counting as stuck.
    auto t = tasks.store->Create(env::Task{.kind = std::move(kind),
                                          .subject = std::move(subject),
                                          .status = std::move(status),
                                          .metadata = std::move(meta),
                                          .created_at = at,
                                          .updated_at = at});
    // A failed Create marks the test as failed but does not end it; the empty id returned keeps
    // the helper from reading a task that is not there.
    EXPECT_TRUE(t.has_value());
    return t ? t->id : std::string();
  }
  std::string Shell(std::string status, std::string subject, int started = 75) {
    return Add(std::string(env::kTaskKindBackgroundShell), std::move(status), std::move(subject),
               started);
  }
  // Reads the store again on each call, so it sees what the launcher wrote after Add returned. An
  // unknown id gives a text that matches no expected status and explains itself in the failure
  // output.
  std::string StatusOf(const std::string& id) {
    auto t = tasks.store->Get(id);
    return t ? t->status : "<missing>";
  }
  // The texts of the system blocks, in order.
  std::vector<std::string> Infos() const {
    // Blocks of other types, such as the /ps listing, are passed over. Callers take back() of the
    // result, so a command that answers with a system block must have run first.
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back(s->Text());
      }
    }
    return out;
  }
  // The last block as drawn, styles and all.
  std::string LastBlock() {
    // Needs at least one message. The pointer cast gives null for a block of another type, which
    // turns into a readable mismatch instead of a crash.
    auto* b =
        dynamic_cast<conversation::BackgroundProcessesMessage*>(m.content.Messages().back().get());
    return b == nullptr ? "<not a /ps block>" : b->Render({.width = 80});
  }
};

// Counts matches that do not overlap: "aa" in "aaa" gives 1, as the search goes on at 2 after the
// hit at 0. The needle must not be empty, or the position would never move forward.
size_t BgCountOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Replaces what the file held, so one path can serve many cases. The stream is a temporary and
// closes at the end of the statement, so the bytes are written out before the caller reads them
// back.
void BgWriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Parts of a unit are cut, not rounded: 59,999 ms stays 59s, and from one hour on the seconds are
// dropped, so 2h 3m 59s reads 2h 03m. A negative span shows as 0s. The largest nanosecond count is
// about 9,223,372,036 seconds, which is 2,562,047 hours and 47 minutes.
TEST(BackgroundTaskFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {999ms, "0s"},
      {-5s, "0s"},
      {42s, "42s"},
      {59'999ms, "59s"},
      {60s, "1m 00s"},
      {5min + 7s, "5m 07s"},
      {3599s, "59m 59s"},
      {3600s, "1h 00m"},
      {2h + 3min + 59s, "2h 03m"},
      {std::chrono::nanoseconds::max(), "2562047h 47m"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTaskDuration(c.d), c.want) << c.want;
}

// The age counts from started_at, or from created_at when that is absent, as in the completed row;
// with no usable time it is left out. A running task hides its exit code, even when one is
// recorded. A start far in the future gives 0s, while 1e300 fits no integer time and counts as
// absent.
TEST(BackgroundTaskFormat, MetaLineAndTitle) {
  const int64_t started = BgMillis(kBgNow - 75s);
  struct Case {
    std::string status;
    env::TaskMetadata meta;
    int64_t created;
    std::string want;
  } cases[] = {
      {"in_progress", {{"started_at", started}}, 0, "running · 7 · 1m 15s"},
      {"in_progress", {{"started_at", started}, {"exit_code", 3}}, 0, "running · 7 · 1m 15s"},
      {"failed", {{"started_at", started}, {"exit_code", 2}}, 0, "failed · 7 · 1m 15s · exit 2"},
      {"completed", {{"exit_code", "0"}}, started, "completed · 7 · 1m 15s · exit 0"},
      {"timed_out", {}, 0, "timed out · 7"},
      {"stopped", {{"started_at", -4}, {"exit_code", -1}}, 0, "stopped · 7 · exit -1"},
      {"  queued\n", {}, 0, "queued · 7"},
      // Numbers no clock can hold, as text and as a value.
      {"in_progress", {{"started_at", "9223372036854775807"}}, 0, "running · 7 · 0s"},
      {"in_progress", {{"started_at", 1e300}}, 0, "running · 7"},
  };
  for (const Case& c : cases) {
    const env::Task t{.id = "7",
                      .kind = "background_shell",
                      .status = c.status,
                      .metadata = c.meta,
                      .created_at = c.created};
    EXPECT_EQ(BackgroundTaskPSMeta(t, kBgNow), c.want) << c.want;
  }
  // Blank lines ahead of the text are skipped before the cut at the line end, so "\n\nlate" gives
  // "late" and not an empty title.
  EXPECT_EQ(FirstTaskSubjectLineForTUI("  npm run dev \n  second\n"), "npm run dev");
  EXPECT_EQ(FirstTaskSubjectLineForTUI(" \n\t "), "");
  EXPECT_EQ(FirstTaskSubjectLineForTUI("\n\nlate"), "late");
}

TEST(BackgroundOutputTailTest, ReadsOnlyTheEndAndCutsAtACharacter) {
  TempDir dir;
  // 10,000 lines, then escapes, then a two-byte character across the edge:
  // the last 1,024 bytes start with its second byte.
  std::string out;
  // These lines come to 98,894 bytes, far beyond the 1,024 asked for, and none of them may show up
  // in the result.
  for (int i = 1; i <= 10000; ++i) out += "line " + std::to_string(i) + "\n";
  const std::string tail = "\x1b]0;title\x07 \x1b[2J end";
  // The filler and the tail make 1,023 bytes, so a 1,024-byte window also takes in the second byte
  // of the two-byte character, which must be dropped. The five bytes of white space after the tail
  // are trimmed before the window is measured; otherwise it would start inside the filler.
  std::string last(1023 - tail.size(), 'x');
  out += "\xc3\xa9" + last + tail + "\n\n  \n";
  BgWriteFile(dir / "big.out", out);
  EXPECT_EQ(BackgroundOutputTail(dir / "big.out", 1024), last + tail);

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"  short output \n", "short output"},
      {std::string(2000, 'a') + std::string(100, ' '), std::string(1024, 'a')},
      // A cut that leaves a space first is trimmed again.
      {std::string(10, 'b') + " " + std::string(1023, 'c'), std::string(1023, 'c')},
      // Invalid bytes stay bytes; the block shows them.
      {"\xff\xfe ok", "\xff\xfe ok"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    BgWriteFile(dir / "c.out", c.text);
    EXPECT_EQ(BackgroundOutputTail(dir / "c.out", 1024), c.want) << c.text.substr(0, 20);
  }
  // A missing file and a folder both read as no output, so a listing needs no error path for them.
  EXPECT_EQ(BackgroundOutputTail(dir / "missing.out", 1024), "");
  EXPECT_EQ(BackgroundOutputTail(dir.path(), 1024), "");
}

TEST(BackgroundOutputTailTest, FourGiBSparseFileAndFifo) {
  TempDir dir;
  const std::string path = dir / "huge.out";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The type comes before the shift because 4 << 30 is 2^32, too large for a 32-bit int.
    // ftruncate only sets the length, so on a file system with sparse files the hole takes up next
    // to no space.
    const off_t size = off_t{4} << 30;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const std::string end = "\xe6\xbc\xa2 last line\n";
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size), static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  // The closing newline is trimmed, leaving 13 bytes: three for the character and ten for " last
  // line". The other 1,011 bytes of the window are zeros from the hole, which do not count as
  // white space and so stay.
  EXPECT_EQ(BackgroundOutputTail(path, 1024).substr(1024 - 13), "\xe6\xbc\xa2 last line");
  EXPECT_EQ(BackgroundOutputTail(path, 1024).size(), 1024u);
  // Nobody writes to the FIFO: it is left alone instead of waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.out").c_str(), 0600), 0);
  // Opening a FIFO to read normally blocks until a writer comes, which would freeze the caller. It
  // therefore gives no text, and below no modification time either.
  EXPECT_EQ(BackgroundOutputTail(dir / "fifo.out", 1024), "");
  EXPECT_EQ(OutputModTime(dir / "fifo.out"), WallTime{});
}

TEST(BackgroundTaskCommands, WithoutAStoreBothSaySo) {
  StaticAppInfo app;
  Model m{app};
  // An argument /stop accepts, so the answer cannot be its usage line.
  m.last_command_args = "--all";
  m.ShowBackgroundProcesses();
  m.StopBackgroundProcess();
  BgTestHost empty;  // a session without a task store
  m.background_tasks = &empty;
  m.StopBackgroundProcess();
  EXPECT_EQ(m.command_output_buf,
            "Task store is not configured.\nTask store is not configured.\n"
            "Task store is not configured.\n");
  // The status bar stays silent without a store; only the typed commands report it.
  m.RefreshBackgroundTaskStatus();
  EXPECT_EQ(m.BackgroundTaskStatusSegment(), "");
}

TEST(BackgroundTaskCommands, PsListsRunningTasksWithTheirLatestOutput) {
  BgSession s;
  s.Submit("/ps");
  EXPECT_NE(termui::StripAnsi(s.LastBlock()).find("• No background tasks currently running."),
            std::string::npos)
      << s.LastBlock();
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].output,
            "Background tasks\n\nNo background tasks currently running.\n");

  // Of the five tasks added here, two are listed: this shell and the last agent. The others drop
  // out by kind, by status and by agent name.
  const std::string dev = s.Shell("in_progress", "  npm run dev\nmore");
  s.Add("planning", "in_progress", "a planning item");
  s.Shell("completed", "finished");
  s.Add("background_agent", "in_progress", "shadow", 75, {{"agent_name", "Explore-shadow"}});
  // 3,700 seconds is 1h 1m 40s, shown as 1h 01m. With an empty subject the id serves as the title,
  // and the trimmed activity summary stands where a shell task shows its output.
  const std::string agent = s.Add("background_agent", "in_progress", "", 3700,
                                  {{"last_activity_summary", "  reading files  "}});
  ASSERT_TRUE(s.tasks.store->AppendOutput(dev, "booting\n\x1b]0;pwn\x07listening on :3000\n\n"));
  s.Submit("/ps");
  // The recorded command output keeps the escape bytes as they came, while the drawn block below
  // shows them as ^[ and ^G. The order is that of creation.
  EXPECT_EQ(s.m.pending_commands.back().output,
            "Background tasks\n\n"
            "  • npm run dev\n    running · " +
                dev +
                " · 1m 15s\n"
                "    ↳ booting\n\x1b]0;pwn\x07listening on :3000\n"
                "  • " +
                agent + "\n    running · " + agent + " · 1h 01m\n    ↳ reading files\n");
  const std::string drawn = s.LastBlock();
  EXPECT_NE(termui::StripAnsi(drawn).find("↳ ^[]0;pwn^Glistening on :3000"), std::string::npos)
      << drawn;
  EXPECT_EQ(drawn.find("\x1b]"), std::string::npos) << drawn;  // no escape of the output's own
  EXPECT_EQ(s.m.running_background_task_count, 2);
}

TEST(BackgroundTaskCommands, PsAllKeepsTheLastTwentyOfAnyShownStatus) {
  BgSession s;
  std::vector<std::string> ids;
  const char* statuses[] = {"completed", "failed", "stopped", "timed_out", "in_progress"};
  // The status repeats every five jobs, so 5 is completed and 24 is running. Twenty of 25 leaves
  // jobs 5 to 24. Five jobs are in progress, yet the running count below must stay 0.
  for (int i = 0; i < 25; ++i) ids.push_back(s.Shell(statuses[i % 5], "job " + std::to_string(i)));
  // A pending task is not shown and takes no place in the twenty either; if it did, job 5 would be
  // pushed out.
  s.Shell("pending", "never started");
  s.Submit("/ps  x --all");
  const std::string text = s.m.pending_commands.back().output;
  EXPECT_EQ(text.find("• job 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("• job 5\n    completed · " + ids[5]), std::string::npos) << text;
  EXPECT_NE(text.find("• job 24\n    running"), std::string::npos) << text;
  EXPECT_EQ(text.find("never started"), std::string::npos) << text;
  EXPECT_EQ(BgCountOf(text, "  • "), 20u);
  // An --all listing does not count: the count is of running tasks only.
  EXPECT_EQ(s.m.running_background_task_count, 0);

  BgSession none;
  none.Submit("/ps --all");
  EXPECT_EQ(none.m.pending_commands.back().output,
            "Background tasks\n\nNo recent background tasks for this session.\n");
}

TEST(BackgroundTaskCommands, StopOneAllAndFailures) {
  BgSession s;
  s.Submit("/stop");
  EXPECT_EQ(s.Infos().back(), "Usage: /stop <task_id> or /stop --all. Use /ps for IDs.\n");
  s.Submit("/stop --all");
  EXPECT_EQ(s.Infos().back(), "No background tasks currently running.\n");

  // No process stands behind these tasks, as Add only writes records; a stop must still move the
  // record to stopped.
  const std::string a = s.Shell("in_progress", "a");
  const std::string b = s.Shell("in_progress", "b");
  const std::string c = s.Shell("in_progress", "c");
  const std::string done = s.Shell("completed", "d");
  s.m.RefreshBackgroundTaskStatus();
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(), "3 background tasks · /ps to view · /stop to stop");

  s.Submit("/stop " + a + " ignored");
  EXPECT_EQ(s.Infos().back(), "Stop signal sent to background task " + a + "\n");
  EXPECT_EQ(s.StatusOf(a), "stopped");
  EXPECT_EQ(s.m.running_background_task_count, 2);  // recounted
  // A task that has already ended gets an answer naming its status, not a command failure.
  s.Submit("/stop " + done);
  EXPECT_EQ(s.Infos().back(), "Background task " + done + " is already completed\n");

  struct Bad {
    std::string id;
    std::string says;
  } bad[] = {{"424242", "Task command failed: task not found"},
             {"../../etc/passwd", "Task command failed: task not found"},
             {std::string("\xff\0x", 3), "Task command failed: task not found"}};
  for (const Bad& x : bad) {
    // Setting the argument directly bypasses the prompt, so the invalid byte and the zero byte
    // reach the command unchanged. The explicit length of 3 keeps the string from ending at the
    // zero.
    s.m.last_command_args = x.id;
    s.m.StopBackgroundProcess();
    EXPECT_TRUE(s.Infos().back().starts_with(x.says)) << s.Infos().back();
  }
  const std::string planning = s.Add("planning", "in_progress", "p");
  // A bad id does not end the batch: the first one is reported as a failure, b is still stopped,
  // and the closing line counts just that one.
  s.m.StopBackgroundTaskIDs({planning, b});
  EXPECT_TRUE(s.Infos().back().starts_with("Task command failed: task " + planning +
                                           " is not a background task"))
      << s.Infos().back();
  EXPECT_TRUE(s.Infos().back().ends_with("\nStop signal sent to 1 background tasks.\n"))
      << s.Infos().back();

  const std::string d = s.Shell("in_progress", "d2");
  s.Submit("/stop --all");
  // The two are c and d: a and b were stopped earlier, and the planning item is in progress but is
  // not a background task.
  EXPECT_EQ(s.Infos().back(), "Stop signal sent to 2 background tasks.\n");
  EXPECT_EQ(s.StatusOf(c), "stopped");
  EXPECT_EQ(s.StatusOf(d), "stopped");
  EXPECT_EQ(s.m.running_background_task_count, 0);
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(), "");
}

TEST(BackgroundTaskStatus, CountsStuckTasksOnTheClock) {
  BgSession s;
  // At 14 minutes without a sign of life a task is still fine; the same task at 16 minutes is
  // stuck further down.
  const std::string quiet = s.Shell("in_progress", "quiet", 14 * 60);
  s.m.RefreshBackgroundTaskStatus();
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(), "1 background task · /ps to view · /stop to stop");
  // Output written now is a sign of life, whatever the records say.
  ASSERT_TRUE(s.tasks.store->AppendOutput(quiet, "tick\n"));
  s.clock.Advance(2min);
  s.m.RefreshBackgroundTaskStatus();
  EXPECT_TRUE(s.m.stale_background_task_ids.empty());
  // An output file dated 16 minutes back, records older still: stuck.
  const std::string path = s.tasks.store->OutputPath(quiet);
  // The clock now stands at kBgNow plus 2 minutes, so a file time 14 minutes before kBgNow is 16
  // minutes old. It has to be set by hand because the system, not the fake clock, stamps the file
  // when it is written.
  const timespec old[2] = {{BgMillis(kBgNow) / 1000 - 14 * 60, 0},
                           {BgMillis(kBgNow) / 1000 - 14 * 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  s.m.RefreshBackgroundTaskStatus();
  EXPECT_EQ(s.m.stale_background_task_ids, std::vector<std::string>{quiet});
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(),
            "background task may be stuck · /ps to view · /stop to stop");

  // Due once a minute from the spinner, and never while none runs.
  const std::string other = s.Shell("in_progress", "other", 0);
  // The last refresh ran at the clock's present time, so 59 seconds later is too early and the new
  // task goes uncounted; at 60 seconds the count is due.
  s.m.RefreshBackgroundTaskStatusIfDue(s.clock.Now() + 59s);
  EXPECT_EQ(s.m.running_background_task_count, 1);
  s.m.RefreshBackgroundTaskStatusIfDue(s.clock.Now() + 60s);
  EXPECT_EQ(s.m.running_background_task_count, 2);
  // One stuck task out of two is enough to replace the running count in the text.
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(),
            "background task may be stuck · /ps to view · /stop to stop");
  s.clock.Advance(20min);
  s.m.RefreshBackgroundTaskStatus();
  EXPECT_EQ(s.m.BackgroundTaskStatusSegment(),
            "2 background tasks may be stuck · /ps to view · /stop to stop");
  // With the refresh time cleared a refresh would be long overdue, so the zero count alone holds
  // it back. The time staying at zero shows that none ran.
  s.m.running_background_task_count = 0;
  s.m.last_background_task_status_refresh = {};
  s.m.RefreshBackgroundTaskStatusIfDue(s.clock.Now());
  EXPECT_EQ(s.m.last_background_task_status_refresh, WallTime{});
  // A task status message recounts at once.
  s.Send(TaskStatusMsg{.task_id = other, .kind = "background_shell", .status = "in_progress"});
  // The count comes from the store: the message names one task, yet both are counted, although the
  // count was zero just before.
  EXPECT_EQ(s.m.running_background_task_count, 2);
}

TEST(BackgroundTaskStatus, ShownOnlyBetweenTurns) {
  BgSession s;
  s.Shell("in_progress", "server");
  s.m.RefreshBackgroundTaskStatus();
  // This flag is about the agent's turn, not the background task, which stays in progress
  // throughout.
  s.m.running = false;
  EXPECT_NE(termui::StripAnsi(s.m.RenderStatusBar()).find("1 background task"), std::string::npos);
  s.m.running = true;
  // The shorter search text also covers the wording for stuck tasks.
  EXPECT_EQ(termui::StripAnsi(s.m.RenderStatusBar()).find("background task"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::tui::core
