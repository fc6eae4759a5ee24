/*
 * Runs both tools against a real task store in a temporary folder, comparing results with the
 * exact text and metadata expected. Tests create records directly in the state they need, then
 * call Execute with JSON input as the model would. The waiting tests use short polls and wide time
 * bounds, and the last test launches a real shell process to follow a stop from signal to final
 * record.
 */
#include "tool/coretool/background_task_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/time.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"

namespace zedod::tool::coretool {
namespace {

using namespace std::chrono_literals;
// Has no deadline of its own, so in the blocking tests that use it directly only the timeout or
// the task's state ends the wait.
const base::Context kBgToolCtx = base::Context::Background();

// Every test gets a fresh folder and store, so ids and records from one test cannot affect
// another.
class BackgroundToolsTest : public ::testing::Test {
 protected:
  BackgroundToolsTest() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "bgtools-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, which is why `dir_` is taken from
    // `tmpl` only after this call.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = std::make_shared<cli::localenv::TaskStore>(dir_);
  }
  ~BackgroundToolsTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor. The
    // folder goes while `store_` is still alive, as members are destroyed after this body.
    std::filesystem::remove_all(dir_, ec);
  }

  // The default kind makes a background task; pass another kind, such as "planning", to test the
  // refusals.
  std::string NewTask(std::string status, env::TaskMetadata metadata = {},
                      std::string kind = "background_shell") {
    auto task = store_->Create({.kind = std::move(kind),
                                .subject = "Build",
                                .description = "make all",
                                .status = std::move(status),
                                .active_form = "Building",
                                .metadata = std::move(metadata)});
    EXPECT_TRUE(task);
    return task->id;
  }
  // For example, id b1 with extra "block":true gives {"task_id":"b1","block":true}. The id is
  // pasted in without escaping, so ids holding special characters must be quoted another way.
  static std::string Input(const std::string& id, std::string extra = "") {
    return R"({"task_id":")" + id + "\"" + (extra.empty() ? "" : "," + extra) + "}";
  }

  std::string dir_;
  std::shared_ptr<cli::localenv::TaskStore> store_;
};

TEST_F(BackgroundToolsTest, Definitions) {
  // A null launcher is enough here, since describing the tool and reading its classifier input
  // never touch it.
  BackgroundTaskStopTool stop(store_, nullptr);
  BackgroundTaskOutputTool output(store_);
  EXPECT_EQ(stop.Definition().name, "BackgroundTaskStop");
  EXPECT_EQ(output.Definition().name, "BackgroundTaskOutput");
  EXPECT_FALSE(stop.Definition().supports_parallel);
  EXPECT_FALSE(output.Definition().supports_parallel);
  auto stop_schema = *base::json::Parse(stop.Definition().input_schema.text);
  // Stop leaves task_id out of "required", unlike the output tool below; Execute still refuses an
  // empty id.
  EXPECT_FALSE(stop_schema.contains("required"));
  auto out_schema = *base::json::Parse(output.Definition().input_schema.text);
  EXPECT_EQ(out_schema["required"], base::json::Json::array({"task_id"}));
  EXPECT_EQ(out_schema["properties"]["timeout"]["maximum"], 600000);
  EXPECT_EQ(out_schema["properties"]["block"]["default"], false);
  EXPECT_EQ(*stop.AutoClassifierInput(R"({"task_id":" b1 "})"), "b1");
  EXPECT_EQ(*output.AutoClassifierInput(R"({"task_id":" b1 "})"), "b1");
  // Input that is not complete JSON comes back as an error rather than as an empty id.
  EXPECT_FALSE(output.AutoClassifierInput("{"));
}

// Without "block" the call does not wait. The full text is compared, so this also fixes the order
// of the lines and the placeholder for a background task that has written nothing.
TEST_F(BackgroundToolsTest, ARunningTaskAnswersAtOnce) {
  const std::string id = NewTask("in_progress");
  BackgroundTaskOutputTool output(store_);
  auto run = output.Execute(kBgToolCtx, Input(id));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Output(), "Task #" + id +
                               ": Build\nStatus: in_progress\nDescription: make all\nActive form: "
                               "Building\nOutput file: " +
                               store_->OutputPath(id) + "\nOutput: (no output yet)\n");
  // The task is still running, so it must not be marked as notified.
  EXPECT_TRUE(run->metadata.empty());
}

