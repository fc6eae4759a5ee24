#include "cli/notify/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "cli/localenv/process.h"
#include "testkit/proc.h"
#include "testkit/paths/paths.h"

namespace zedod::cli::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so Recorded() can be polled before the
// service has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` every 20 ms for up to `limit`; whether it came true.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that came true during the last sleep still
  // counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "notify-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    int fds[2];
    // Non-blocking, so that Bells() on an empty pipe returns at once instead of hanging;
    // close-on-exec, so that the programs started do not inherit the pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    bell_read_ = fds[0];
    bell_write_ = fds[1];
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
  }

  void TearDown() override {
    // The service goes first, because its record lies in the folder removed below.
    StopService();
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::close(bell_read_);
    ::close(bell_write_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A private session bus (dbus-run-session) with the recording notification
  // service on it; this process and the programs it starts use that bus.
  void StartService(bool refuse = false) {
    localenv::SpawnOptions options{
        .program = "dbus-run-session",
        .args = {"--", "/usr/bin/python3",
                 zedod::testkit::SourceDir() + "/tests/notify/recording_notifications.py",
                 Record(), tmp_ + "/ready"},
    };
    if (refuse) options.args.push_back("refuse");
    auto child = localenv::Spawn(options);
    ASSERT_TRUE(child) << child.error().What();
    service_pid_ = child->pid;
    // The ready file is both the signal and the message: its contents become the bus address that
    // the child programs inherit.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(tmp_ + "/ready"); }))
        << "the notification service did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ReadFile(tmp_ + "/ready").c_str(), 1);
  }

  void StopService() {
    // Nothing to stop in tests that never started the service. The pid is set back to -1 at the
    // end, so a second call does nothing either.
    if (service_pid_ <= 0) return;
    ASSERT_TRUE(localenv::SignalProcessGroup(service_pid_, SIGTERM));
    // The pid serves as the process group's id too, so the signals reach the service inside
    // dbus-run-session as well. After ten seconds of asking, the group is killed.
    if (!WaitFor([&] { return testkit::LiveGroupMembers(service_pid_).empty(); }, 10s)) {
      ASSERT_TRUE(localenv::SignalProcessGroup(service_pid_, SIGKILL));
    }
    localenv::Reap(service_pid_);
    service_pid_ = -1;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::string Record() const { return tmp_ + "/record.jsonl"; }

  // A multiset, because each notification runs on its own thread and may arrive in any order,
  // while a duplicate must still show up as a difference.
  std::multiset<std::pair<std::string, std::string>> Recorded() const {
    std::multiset<std::pair<std::string, std::string>> out;
    std::istringstream lines(ReadFile(Record()));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      out.emplace(j.at("summary").get<std::string>(), j.at("body").get<std::string>());
    }
    return out;
  }

  // Reading empties the pipe: each call answers only the bells since the last one, up to 64.
  std::string Bells() const {
    std::string out(64, '\0');
    const ssize_t n = ::read(bell_read_, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // A stand-in notify-send, first on the search path, that writes its pid and
  // then waits on a child of its own for ten minutes.
  std::string InstallHangingStandIn() {
    const std::string bin = tmp_ + "/bin";
    fs::create_directories(bin);
    const std::string pidfile = tmp_ + "/standin.pid";
    // The pid is written under a temporary name and renamed only after the sleep has been started.
    // Once the pid file is visible, it is complete and the child exists, so tests can look at the
    // whole group.
    std::ofstream(bin + "/notify-send")
        << "#!/bin/sh\necho $$ > '" << pidfile << ".tmp'\nsleep 600 &\nmv '" << pidfile << ".tmp' '"
        << pidfile << "'\nwait\n";
    fs::permissions(bin + "/notify-send", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
    return pidfile;
  }

  pid_t WaitForPid(const std::string& pidfile) {
    EXPECT_TRUE(WaitFor([&] { return fs::exists(pidfile); })) << "the stand-in never ran";
    // A missing or empty file gives 0, which the callers' ASSERT_GT turns into a stop before any
    // process group is looked up.
    return static_cast<pid_t>(std::atoi(ReadFile(pidfile).c_str()));
  }

  std::string tmp_, saved_path_;
  int bell_read_ = -1, bell_write_ = -1;
  pid_t service_pid_ = -1;
};

TEST_F(NotifyTest, TitlesAndBodiesReachTheServiceUnchanged) {
  StartService();
  struct Case {
    std::string title, body;
    // Set only for the last case, where the two bad bytes after "bad" become a single U+FFFD and
    // the NUL becomes another. The explicit length of 10 there keeps the literal from ending at
    // its NUL.
    std::optional<std::string> shown_title, shown_body;  // when not the same
  } cases[] = {
      {"say \"hi\" \\d", "back\\slash \\n \\101 \\\\ \"quoted\" trailing\\"},
      {"two\nlines", "line one\nline two\n"},
      {"Done", ""},                              // an empty body
      {"-u critical", "--help"},                 // read as text, never as options
      {"$(touch pwned) `id`", "'; rm -rf ~ #"},  // no shell between
      {std::string(2000, 'T'), std::string(8000, 'b')},
      {"bad\xff\xfe", std::string("nul\0inside", 10), "bad\uFFFD", "nul\uFFFDinside"},
  };
  std::multiset<std::pair<std::string, std::string>> want;
  {
    Notifier notifier({.bell_fd = bell_write_});
    for (const auto& c : cases) {
      notifier.Send(c.title, c.body);
      want.emplace(c.shown_title.value_or(c.title), c.shown_body.value_or(c.body));
    }
    // The wait belongs inside the notifier's scope, as its destructor clears the queue and kills
    // the runs still going. Using >= lets a surplus notification end the wait and fail the
    // comparison below.
    ASSERT_TRUE(WaitFor([&] { return Recorded().size() >= want.size(); })) << Recorded().size();
  }
  EXPECT_EQ(Recorded(), want);
  EXPECT_EQ(Bells(), std::string(std::size(cases), '\a'));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(NotifyTest, FailuresAreSilentAfterTheBell) {
  StartService(/*refuse=*/true);
  {
    Notifier refused({.bell_fd = bell_write_});
    refused.Send("title", "body");
    Notifier missing({.program = "no-such-notify-program", .bell_fd = bell_write_});
    missing.Send("title", "body");
  }  // both runs are over once their notifiers are gone
  // No wait is needed: Send writes the bell on the calling thread before it queues anything.
  EXPECT_EQ(Bells(), "\a\a");
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(NotifyTest, AHangingProgramIsKilledAtTheLimitWithItsChildren) {
  const std::string pidfile = InstallHangingStandIn();
  // Long enough for a loaded machine to start the stand-in and its child.
  Notifier notifier({.limit = 3s, .bell_fd = bell_write_});
  notifier.Send("title", "body");  // returns while the program hangs
  EXPECT_EQ(Bells(), "\a");
  const pid_t pid = WaitForPid(pidfile);
  ASSERT_GT(pid, 0);
  // This must come before Shutdown(), whose own kill would hide a time limit that did not work.
  // The 30 s default leaves ample room beyond the 3 s limit.
  EXPECT_TRUE(WaitFor([&] { return testkit::LiveGroupMembers(pid).empty(); }))
      << "the stand-in outlived its limit";
  notifier.Shutdown();
  EXPECT_FALSE(testkit::ReadProcStat(pid).has_value()) << "the stand-in was not reaped";
}

TEST_F(NotifyTest, ShutdownEndsTheRunsStillGoing) {
  const std::string pidfile = InstallHangingStandIn();
  // With an hour's limit, only Shutdown() can end the run during the test.
  Notifier notifier({.limit = std::chrono::hours(1), .bell_fd = bell_write_});
  notifier.Send("title", "body");
  const pid_t pid = WaitForPid(pidfile);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(testkit::LiveGroupMembers(pid).empty());
  notifier.Shutdown();
  EXPECT_FALSE(testkit::ReadProcStat(pid).has_value()) << "the stand-in was not reaped";
  // Its own child got the kill too; it may take a moment to die.
  EXPECT_TRUE(WaitFor([&] { return testkit::LiveGroupMembers(pid).empty(); }));

  // With the old pid file gone, a new one could only come from a run started by the Send below.
  fs::remove(pidfile);
  notifier.Send("after", "shutdown");  // only the bell
  EXPECT_EQ(Bells(), "\a\a");
  // A second call finds the dispatcher already joined and the list of runs empty, and must simply
  // return.
  notifier.Shutdown();
  EXPECT_FALSE(fs::exists(pidfile));
}

}  // namespace
}  // namespace zedod::cli::notify
