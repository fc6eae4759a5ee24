// RunGroup over real bash: parallel runs, shared runs of identical handlers,
// cancellation, failures and the trust seam.
#include "hook/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/localenv/shell.h"

namespace zedod::hook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs command handlers with the local shell and reads what they print as
// the answer; other handler types only count their runs.
class ShellExecutor final : public Executor {
 public:
  // Errors reach RunGroup from here in several ways: the command "throw" raises an exception for
  // SafeExecute to catch, while a shell failure, a cancelled run or unparsable output comes back
  // as an error value.
  base::Result<Output> Execute(const base::Context& ctx, const Handler& h, const Input&) override {
    if (h.command == "throw") throw std::runtime_error("boom");
    if (!h.type.empty() && h.type != "command") {
      ++other_runs;
      return Output{};
    }
    auto r = cli::localenv::Shell().Execute(ctx, h.command, 10s);
    if (!r) return base::Fail(r.error());
    // A cancelled run comes back from the shell as a result with a reason, not as an error, so it
    // is turned into the context's own error here.
    if (r->reason == env::kShellUserCancelled) return base::Fail(*ctx.Err());
    // Silence counts as success with an empty output and the exit code is not looked at, so "exit
    // 3" yields no error.
    if (r->stdout_text.empty()) return Output{};
    return ParseOutput(r->stdout_text);
  }
  // Atomic because RunGroup calls Execute from several threads at once.
  std::atomic<int> other_runs = 0;
};

// Trusts exactly one folder, compared as a whole string, so a subfolder of it is refused. The
// count of questions shows whether RunGroup remembers an answer per folder.
class CountingGate final : public TrustGate {
 public:
  explicit CountingGate(std::string trusted) : trusted_(std::move(trusted)) {}
  bool Trusted(std::string_view folder) override {
    ++asked;
    return folder == trusted_;
  }
  std::atomic<int> asked = 0;

 private:
  std::string trusted_;
};

// Gives each test a directory of its own for the log its shell commands append to; the log's
// content shows which commands ran, and how often.
class RunGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // logs.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("hook-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(std::string_view name) const { return (dir_ / name).string(); }
  // A file that was never written reads as an empty string, so a missing log shows up as a failed
  // comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  ShellExecutor exec_;
  TrustAll trust_all_;
};

TEST_F(RunGroupTest, HandlersRunAtOnce) {
  // Each handler notes its start, sleeps half a second and notes its end:
  // run at once, both starts come before either end.
  const std::string log = File("log");
  // The log lines go to the file and only the JSON goes to stdout, because stdout is what the
  // executor parses as the answer.
  auto handler = [&](std::string name) {
    return "echo start >> '" + log + "'; sleep 0.5; echo end >> '" + log +
           "'; echo '{\"systemMessage\":\"" + name + "\"}'";
  };
  const std::vector<Handler> handlers = {{.command = handler("one")},
                                         {.type = "command", .command = handler("two")}};
  const auto start = Clock::now();
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, trust_all_);
  const auto took = Clock::now() - start;
  // Run one after the other, the handlers would have logged start, end, start, end.
  EXPECT_EQ(Read(log), "start\nstart\nend\nend\n");
  // Well within a second on an idle machine; the order above is the proof
  // that does not depend on the machine's load.
  EXPECT_LT(took, 2s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output.system_message, "one");
  EXPECT_EQ(results[1].output.system_message, "two");
  EXPECT_EQ(results[1].handler, handlers[1]);
}

// Handlers 0 and 2 share a key although their sources differ, so 0 leads and 2 follows. The http
// handler carries the same text as its URL, but its key starts with "http:" and so stays apart.
// Prompt handlers have an empty key and both run, even though they are equal.
TEST_F(RunGroupTest, IdenticalCommandsRunOnce) {
  const std::string cmd = "echo x >> '" + File("log") + R"('; echo '{"reason":"r"}')";
  const std::vector<Handler> handlers = {
      {.type = "command", .command = cmd, .source = "user"},
      {.command = "true"},
      {.command = cmd, .source = "plugin"},
      {.type = "http", .url = cmd},
      {.type = "prompt", .prompt = "p"},
      {.type = "prompt", .prompt = "p"},
  };
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, trust_all_);
  ASSERT_EQ(results.size(), handlers.size());
  EXPECT_EQ(Read(File("log")), "x\n");
  EXPECT_EQ(results[0].output.reason, "r");
  EXPECT_EQ(results[2].output, results[0].output);
  // A follower takes over only the leader's output and error; the handler in its result is still
  // its own.
  EXPECT_EQ(results[2].handler.source, "plugin");
  EXPECT_EQ(exec_.other_runs.load(), 3);  // the http handler and both prompts
  for (const auto& r : results) EXPECT_FALSE(r.err.has_value());
}

// Handler 1 follows handler 0, which would sleep five seconds. RunGroup joins its tasks before
// returning, so finishing in under three seconds needs both the follower's wait and the leader's
// shell run to end on the cancellation.
TEST_F(RunGroupTest, CancellationEndsFollowers) {
  const std::vector<Handler> handlers = {{.command = "sleep 5"}, {.command = "sleep 5"}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = Clock::now();
  auto results = RunGroup(ctx, &exec_, handlers, Input{}, trust_all_);
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[1].err.has_value());
  EXPECT_TRUE(base::Is(*results[1].err, base::kCanceled));
  ASSERT_TRUE(results[0].err.has_value());
}