// Fills in nearly every optional line at once to fix their order. The values mix types on purpose
// of coverage: a flag as the text "true", an exit code as 2.0 and a byte limit as text must all be
// read correctly. No "stall_summary" is given, so the default stall sentence is expected.
TEST_F(BackgroundToolsTest, TheWholeReport) {
  const int64_t at = 1'700'000'000'000;
  const std::string id = NewTask(
      "failed", {{"last_activity_summary", "Background shell exited with 2 (non_zero_exit)."},
                 {"last_activity_at", at},
                 {"idle_detected", "true"},
                 {"shell_reason", "non_zero_exit"},
                 {"exit_code", 2.0},
                 {"error", "boom"},
                 {"output_truncated", true},
                 {"output_limit_bytes", "104857600"},
                 {"stall_detected", true},
                 {"stall_tail", "Overwrite? (y/n)"}});
  ASSERT_TRUE(store_->AppendOutput(id, "partial"));
  BackgroundTaskOutputTool output(store_);
  auto run = output.Execute(kBgToolCtx, Input(id));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Output(),
            "Task #" + id +
                ": Build\nStatus: failed\nDescription: make all\nActive form: Building\n"
                "Last activity: Background shell exited with 2 (non_zero_exit).\n"
                "Last activity at: " +
                base::FormatRFC3339(base::FromUnixMilli(at), base::Zone::kLocal) +
                "\n"
                "Diagnosis: Task appears idle; no automatic stop was applied.\n"
                "Reason: non_zero_exit\n"
                "Exit code: 2\n"
                "Error: boom\n"
                "Output truncated: exceeded 104857600 bytes. The output file contains only "
                "retained output; full original output is no longer available.\n"
                "Diagnosis: Task appears stalled waiting for interactive input.\n"
                "Prompt tail:\nOverwrite? (y/n)\n"
                "Recommended action: Stop this task and rerun with piped input or a "
                "non-interactive flag.\n"
                "Output file: " +
                store_->OutputPath(id) + "\nOutput:\npartial\n");
  // "failed" is a terminal status, so the notified id is present even though the record also
  // carries a stall flag.
  EXPECT_EQ(run->metadata, (tool::Metadata{{"backgroundTaskNotifiedTaskID", id}}));
}

TEST_F(BackgroundToolsTest, LargeOutputIsCutWithANote) {
  const std::string id = NewTask("completed", {{"exit_code", 0}});
  // One byte over the preview limit, the smallest output that is cut.
  ASSERT_TRUE(store_->AppendOutput(id, std::string(30001, 'x')));
  auto text = BackgroundTaskOutputTool(store_).Execute(kBgToolCtx, Input(id))->Output();
  // The 30,001 bytes form a single line without a newline, so 30,000 of them are shown and the
  // truncation note counts 1 of 1 lines.
  const std::string want_tail =
      "Exit code: 0\nOutput file: " + store_->OutputPath(id) +
      "\nOutput:\nOutput is large; use Read on the output file for complete output.\n" +
      std::string(30000, 'x') + "\n\n... [1 of 1 lines truncated] ...\n";
  // Stops the test here if the text is too short, before its ending is compared.
  ASSERT_GE(text.size(), want_tail.size());
  EXPECT_TRUE(text.ends_with(want_tail)) << text.substr(0, 200);
  // The note stands; the agent does not cut the output again.
  EXPECT_EQ(BackgroundTaskOutputTool(store_).Execute(kBgToolCtx, Input(id))->metadata,
            (tool::Metadata{{"backgroundTaskNotifiedTaskID", id}, {"truncated", true}}));

  // Without a path, no note; a retained-only file gets the other note.
  env::Task task = *store_->Get(id);
  // Formatting is called directly here because the path can then be left empty, which the store's
  // own path would not allow.
  EXPECT_EQ(FormatTaskOutput(std::string(30001, 'y'), "", task).find("Output is large"),
            std::string::npos);
  // Marks the file itself as incomplete, so the note must offer only the retained output.
  task.metadata["output_truncated"] = true;
  EXPECT_NE(FormatTaskOutput(std::string(30001, 'y'), "p", task)
                .find("Output preview is large; use Read on the output file for the retained "
                      "output.\n"),
            std::string::npos);
  // No limit is recorded in the metadata, so the wording without a byte count is expected; it
  // appears even when the output is empty.
  EXPECT_NE(FormatTaskOutput("", "p", task)
                .find("Output truncated: exceeded the background task "
                      "output artifact limit."),
            std::string::npos);
}

