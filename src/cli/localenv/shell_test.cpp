/*
 * Runs real commands through Shell and ExecuteCommandStreaming and compares their texts, exit
 * code, reason and process_done. Plain bash lines go through RunBash; tests that need more input,
 * another program or a handler call the functions directly. Commands that are stopped or leave a
 * child behind mostly print `$$` first, so that GroupOf can name their process group. Such a test
 * then waits for process_done where there is one, and after that for the group to empty. The rest
 * checks the choice of stop strategy and the process and accumulator helpers without a shell.
 */
#include "cli/localenv/shell.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cli/localenv/end_truncating_accumulator.h"
#include "cli/localenv/process.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using testing::kCtx;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A failed start is recorded as a test failure and becomes a default result, so the caller's later
// checks still run. The 20 seconds only bound a command that hangs.
env::ShellResult RunBash(std::string_view command, std::chrono::nanoseconds timeout = seconds(20)) {
  Shell shell;
  auto result = shell.Execute(kCtx, command, timeout);
  EXPECT_TRUE(result) << result.error().What();
  return result.value_or(env::ShellResult{});
}

// Waits for the done signal to close; whether it did within `limit`.
bool WaitDone(const std::shared_ptr<env::DoneSignal>& done, std::chrono::nanoseconds limit) {
  // The wait ends with the signal or with the limit, so the answer comes from Closed() afterwards.
  auto [ctx, cancel] = base::WithTimeout(kCtx, limit);
  done->Receive(ctx);
  const bool closed = done->Closed();
  cancel();
  return closed;
}

// The process group id a command printed first with `echo $$`.
pid_t GroupOf(const env::ShellResult& result) {
  // The shell leads its own group, so its pid is the group id. atoi stops at the first line feed,
  // and output without a number gives 0.
  return static_cast<pid_t>(std::atoi(result.stdout_text.c_str()));
}

TEST(ShellTest, HowCommandsEnd) {
  struct Case {
    const char* command;
    std::string out, err;
    int code;
    std::string_view reason;
  };
  // In the third row the shell dies by a signal, so there is no exit status: Reap() reports -1,
  // which then counts as a non-zero exit.
  const Case cases[] = {
      {"echo hi; echo err >&2", "hi\n", "err\n", 0, env::kShellCompleted},
      {"exit 3", "", "", 3, env::kShellNonZeroExit},
      {"kill -9 $$", "", "", -1, env::kShellNonZeroExit},
      {"cat; echo done", "done\n", "", 0, env::kShellCompleted},  // standard input is empty
  };
  for (const auto& c : cases) {
    env::ShellResult r = RunBash(c.command);
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
    EXPECT_EQ(r.exit_code, c.code) << c.command;
    EXPECT_EQ(r.reason, c.reason) << c.command;
    // Only a stopped command carries process_done; these were reaped before the call returned.
    EXPECT_EQ(r.process_done, nullptr) << c.command;
  }
}

TEST(ShellTest, GitEditorIsAlwaysTrue) {
  // The empty program means bash -c with the command text. KEEP shows that the caller's
  // environment gets through, and the count of 1 that the vim entry was replaced, not joined by a
  // second one.
  auto r = ExecuteCommandStreaming(
      kCtx, seconds(10), nullptr, "", {},
      std::vector<std::string>{"GIT_EDITOR=vim", "PATH=/usr/bin:/bin", "KEEP=1"},
      "echo $GIT_EDITOR $KEEP; env | grep -c GIT_EDITOR");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "true 1\n1\n");
}

TEST(ShellTest, StandardInputFromMemory) {
  const std::string big(3 * 1024 * 1024, 'x');  // far beyond a pipe's buffer
  struct Case {
    const char* command;
    std::optional<std::string> in;
    std::string out;
  };
  // An empty string is not the same as nullopt: it opens a pipe that is closed right after the
  // start, while nullopt gives the null device. The row with the NUL byte needs its explicit
  // length of 3, or the string would end after "a".
  const Case cases[] = {
      {"cat", std::string("{\"a\":1}"), "{\"a\":1}"},
      {"wc -c", big, std::to_string(big.size()) + "\n"},
      {"wc -c", std::string(), "0\n"},
      {"wc -c", std::string("a\0b", 3), "3\n"},
      {"exec 0<&-; echo closed", big, "closed\n"},  // never reads: no SIGPIPE
      {"head -c 5; echo", big, "xxxxx\n"},          // stops reading midway
      {"pwd", std::nullopt, ""},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    CommandInput input{.stdin_text = c.in};
    auto r =
        ExecuteCommandStreaming(kCtx, seconds(20), nullptr, "", {}, std::nullopt, c.command, input);
    ASSERT_TRUE(r) << c.command;
    // An empty `out` marks the pwd row, whose answer is the test's own working folder.
    EXPECT_EQ(r->stdout_text, c.out.empty() ? std::string(cwd) + "\n" : c.out) << c.command;
    EXPECT_EQ(r->exit_code, 0) << c.command;
  }
  auto in_tmp = ExecuteCommandStreaming(kCtx, seconds(20), nullptr, "", {}, std::nullopt, "pwd",
                                        CommandInput{.dir = "/tmp"});
  ASSERT_TRUE(in_tmp);
  EXPECT_EQ(in_tmp->stdout_text, "/tmp\n");
}

