/*
 * Runs the installed script under node as a child in a process group of its own, and holds the
 * constructor until the port accepts, the child ends or 60 seconds pass. The port is chosen first
 * and reaches the child through its environment. A positive pid_ means a child that was not yet
 * reaped: the paths that reap it before destruction set it back to -1, and the destructor then has
 * nothing to do.
 */
#include "testkit/mcp_everything.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/paths/paths.h"

extern char** environ;

namespace zedod::testkit {

std::string EverythingScript() { return EverythingServerScript(); }

bool EverythingInstalled() { return std::filesystem::exists(EverythingScript()); }

EverythingServer::EverythingServer(const std::string& mode) {
  if (!EverythingInstalled()) return;
  port_ = FreeLoopbackPort();
  if (port_ == 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited PORT is left out, so the entry appended below is the only one the child can
    // find.
    if (std::string_view(*e).starts_with("PORT=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PORT=" + std::to_string(port_));
  std::vector<char*> envp;
  // These pointers lead into env's strings, so they are taken after its last push_back; growing
  // env later would leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string node = "node", script = EverythingScript(), m = mode;
  char* argv[] = {node.data(), script.data(), m.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setpgroup(&attr, 0);
  // With group 0 the child leads a new group whose id is its own pid, so kill(-pid_) reaches the
  // processes in it and not the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = ::posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Node takes a moment to load the server; bounded, generous for loaded machines.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (AcceptsOnLoopback(port_)) {
      ready_ = true;
      return;
    }
    // A child that ended early is reaped here, which saves waiting out the 60 seconds. Its pid may
    // be reused, so it must not be signalled later.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

EverythingServer::~EverythingServer() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // waitpid gives 0 while the child still runs; it gets 5 seconds to end after SIGTERM before
  // SIGKILL.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= limit) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void EverythingServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // ready_ and port_ stay as they were, so ok() and base_url() still answer for the server that
  // was killed.
  pid_ = -1;
}

std::string EverythingServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace zedod::testkit
