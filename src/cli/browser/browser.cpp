#include "cli/browser/browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/os_error.h"
#include "platform/os/spawn.h"

namespace zedod::cli::browser {

Opener::~Opener() { Wait(); }

base::Status Opener::Open(std::string_view url) {
  // The opener's chatter would land in the middle of the login's messages:
  // all three standard descriptors are the null device. The opener may
  // become the browser itself, which stays open after this program ends.
  const auto spawned = platform::os::SpawnProcess({.program = program_,
                                                   .args = {std::string(url)},
                                                   .own_group = false,
                                                   .default_signals = false,
                                                   .die_with_parent = false});
  if (!spawned) {
    return base::Fail(platform::os::SyscallError("start " + program_, spawned.error()));
  }
  const pid_t pid = *spawned;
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
