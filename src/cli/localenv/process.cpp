/*
 * Starts child processes with their output on pipes and gives the caller the pieces of a
 * supervision loop. Spawn returns the pid and the parent's non-blocking pipe ends; WaitPipes then
 * sleeps until one is ready, ReadReady or ReadAvailable drains it, and WriteReady feeds the
 * child's input. HasExited looks at the child without collecting it, so its group can still be
 * signalled before Reap takes the status and frees the pid. The functions keep no state between
 * calls.
 */
#include "cli/localenv/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/strconv.h"
#include "platform/os/os_error.h"
#include "platform/os/pipe_write.h"
#include "platform/os/spawn.h"

namespace zedod::cli::localenv {
namespace {

// A bare name that gives ENOENT is reported as a failed PATH search, while "/bin/foo" gives
// "fork/exec /bin/foo: " and the error text. Both carry the errno as payload, so callers can test
// the cause without reading the message.
base::Error StartError(const SpawnOptions& options, int code) {
  if (code == ENOENT && options.program.find('/') == std::string::npos) {
    return base::Errorf("exec: {}: executable file not found in $PATH",
                        base::Quote(options.program))
        .WithPayload(platform::os::OsError{"exec", options.program, code});
  }
  return base::Error(
             fmt::format("fork/exec {}: {}", options.program, platform::os::ErrnoText(code)))
      .WithPayload(platform::os::OsError{"fork/exec", options.program, code});
}

}  // namespace

base::Result<ChildProcess> Spawn(const SpawnOptions& options) {
  // Checked before the start so that the error names the folder; a failure in SpawnProcess would
  // be reported under the program's name.
  if (!options.dir.empty()) {
    struct stat st;
    if (platform::os::HasNul(options.dir))
      return base::Fail(platform::os::PathError("chdir", options.dir, EINVAL));
    if (::stat(options.dir.c_str(), &st) != 0) {
      return base::Fail(platform::os::PathError("chdir", options.dir, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return base::Fail(platform::os::PathError("chdir", options.dir, ENOTDIR));
  }
  // An empty name has no slash, so StartError words it as a program not found in PATH.
  if (options.program.empty() || platform::os::HasNul(options.program)) {
    return base::Fail(StartError(options, ENOENT));
  }
  // An argument or variable holding a NUL would be cut short there.
  const auto any_nul = [](const std::vector<std::string>& items) {
    return std::any_of(items.begin(), items.end(), platform::os::HasNul);
  };
  if (any_nul(options.args) || (options.env && any_nul(*options.env))) {
    return base::Fail(StartError(options, EINVAL));
  }

  // Close-on-exec from creation: a program started by another thread in the meantime would
  // otherwise inherit a write end and hold back end of file after the child is gone.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return base::Fail(platform::os::SyscallError("pipe", errno));
  platform::os::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return base::Fail(platform::os::SyscallError("pipe", errno));
  platform::os::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // Without pipe_stdin both stay empty and the child's input is the null device.
  platform::os::UniqueFd in_read, in_write;
  if (options.pipe_stdin) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
      return base::Fail(platform::os::SyscallError("pipe", errno));
    in_read = platform::os::UniqueFd(in_pipe[0]);
    in_write = platform::os::UniqueFd(in_pipe[1]);
  }

  platform::os::SpawnRequest request{
      .program = options.program,
      .args = options.args,
      .env = options.env,
      .dir = options.dir,
      .stdin_fd = in_read ? in_read.get() : platform::os::kChildNullDevice,
      .stdout_fd = out_write.get(),
      .stderr_fd = err_write.get(),
      .guard_tree = options.guard_tree,
  };
  auto pid = platform::os::SpawnProcess(request);
  if (!pid) return base::Fail(StartError(options, pid.error()));

  // Only the parent's ends become non-blocking; the two ends of a pipe have separate flags, so the
  // child still sees ordinary blocking streams. The child's ends are not handed to the caller,
  // since end of file comes only when every write end is closed.
  ChildProcess child;
  child.pid = *pid;
  // Opening a pidfd may fail, for instance on a kernel without the call. The start still succeeds,
  // and the caller has to cope without one.
  child.pidfd = platform::os::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (child.pidfd) ::fcntl(child.pidfd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  // Best effort: a refused size leaves the default pipe.
  (void)::fcntl(out_read.get(), F_SETPIPE_SZ, kChildPipeSize);
  (void)::fcntl(err_read.get(), F_SETPIPE_SZ, kChildPipeSize);
  child.stdout_fd = std::move(out_read);
  child.stderr_fd = std::move(err_read);
  if (in_write) {
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    child.stdin_fd = std::move(in_write);
  }
  return child;
}

// WNOWAIT leaves the ended child waitable, so a later Reap still gets its status. With WNOHANG a
// running child also returns 0, and only si_pid, zeroed beforehand, tells the two apart.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // already reaped elsewhere
  }
  return info.si_pid != 0;
}

// Blocks until the child ends and returns the raw wait status, still to be decoded with WIFEXITED
// and the like. A second call for the same child finds nothing to wait for and gives nullopt.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

base::Status SignalProcessGroup(pid_t pgid, int sig) {
  // Negating 0 would signal the caller's own group, and a negative value would turn into a single
  // pid.
  if (pgid <= 0) return base::Ok();
  // ESRCH means that the group is already gone, which is what the caller wanted.
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return base::Ok();
  return std::unexpected(platform::os::SyscallError("kill", errno));
}

bool IsProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // Signal 0 only tests for the process. EPERM means that it exists but belongs to someone else,
  // so only ESRCH counts as ended; a zombie still counts as alive.
  return errno != ESRCH;
}

// True means that the stream is still open, even if no bytes were waiting; false means end of file
// or a failed read.
bool ReadReady(int fd, size_t max, std::string& out) {
  const size_t old = out.size();
  out.resize(old + max);
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + old, max);
    if (n > 0) {
      out.resize(old + static_cast<size_t>(n));
      return true;
    }
    out.resize(old);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Appends until the pipe is empty or `limit` bytes have been added, so one busy stream cannot hold
// the caller for ever. With a limit of 100 and 60 already added, the next read asks for at most
// 40. False means end of file or an error, and bytes added before it stay in `out`.
bool ReadAvailable(int fd, size_t limit, std::string& out) {
  const size_t start = out.size();
  while (out.size() - start < limit) {
    const size_t old = out.size();
    const size_t want = std::min(kOutputReadChunk, limit - (old - start));
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n > 0) {
      out.resize(old + static_cast<size_t>(n));
      if (static_cast<size_t>(n) < want) return true;  // a short read: the pipe is empty
      continue;
    }
    out.resize(old);
    // The loop's start grows the buffer again before the retry.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// With a cancel descriptor the wait has no time limit, since that descriptor can end it; without
// one it ends after fallback_ms so the caller can look around. Cancellation is not reported in the
// answer, so the caller has to check for it after each return. An interrupted wait reports neither
// pipe as ready.
std::optional<PipesReady> WaitPipes(const ChildProcess& child, int cancel_fd, int fallback_ms) {
  std::array<pollfd, 3> fds{};
  size_t n = 0;
  int out_slot = -1, err_slot = -1;
  if (child.stdout_fd) {
    out_slot = static_cast<int>(n);
    fds[n++] = {child.stdout_fd.get(), POLLIN, 0};
  }
  if (child.stderr_fd) {
    err_slot = static_cast<int>(n);
    fds[n++] = {child.stderr_fd.get(), POLLIN, 0};
  }
  if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
  if (::poll(fds.data(), n, cancel_fd >= 0 ? -1 : fallback_ms) < 0 && errno != EINTR) {
    return std::nullopt;
  }
  // Any event counts, not only POLLIN: a hang-up must wake the reader too, so that it reads the
  // end of file.
  return PipesReady{.out = out_slot >= 0 && fds[out_slot].revents != 0,
                    .err = err_slot >= 0 && fds[err_slot].revents != 0};
}

std::optional<size_t> WriteReady(int fd, std::string_view data) {
  const ssize_t n = platform::os::WriteNoSigpipe(fd, data);
  // Saved at once, before another call can change errno.
  const int err = errno;
  if (n >= 0) return static_cast<size_t>(n);
  // A full pipe is 0 bytes written, to be tried again later; nullopt means the write failed for
  // good, for example because the child closed its input.
  if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
  return std::nullopt;
}

}  // namespace zedod::cli::localenv