TEST_F(BackgroundToolsTest, BlockingWaits) {
  // Polling every 10 ms instead of the default 100 ms makes state changes show up quickly.
  BackgroundTaskOutputTool output(store_, 10ms);
  // A stalled task ends the wait at once; it is still running, so no metadata.
  const std::string stalled =
      NewTask("in_progress", {{"stall_detected", true},
                              {"stall_summary", "A background Bash task appears stalled."},
                              {"stall_tail", "Continue?\n"}});
  auto start = std::chrono::steady_clock::now();
  auto run = output.Execute(kBgToolCtx, Input(stalled, R"("block":true,"timeout":5000)"));
  ASSERT_TRUE(run);
  // The bound lies well under the 5 second timeout, so passing shows that the stall ended the
  // wait, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(run->Output().find("Diagnosis: A background Bash task appears stalled.\nPrompt "
                               "tail:\nContinue?\nRecommended action:"),
            std::string::npos);
  EXPECT_TRUE(run->metadata.empty());

  // The deadline ends the wait without an error.
  const std::string running = NewTask("in_progress");
  start = std::chrono::steady_clock::now();
  // The fraction is dropped, giving a 150 ms wait; the check below therefore asks for at least 150
  // ms, not 150.9.
  run = output.Execute(kBgToolCtx, Input(running, R"("block":true,"timeout":150.9)"));
  ASSERT_TRUE(run);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_NE(run->Output().find("Status: in_progress"), std::string::npos);

  // A task that ends meanwhile is reported ended.
  std::jthread finisher([&] {
    // The delay gives the blocking call below time to start waiting, so the change normally
    // arrives between two polls.
    std::this_thread::sleep_for(100ms);
    env::Task task = *store_->Get(running);
    task.status = "completed";
    (void)store_->Update(running, task);
  });
  // The 60 second timeout is far longer than the finisher needs, so the completed status is what
  // should end this wait.
  run = output.Execute(kBgToolCtx, Input(running, R"("block":true,"timeout":60000)"));
  ASSERT_TRUE(run);
  EXPECT_NE(run->Output().find("Status: completed"), std::string::npos);
  EXPECT_EQ(run->metadata, (tool::Metadata{{"backgroundTaskNotifiedTaskID", running}}));
  // Joined before going on, so the helper thread no longer uses the store or the captured locals.
  finisher.join();

  // The call's context ends the wait too.
  const std::string waiting = NewTask("in_progress");
  // The caller's context ends after 100 ms although the input asks for 60 seconds; the earlier
  // deadline must win and still give a report, not an error.
  auto [short_ctx, short_cancel] = base::WithTimeout(kBgToolCtx, 100ms);
  start = std::chrono::steady_clock::now();
  run = output.Execute(short_ctx, Input(waiting, R"("block":true,"timeout":60000)"));
  ASSERT_TRUE(run);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  short_cancel();

  // The cases cover each branch: anything below 1 ms takes the default, 1.9 is cut to 1 ms, 900000
  // passes through as 900 seconds, and 1e300 is clamped before any conversion can overflow.
  EXPECT_EQ(BackgroundOutputWait(0), 30s);
  EXPECT_EQ(BackgroundOutputWait(0.4), 30s);
  EXPECT_EQ(BackgroundOutputWait(-7), 30s);
  EXPECT_EQ(BackgroundOutputWait(1.9), 1ms);
  EXPECT_EQ(BackgroundOutputWait(900000), 900s);
  EXPECT_EQ(BackgroundOutputWait(1e300), std::chrono::nanoseconds::max());
}

TEST_F(BackgroundToolsTest, RefusalsAndCleanedTasks) {
  BackgroundTaskOutputTool output(store_);
  BackgroundTaskStopTool stop(store_, nullptr);
  // Turns a result into its error text, or "ok" on success, so an unexpected success shows up as a
  // readable mismatch.
  auto err = [](base::Result<ToolResult> r) { return r ? std::string("ok") : r.error().What(); };
  // Leaving the id out gives the same message as the empty id on the next line.
  EXPECT_EQ(err(output.Execute(kBgToolCtx, "{}")), "task_id is required");
  EXPECT_EQ(err(stop.Execute(kBgToolCtx, R"({"task_id":""})")), "task_id is required");
  // A text value where a boolean is expected fails in decoding, before the id is looked up.
  EXPECT_TRUE(err(output.Execute(kBgToolCtx, R"({"task_id":"b","block":"yes"})"))
                  .starts_with("invalid input: "));
  // The words appear twice because the tool puts its own prefix before the store's error, which
  // reads the same.
  EXPECT_EQ(err(output.Execute(kBgToolCtx, Input("bnone"))), "task not found: task not found");
  EXPECT_EQ(err(stop.Execute(kBgToolCtx, Input("bnone"))), "task not found: task not found");
  // Ids that would name files outside the task folder never reach the disk.
  for (const std::string& id :
       std::vector<std::string>{"../../etc/passwd", std::string("b\0x", 3), "b/../c"}) {
    std::string input = R"({"task_id":)";
    // Quoting through the JSON writer lets the id with an embedded zero byte form valid input; its
    // explicit length of 3 above keeps the bytes after the zero.
    base::json::AppendQuoted(input, id);
    input += "}";
    EXPECT_TRUE(err(output.Execute(kBgToolCtx, input)).starts_with("task not found: ")) << input;
    EXPECT_TRUE(err(stop.Execute(kBgToolCtx, input)).starts_with("task not found: ")) << input;
  }

  // The record exists and can be found, so the refusal comes from its kind and not from the
  // lookup.
  const std::string plan = NewTask("pending", {}, "planning");
  EXPECT_EQ(err(output.Execute(kBgToolCtx, Input(plan))),
            "task " + plan +
                " is not a background task; BackgroundTaskOutput only reads background Bash or "
                "Agent task output");
  EXPECT_EQ(err(stop.Execute(kBgToolCtx, Input(plan))),
            "task " + plan +
                " is not a background task; BackgroundTaskStop only stops background Bash or "
                "Agent tasks");

  // Removed by retention: an answer, not an error.
  const std::string old = NewTask("completed", {{"notified", true}});
  ASSERT_TRUE(store_->CleanupBackgroundTasks(0));
  // The record is gone by now, so this goes through the failed lookup and the store's check for
  // cleaned output.
  auto cleaned = output.Execute(kBgToolCtx, Input(old));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->Output(),
            "Background task " + old +
                " output has expired and was cleaned by the local retention policy. The original "
                "output file is no longer available. Re-run the task if you need the output "
                "again.");
}