TEST(ShellTest, MissingProgramIsASpawnFailure) {
  // The program is started directly. Through bash the same name would give an ordinary result with
  // exit code 127, not an error.
  auto r = ExecuteCommandStreaming(kCtx, seconds(10), nullptr, "zedod-no-such-program", {"x"},
                                   std::nullopt, "");
  ASSERT_FALSE(r);
  const env::ShellError* shell_error = base::As<env::ShellError>(r.error());
  ASSERT_NE(shell_error, nullptr);
  EXPECT_EQ(shell_error->reason, env::kShellSpawnFailed);
  EXPECT_EQ(r.error().What(),
            R"(exec: "zedod-no-such-program": executable file not found in $PATH)");
}

TEST(ShellTest, KeepsThe32MiBBeginningOfHugeOutput) {
  // 41943040 bytes are 40 MiB, 8 MiB over the cap, hence the 8192KB in the trailer.
  std::atomic<size_t> streamed{0};
  Shell shell;
  auto r = shell.ExecuteStreaming(kCtx, "head -c 41943040 /dev/zero | tr '\\0' a", seconds(60),
                                  [&](std::string_view chunk) { streamed += chunk.size(); });
  ASSERT_TRUE(r);
  const std::string trailer = "\n\n... [output truncated - 8192KB removed]";
  ASSERT_EQ(r->stdout_text.size(), kShellOutputCap + trailer.size());
  EXPECT_EQ(r->stdout_text.substr(kShellOutputCap), trailer);
  // The first byte that is not "a" is the trailer's line feed, so everything before it is command
  // output.
  EXPECT_EQ(r->stdout_text.find_first_not_of('a'), kShellOutputCap);
  // The cap limits only what is held; the handler gets each chunk in full.
  EXPECT_EQ(streamed.load(), 41943040u);
  EXPECT_EQ(r->reason, env::kShellCompleted);
}

// Bounded to its first bytes, each stream holds only those, and its figures
// tell the text it stands for (the cap's trailer included); a stream
// within the bound is whole and has no figures. Every byte still streams.
TEST(ShellTest, HoldsOnlyTheBoundedBeginningAndTalliesTheRest) {
  std::atomic<size_t> streamed{0};
  auto r = ExecuteCommandStreaming(
      kCtx, seconds(60), [&](std::string_view chunk) { streamed += chunk.size(); }, "", {},
      std::nullopt, "seq 1 100000; seq 1 5 >&2; head -c 41943040 /dev/zero",
      {.stdin_text = std::nullopt, .dir = {}, .keep_bytes = 10});
  ASSERT_TRUE(r);
  // Five digits and five line feeds are exactly the 10 bytes of keep_bytes.
  EXPECT_EQ(r->stdout_text, "1\n2\n3\n4\n5\n");
  ASSERT_TRUE(r->stdout_whole);
  // seq 1 100000 prints 588895 bytes. With the zeros that makes 42531935, which is 8977503 over
  // the cap; adding 1023 before the division rounds this up to 8768KB.
  const std::string trailer = "\n\n... [output truncated - " +
                              std::to_string((588895 + 41943040 - kShellOutputCap + 1023) / 1024) +
                              "KB removed]";
  EXPECT_EQ(r->stdout_whole->size, kShellOutputCap + trailer.size());
  // The zeros hold no line feeds; the extra two open the trailer.
  EXPECT_EQ(r->stdout_whole->line_feeds, 100000u + 2);
  EXPECT_EQ(r->stdout_whole->last, ']');
  EXPECT_FALSE(r->stdout_whole->blank);
  EXPECT_EQ(r->stderr_text, "1\n2\n3\n4\n5\n");
  // Standard error is exactly as long as the bound, so nothing was cut.
  EXPECT_FALSE(r->stderr_whole);
  EXPECT_EQ(streamed.load(), 588895u + 10 + 41943040);

  // A cap of 100 with 3 bytes held. The "x" written later lies beyond those 3 and still ends
  // `blank`, so the figures follow the whole text.
  EndTruncatingAccumulator spaces(100, 3);
  spaces.WriteString("  \t\n ");
  EXPECT_EQ(spaces.String(), "  \t");
  ASSERT_TRUE(spaces.Figures());
  EXPECT_TRUE(spaces.Figures()->blank);
  EXPECT_EQ(spaces.Figures()->last, ' ');
  spaces.WriteString("x");
  EXPECT_FALSE(spaces.Figures()->blank);
}