// The leader's task is started even though the context has already ended, so two outcomes are
// possible and the test accepts both.
TEST_F(RunGroupTest, AlreadyCancelledFollowerDoesNotWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const std::vector<Handler> handlers = {{.command = "true"}, {.command = "true"}};
  auto results = RunGroup(ctx, &exec_, handlers, Input{}, trust_all_);
  ASSERT_EQ(results.size(), 2u);
  // The follower either saw the leader finish or the cancellation.
  if (results[1].err) {
    // An error here is either the context's or a copy of the leader's; in the second case the
    // leader's slot holds one too.
    EXPECT_TRUE(base::Is(*results[1].err, base::kCanceled) || results[0].err.has_value());
  }
}

// An exception leaving a thread's function would end the whole process, so this passes only
// because SafeExecute catches it inside the task.
TEST_F(RunGroupTest, PanicStaysWithItsHandler) {
  const std::vector<Handler> handlers = {{.command = "throw"},
                                         {.command = R"(echo '{"decision":"block"}')"}};
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, trust_all_);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].err.has_value());
  EXPECT_EQ(results[0].err->What(), "hook panic: boom");
  EXPECT_EQ(results[0].output, Output{});
  EXPECT_FALSE(results[1].err.has_value());
  EXPECT_EQ(results[1].output.decision, "block");
}

// "echo not-json" fails in ParseOutput, while "exit 3" prints nothing and counts as an empty
// success.
TEST_F(RunGroupTest, ExecutorErrorsStayInTheirSlot) {
  const std::vector<Handler> handlers = {{.command = "echo not-json"}, {.command = "exit 3"}};
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, trust_all_);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].err.has_value());
  EXPECT_FALSE(results[1].err.has_value());
}

// Handlers 0 and 2 have the same command, but 0 is refused before its key is recorded. Were it to
// lead, the user's handler 2 would wait for a run that never starts.
TEST_F(RunGroupTest, UntrustedProjectHandlersDoNotRunOrLead) {
  const std::string cmd = "echo x >> '" + File("log") + "'";
  const Origin project{.kind = OriginKind::kProject, .folder = "/cloned/repo"};
  const Origin local{.kind = OriginKind::kLocal, .folder = "/cloned/repo"};
  const Origin skill{
      .kind = OriginKind::kSkill, .folder = "/cloned/repo/.zedod/skills/s", .in_project = true};
  const std::vector<Handler> handlers = {
      {.command = cmd, .origin = project},
      {.command = "echo y >> '" + File("log") + "'", .origin = local},
      {.command = cmd, .origin = {.kind = OriginKind::kUser, .folder = "/home/u/.zedod"}},
      {.command = "echo s >> '" + File("log") + "'", .origin = skill},
      {.command = "echo t >> '" + File("log") + "'",
       .origin = {.kind = OriginKind::kProject, .folder = "/trusted"}},
  };
  CountingGate gate("/trusted");
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, gate);
  ASSERT_EQ(results.size(), handlers.size());
  // The folders asked about are /cloned/repo, shared by handlers 0 and 1, the skill's folder and
  // /trusted; the user's handler needs no trust and causes no question.
  EXPECT_EQ(gate.asked.load(), 3);  // once per folder
  for (int i : {0, 1, 3}) {
    ASSERT_TRUE(results[i].err.has_value()) << i;
    EXPECT_TRUE(base::Is(*results[i].err, kErrUntrustedFolder));
  }
  EXPECT_EQ(results[0].err->What(), "hook from /cloned/repo not run: the folder is not trusted");
  EXPECT_FALSE(results[2].err.has_value());
  EXPECT_FALSE(results[4].err.has_value());
  std::string log = Read(File("log"));
  // The two commands run at once and may log in either order; sorting the characters of "x\nt\n"
  // or "t\nx\n" gives the same string.
  std::ranges::sort(log);
  EXPECT_EQ(log, "\n\ntx");  // the user's handler and the trusted folder's, once each
}

// Either reason alone gives an empty list: no handlers, or no executor even though there is a
// handler.
TEST_F(RunGroupTest, NothingToRun) {
  EXPECT_TRUE(RunGroup(base::Context::Background(), &exec_, {}, Input{}, trust_all_).empty());
  EXPECT_TRUE(
      RunGroup(base::Context::Background(), nullptr, {{.command = "true"}}, Input{}, trust_all_)
          .empty());
}

// Only three distinct commands exist, so handlers 0, 1 and 2 lead and the other 21 follow; handler
// 7, for example, takes its output from handler 1.
TEST_F(RunGroupTest, ManyHandlersManyFollowers) {
  std::vector<Handler> handlers;
  for (int i = 0; i < 24; ++i) {
    handlers.push_back({.command = "echo '{\"reason\":\"" + std::to_string(i % 3) + "\"}'"});
  }
  auto results = RunGroup(base::Context::Background(), &exec_, handlers, Input{}, trust_all_);
  ASSERT_EQ(results.size(), handlers.size());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(results[i].output.reason, std::to_string(i % 3)) << i;
}

}  // namespace
}  // namespace zedod::hook
