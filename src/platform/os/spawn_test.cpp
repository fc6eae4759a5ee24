#include "platform/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/child_env.h"
#include "platform/os/fsutil.h"

namespace zedod::platform::os {
namespace {

struct SpawnOutcome {
  int status = -1;
  std::string out;
};

// Runs the request with its standard output on a pipe; the exit status and
// what it printed.
SpawnOutcome RunForOutput(SpawnRequest request) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  request.stdout_fd = fds[1];
  auto pid = SpawnProcess(request);
  ::close(fds[1]);
  SpawnOutcome outcome;
  if (!pid) {
    ADD_FAILURE() << "spawn: " << pid.error();
    return outcome;
  }
  auto all = ReadAll(read_end.get(), "pipe");
  if (all) outcome.out = *all;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Descriptors this process holds open without close-on-exec, as a library
// that does not set the flag leaves them: none of them reaches the child.
TEST(SpawnProcessTest, ChildHoldsOnlyTheStandardDescriptors) {
  int plain_pipe[2];
  ASSERT_EQ(::pipe(plain_pipe), 0);
  const int plain_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain_socket, 0);
  const int high = ::fcntl(plain_pipe[0], F_DUPFD, 900);  // far above the rest
  ASSERT_GE(high, 900);
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group);
    // `ls` in a child of the shell, with no pipe: the shell's own
    // descriptors are then only what it was given (a pipeline's pipe would
    // show while the shell still held it).
    const SpawnOutcome r = RunForOutput(
        {.program = "bash", .args = {"-c", "ls /proc/$$/fd; true"}, .own_group = own_group});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n1\n2\n");
  }
  for (int fd : {plain_pipe[0], plain_pipe[1], plain_socket, high}) ::close(fd);
}

TEST(SpawnProcessTest, EnvironmentNeverHoldsTheProgramsCredentials) {
  ::setenv("ANTHROPIC_API_KEY", "own-key-1", 1);
  ::setenv("ZEDOD_AUTH_REFRESH", "own-token-2", 1);
  ::setenv("GITHUB_TOKEN", "other-token-3", 1);
  ::setenv("DB_PASSWORD_X", "other-secret-4", 1);
  ::setenv("SPAWN_TEST_PLAIN", "plain-5", 1);
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> visible;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {"inherited",
       std::nullopt,
       {"plain-5"},
       {"own-key-1", "own-token-2", "other-token-3", "other-secret-4"}},
      // A starter's own environment keeps what it chose, but never the
      // program's credentials, in any letter case.
      {"given",
       std::vector<std::string>{"anthropic_api_key=own-key-1", "ZEDOD_AUTH_X=own-token-2",
                                "GITHUB_TOKEN=other-token-3", "NOEQUALS", "PATH=/usr/bin:/bin"},
       {"other-token-3", "NOEQUALS"},
       {"own-key-1", "own-token-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpawnOutcome r =
        RunForOutput({.program = "/bin/cat", .args = {"/proc/self/environ"}, .env = c.env});
    EXPECT_EQ(r.status, 0);
    for (const auto& v : c.visible) EXPECT_NE(r.out.find(v), std::string::npos) << v;
    for (const auto& v : c.hidden) EXPECT_EQ(r.out.find(v), std::string::npos) << v;
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "ZEDOD_AUTH_REFRESH", "GITHUB_TOKEN",
                           "DB_PASSWORD_X", "SPAWN_TEST_PLAIN"}) {
    ::unsetenv(name);
  }
}