TEST(ShellTest, TimeOutKillsTheWholeGroupAtOnce) {
  const auto start = Clock::now();
  // A grandchild in the background and a shell that ignores SIGTERM.
  env::ShellResult r = RunBash("echo $$; sleep 30 & trap '' TERM; sleep 30", milliseconds(300));
  // The call returns without waiting for the group to die, so this holds even if the kill takes
  // longer.
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(r.reason, env::kShellTimedOut);
  EXPECT_EQ(r.exit_code, 124);
  const pid_t group = GroupOf(r);
  ASSERT_GT(group, 0);
  ASSERT_NE(r.process_done, nullptr);
  EXPECT_TRUE(WaitDone(r.process_done, seconds(10)));
  // process_done speaks only for the shell itself; the background sleep has to be looked for
  // separately.
  EXPECT_TRUE(testing::WaitGroupGone(group));
}

TEST(ShellTest, BuildsAreStoppedPolitelyThenKilled) {
  // The command text names a package install; the program notes each SIGTERM
  // and carries on.
  testing::TempDir dir;
  const std::string marker = dir / "term";
  // The last argument only picks the graceful strategy; what runs is the loop in the arguments.
  auto r = ExecuteCommandStreaming(
      kCtx, milliseconds(300), nullptr, "bash",
      {"-c", "echo $$; trap 'echo term >> " + marker + "' TERM; while true; do sleep 0.1; done"},
      std::nullopt, "CI=1 npm install");
  ASSERT_TRUE(r);
  const auto returned = Clock::now();
  EXPECT_EQ(r->reason, env::kShellTimedOut);
  const pid_t group = GroupOf(*r);
  ASSERT_GT(group, 0);
  EXPECT_TRUE(WaitDone(r->process_done, seconds(10)));
  // The one-second grace may begin shortly before `returned` is taken, so 900 ms leaves room. An
  // immediate SIGKILL would finish far sooner.
  EXPECT_GE(Clock::now() - returned, milliseconds(900));  // the grace period
  EXPECT_THAT(testing::Slurp(marker), ::testing::StartsWith("term\n"));
  EXPECT_TRUE(testing::WaitGroupGone(group));
}

TEST(ShellTest, CancellationStopsTheCommand) {
  auto [ctx, cancel] = base::WithCancel(kCtx);
  // The thread holds its own copy of `cancel` and is joined before the context goes away.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  Shell shell;
  auto r = shell.Execute(ctx, "echo $$; sleep 30", seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, env::kShellUserCancelled);
  EXPECT_EQ(r->exit_code, 130);
  // Output printed before the cancellation is still returned.
  EXPECT_EQ(r->stdout_text, std::to_string(GroupOf(*r)) + "\n");
  EXPECT_TRUE(WaitDone(r->process_done, seconds(10)));
  EXPECT_TRUE(testing::WaitGroupGone(GroupOf(*r)));
}

TEST(ShellTest, ZeroTimeOutStopsAtOnce) {
  const auto start = Clock::now();
  // Zero is a deadline already passed, not "no limit": the command is still started, then stopped
  // on the first look at the context.
  env::ShellResult r = RunBash("sleep 30", std::chrono::nanoseconds(0));
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(r.reason, env::kShellTimedOut);
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_TRUE(WaitDone(r.process_done, seconds(10)));
}

TEST(ShellTest, BackgroundChildHoldingThePipesDoesNotHoldTheResult) {
  const auto start = Clock::now();
  // The background sleep inherits both pipes, so standard output never ends and Drain() gives up
  // after its first 200 ms.
  env::ShellResult r = RunBash("echo $$; sleep 30 & echo done");
  // At most two drain waits after the shell's exit, far below the sleep.
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_EQ(r.reason, env::kShellCompleted);
  EXPECT_THAT(r.stdout_text, ::testing::EndsWith("\ndone\n"));
  EXPECT_EQ(r.process_done, nullptr);
  const pid_t group = GroupOf(r);
  // With a group of 0 the kill below would hit the test's own process group.
  ASSERT_GT(group, 0);
  EXPECT_FALSE(testing::LiveGroupMembers(group).empty());  // the command ended by itself
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(testing::WaitGroupGone(group));
}