TEST_F(BackgroundToolsTest, StopAsksTheLauncher) {
  // Besides "completed" and "failed", "timed_out" must count as ended; the answer repeats the
  // status word as stored.
  const std::string ended = NewTask("timed_out");
  const std::string running = NewTask("in_progress");
  BackgroundTaskStopTool no_launcher(store_, nullptr);
  auto already = no_launcher.Execute(kBgToolCtx, Input(ended));
  ASSERT_TRUE(already);
  EXPECT_EQ(already->Output(), "Background task " + ended + " is already timed_out");
  EXPECT_EQ(already->metadata, (tool::Metadata{{"backgroundTaskNotifiedTaskID", ended}}));
  // The running task gets past the status check, so only here does the missing launcher become an
  // error.
  EXPECT_EQ(no_launcher.Execute(kBgToolCtx, Input(running)).error().What(),
            "BackgroundTaskStop requires a BackgroundLauncher (configure aio.BackgroundLauncher "
            "on the host)");

  // A real run, stopped through the tool: the launcher stamps it once the group is gone.
  auto launcher = std::make_shared<cli::localenv::BackgroundLauncher>(
      std::make_shared<cli::localenv::Shell>(), store_);
  const std::string live = NewTask("in_progress");
  // The shell prints its own process id, which the test uses as the group id, then sleeps long
  // enough to still be running when the stop arrives.
  ASSERT_TRUE(launcher->Launch(kBgToolCtx, {.task_id = live,
                                            .kind = "background_shell",
                                            .shell = env::BackgroundShellSpec{
                                                .command = "echo $$; sleep 30", .timeout = 60s}}));
  pid_t group = 0;
  // Tries up to 1000 times, 10 ms apart, so about 10 seconds at least. Waiting for the newline
  // avoids parsing a number that is only partly written.
  for (int i = 0; i < 1000 && group == 0; ++i) {
    auto out = store_->ReadOutput(live);
    if (out && out->find('\n') != std::string::npos) group = std::atoi(out->c_str());
    std::this_thread::sleep_for(10ms);
  }
  // Stops the test if no id was read, so the group check at the end never runs with 0.
  ASSERT_GT(group, 0);
  BackgroundTaskStopTool stop(store_, launcher);
  auto sent = stop.Execute(kBgToolCtx, Input(live));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Output(), "Stop signal sent to background task " + live);
  EXPECT_EQ(sent->metadata, (tool::Metadata{{"backgroundTaskNotifiedTaskID", live}}));
  // Stop returns once the signal is sent, so a blocking read is used to wait until the record
  // reaches its final state.
  auto report = BackgroundTaskOutputTool(store_).Execute(
      kBgToolCtx, Input(live, R"("block":true,"timeout":10000)"));
  ASSERT_TRUE(report);
  EXPECT_NE(report->Output().find("Status: stopped\n"), std::string::npos) << report->Output();
  EXPECT_NE(report->Output().find("Exit code: 130\n"), std::string::npos);
  // Checks the processes themselves, since a "stopped" record alone would not prove that the shell
  // and its sleep are gone.
  EXPECT_TRUE(cli::localenv::testing::WaitGroupGone(group, std::chrono::seconds(5)));

  // A record with no live run (left by an earlier process) is stamped directly.
  auto orphan = stop.Execute(kBgToolCtx, Input(running));
  ASSERT_TRUE(orphan);
  // Read straight after the call with no wait, so the status must already be stored when Execute
  // returns.
  EXPECT_EQ(store_->Get(running)->status, "stopped");
}

}  // namespace
}  // namespace zedod::tool::coretool