TEST(SpawnProcessTest, FailuresAreErrorNumbers) {
  EXPECT_EQ(SpawnProcess({.program = "no-such-program-zq"}).error(), ENOENT);
  EXPECT_EQ(SpawnProcess({.program = "/nonexistent/prog"}).error(), ENOENT);
  EXPECT_NE(SpawnProcess({.program = "true", .dir = "/nonexistent-dir-zq"}).error(), 0);
  const std::string plain = ::testing::TempDir() + "/spawn-not-a-program";
  { UniqueFd f(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(SpawnProcess({.program = plain}).error(), EACCES);
  ::unlink(plain.c_str());
  EXPECT_EQ(SpawnProcess({.program = ""}).error(), ENOENT);
}

// With default signals the child starts with no signal ignored or blocked;
// without, it keeps what this process ignores and the caller blocks.
TEST(SpawnProcessTest, SignalsTheChildStartsWith) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t block_usr2, old_mask;
  sigemptyset(&block_usr2);
  sigaddset(&block_usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block_usr2, &old_mask), 0);
  // A mask line of /proc/<pid>/status as a number.
  auto mask = [](const std::string& status, const std::string& name) -> std::uint64_t {
    const size_t at = status.find(name + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  const std::uint64_t usr1 = 1ULL << (SIGUSR1 - 1), usr2 = 1ULL << (SIGUSR2 - 1);
  for (bool default_signals : {true, false}) {
    SCOPED_TRACE(default_signals);
    const SpawnOutcome r = RunForOutput({.program = "/bin/cat",
                                         .args = {"/proc/self/status"},
                                         .default_signals = default_signals});
    if (default_signals) {
      EXPECT_EQ(mask(r.out, "SigIgn"), 0u) << r.out;
      EXPECT_EQ(mask(r.out, "SigBlk"), 0u) << r.out;
    } else {
      EXPECT_EQ(mask(r.out, "SigIgn") & usr1, usr1) << r.out;
      EXPECT_EQ(mask(r.out, "SigBlk"), usr2) << r.out;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

// Run as a helper process (see below): starts `sleep` from a thread that
// ends at once, prints the sleeper's pid once that thread has ended, and
// waits to be killed.
TEST(SpawnHelper, DISABLED_StartSleeperAndWait) {
  if (std::getenv("ZEDOD_SPAWN_HELPER") == nullptr) GTEST_SKIP();
  std::expected<pid_t, int> pid;
  std::thread([&] { pid = SpawnProcess({.program = "sleep", .args = {"600"}}); }).join();
  if (!pid) ::_exit(2);
  const std::string line = "sleeper=" + std::to_string(*pid) + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(2);
  for (;;) ::pause();
}

// Whether the process runs (a zombie has ended).
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

// A child outlives the thread that asked for it, and dies with the process
// that started it, even one killed with SIGKILL.
// A run of this test binary's helper test `name`, and the pid it printed
// after `prefix` on a line of its own.
struct HelperRun {
  pid_t helper = 0;
  pid_t child = 0;
  std::string out;
};

HelperRun StartHelper(const std::string& name, std::string_view prefix) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  auto helper = SpawnProcess(
      {.program = "/proc/self/exe",
       .args = {"--gtest_filter=SpawnHelper." + name, "--gtest_also_run_disabled_tests"},
       .env = std::vector<std::string>{"ZEDOD_SPAWN_HELPER=1", "PATH=/usr/bin:/bin"},
       .stdout_fd = fds[1]});
  ::close(fds[1]);
  HelperRun run;
  if (!helper) {
    ADD_FAILURE() << "spawn: " << helper.error();
    return run;
  }
  run.helper = *helper;
  // Its output up to that line, after the test framework's lines.
  std::string line;
  for (char c = 0; run.child == 0 && ::read(read_end.get(), &c, 1) == 1;) {
    run.out += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with(prefix) && line.size() > prefix.size() &&
        line.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      run.child = std::atoi(line.c_str() + prefix.size());
    }
    line.clear();
  }
  return run;
}

// Kills the helper with SIGKILL and waits for its child to end (bounded: the
// kernel acts as the helper dies); whether it ended.
bool ChildEndsWithHelper(const HelperRun& run) {
  ::kill(run.helper, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(run.helper, &status, 0), run.helper);
  for (int i = 0; i < 3000 && Runs(run.child); ++i) ::usleep(10000);
  if (!Runs(run.child)) return true;
  ::kill(run.child, SIGKILL);
  return false;
}

// A child outlives the thread that asked for it, and dies with the process
// that started it, even one killed with SIGKILL.
TEST(SpawnProcessTest, ChildDiesWithTheProcessNotTheThreadThatStartedIt) {
  const HelperRun run = StartHelper("DISABLED_StartSleeperAndWait", "sleeper=");
  ASSERT_GT(run.child, 0) << "the helper printed no pid: " << run.out;
  EXPECT_TRUE(Runs(run.child)) << "the child ended with the thread that asked for it";
  EXPECT_TRUE(ChildEndsWithHelper(run)) << "the child outlived the killed process";
}

// Run as a helper process (see below): starts `sleep` with the child told
// to pause before it asks for the parent-death signal (it prints its pid
// first), and waits to be killed.
TEST(SpawnHelper, DISABLED_StartPausedSleeperAndWait) {
  if (std::getenv("ZEDOD_SPAWN_HELPER") == nullptr) GTEST_SKIP();
  int pause[2];
  if (::pipe2(pause, O_CLOEXEC) != 0) ::_exit(2);
  const std::string fds = std::to_string(pause[0]) + ":" + std::to_string(pause[1]);
  ::setenv("ZEDOD_TEST_SPAWN_PAUSE", fds.c_str(), 1);
  std::thread([] { (void)SpawnProcess({.program = "sleep", .args = {"600"}}); }).detach();
  for (;;) ::pause();
}

// A process that ends before its child asks for the parent-death signal
// sends none; the child sees it was adopted and ends before it runs the
// program.
TEST(SpawnProcessTest, ChildOfAProcessGoneBeforeItsSignalWasSetEnds) {
  const HelperRun run = StartHelper("DISABLED_StartPausedSleeperAndWait", "");
  ASSERT_GT(run.child, 0) << "the child printed no pid: " << run.out;
  // The helper is gone before its child goes on.
  EXPECT_TRUE(ChildEndsWithHelper(run)) << "the child of a process gone first runs on";
}

// Children are started from many threads at once, each on its own pipe.
TEST(SpawnProcessTest, ManyThreadsStartChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        outs[i] += RunForOutput({.program = "echo", .args = {std::to_string(i)}}).out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    std::string want;
    for (int k = 0; k < 10; ++k) want += std::to_string(i) + "\n";
    EXPECT_EQ(outs[i], want);
  }
}

TEST(SpawnProcessTest, FindOnAbsolutePathSkipsRelativeEntries) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "spawn-path-test";
  fs::create_directories(dir / "bin");
  const std::string tool = (dir / "bin" / "zq-tool").string();
  { UniqueFd f(::open(tool.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755)); }
  const std::string plain = (dir / "zq-plain").string();
  { UniqueFd f(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }
  const std::string abs = (dir / "bin").string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absolute", "/nonexistent:" + abs, tool},
      {"trailing slash", abs + "/", tool},
      {"relative entries only", "bin:.:", ""},
      {"empty entry means the current folder", ":bin", ""},
      {"empty path", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindOnAbsolutePath("zq-tool", c.path), c.want);
  }
  // Not executable: not a program.
  EXPECT_EQ(FindOnAbsolutePath("zq-plain", dir.string()), "");
  ASSERT_EQ(::chdir("/"), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zedod::platform::os