TEST(ShellTest, StopStrategy) {
  struct Case {
    const char* command;
    StopStrategy want;
  };
  // Words are compared whole and with case, so "npm installer" and "Cargo build" match no row. The
  // lone "yarn" row takes no further words, which is why "yarn add x" is killed.
  const Case cases[] = {
      {"npm install", StopStrategy::kGraceful},
      {"  npm install --save x", StopStrategy::kGraceful},
      {"FOO=1 BAR=2 npm install", StopStrategy::kGraceful},
      {"yarn", StopStrategy::kGraceful},
      {"yarn add x", StopStrategy::kKill},
      {"npm installer", StopStrategy::kKill},
      {"sudo npm install", StopStrategy::kKill},
      {"./node_modules/.bin/webpack", StopStrategy::kKill},
      {"webpack --mode production", StopStrategy::kGraceful},
      {"go mod download", StopStrategy::kGraceful},
      {"go mod tidy", StopStrategy::kKill},
      {"npm run build", StopStrategy::kGraceful},
      {"npm run test", StopStrategy::kKill},
      {"CI= npm install", StopStrategy::kKill},  // "CI=" is not an assignment here
      {"Cargo build", StopStrategy::kKill},
      {"", StopStrategy::kKill},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellStrategyForCommand(c.command), c.want) << c.command;
}

TEST(ShellTest, LooksLikeEnvAssignment) {
  // Only the two ends and the presence of "=" count, so "a=b=c" passes.
  for (const char* yes : {"A=1", "a=b=c", "PATH=/x"}) EXPECT_TRUE(LooksLikeEnvAssignment(yes));
  for (const char* no : {"", "=1", "A=", "=", "npm"}) EXPECT_FALSE(LooksLikeEnvAssignment(no));
}

TEST(ProcessTest, IsProcessAlive) {
  // To kill(), 0 and negative numbers mean process groups, so they must not count as a live
  // process.
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-5));
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  auto child = Spawn({.program = "true"});
  ASSERT_TRUE(child);
  // Until it is reaped, an exited child keeps its pid as a zombie.
  ASSERT_TRUE(Reap(child->pid));
  EXPECT_FALSE(IsProcessAlive(child->pid));
  EXPECT_TRUE(IsProcessAlive(1));  // another user's process answers "not permitted"
}

}  // namespace
}  // namespace zedod::cli::localenv

namespace zedod::cli::localenv {
namespace {

// Output read in large gathers still reaches the result and the handler
// whole and in order, on both streams, with pauses and a slow tail.
TEST(ShellTest, StreamedOutputArrivesWholeAndInOrder) {
  std::string streamed;
  Shell shell;
  auto r =
      shell.ExecuteStreaming(kCtx, "seq 1 200000; seq 1 3000 >&2; sleep 0.05; seq 5 9; printf tail",
                             seconds(60), [&](std::string_view chunk) { streamed.append(chunk); });
  ASSERT_TRUE(r) << r.error().What();
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  for (int i = 5; i <= 9; ++i) expected += std::to_string(i) + "\n";
  expected += "tail";
  std::string expected_err;
  for (int i = 1; i <= 3000; ++i) expected_err += std::to_string(i) + "\n";
  EXPECT_EQ(r->stdout_text, expected);
  EXPECT_EQ(r->stderr_text, expected_err);
  // How the two streams interleave is not fixed, so only the handler's total size is compared;
  // order is checked on the result's texts.
  EXPECT_EQ(streamed.size(), expected.size() + expected_err.size());
  EXPECT_EQ(r->reason, env::kShellCompleted);
}

TEST(ProcessTest, ReadAvailableDrainsThePipeAndReportsItsEnd) {
  int fds[2];
  // Without O_NONBLOCK, reading the empty pipe below would hang the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  // The kernel may round or refuse the requested size, so the real one is asked for; that much
  // fits into the empty pipe in one write.
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  const std::string data(static_cast<size_t>(size), 'x');
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::string out;
  EXPECT_TRUE(ReadAvailable(fds[0], 10, out));  // the limit holds
  EXPECT_EQ(out.size(), 10u);
  EXPECT_TRUE(ReadAvailable(fds[0], kOutputGatherLimit, out));
  // ReadAvailable appends: the 10 bytes from the first call are still at the front.
  EXPECT_EQ(out, data);
  EXPECT_TRUE(ReadAvailable(fds[0], kOutputGatherLimit, out));  // empty, still open
  ASSERT_EQ(::write(fds[1], "end", 3), 3);
  ::close(fds[1]);
  bool open = true;  // a short read may leave the end for the next call
  for (int i = 0; i < 2 && open; ++i) open = ReadAvailable(fds[0], kOutputGatherLimit, out);
  EXPECT_FALSE(open);
  // The last bytes arrive even though the writer has already closed.
  EXPECT_EQ(out, data + "end");
  ::close(fds[0]);
}

}  // namespace
}  // namespace zedod::cli::localenv
