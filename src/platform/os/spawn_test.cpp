#include "platform/os/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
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
