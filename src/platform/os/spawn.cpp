#include "platform/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/child_env.h"

namespace zedod::platform::os {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int SetStdFd(posix_spawn_file_actions_t& actions, int from, int to) {
  if (from == kChildInherit) return 0;
  if (from == kChildNullDevice) {
    return posix_spawn_file_actions_addopen(&actions, to, "/dev/null",
                                            to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  return posix_spawn_file_actions_adddup2(&actions, from, to);
}

}  // namespace

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string FindOnAbsolutePath(std::string_view name, std::string_view search_path) {
  while (!search_path.empty()) {
    const size_t end = search_path.find(':');
    std::string dir(search_path.substr(0, end));
    search_path.remove_prefix(end == std::string_view::npos ? search_path.size() : end + 1);
    if (!dir.starts_with('/')) continue;
    if (dir.back() != '/') dir += '/';
    const std::string candidate = dir + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env) {
  return env ? ScrubEnvironment(*env, OwnCredentialEnvPatterns()) : ScrubbedEnvironment();
}

std::expected<pid_t, int> SpawnProcess(const SpawnRequest& request) {
  SpawnSetup setup;
  int rc = SetStdFd(setup.actions, request.stdin_fd, STDIN_FILENO);
  if (rc == 0) rc = SetStdFd(setup.actions, request.stdout_fd, STDOUT_FILENO);
  if (rc == 0) rc = SetStdFd(setup.actions, request.stderr_fd, STDERR_FILENO);
  if (rc == 0 && !request.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.dir.c_str());
  }
  // Last, after the standard descriptors took their copies.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(rc);

  short flags = 0;
  if (request.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  sigset_t none, all;
  if (request.default_signals) {
    sigemptyset(&none);
    sigfillset(&all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  const std::vector<std::string> env_strings = ChildEnvironment(request.env);
  auto argv = CStrings(argv_strings);
  auto envp = CStrings(env_strings);

  pid_t pid = -1;
  const bool search = request.program.find('/') == std::string::npos;
  rc = search ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr,
                               argv.data(), envp.data())
              : ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr,
                              argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace zedod::platform::os
