#include "cli/browser/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/os_error.h"

extern char** environ;

namespace zedod::cli::browser {

Opener::~Opener() { Wait(); }

base::Status Opener::Open(std::string_view url) {
  std::string arg(url);
  std::vector<char*> argv{program_.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter would land in the middle of the login's messages.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(platform::os::SyscallError("start " + program_, rc));
  std::lock_guard lock(mu_);
  reapers_.emplace_back([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return base::Ok();
}

void Opener::Wait() {
  std::list<std::jthread> reapers;
  {
    std::lock_guard lock(mu_);
    reapers.swap(reapers_);
  }
  reapers.clear();  // joins each
}

}  // namespace zedod::cli::browser
