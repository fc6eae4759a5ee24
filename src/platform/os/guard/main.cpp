// zedod-guard: runs one command so that nothing it starts outlives zedod.
// Command line: zedod-guard PATH ARGV0 [ARGS...] (written by SpawnProcess,
// platform/os/spawn.h); started as zedod's own child, in a process group of
// its own and with the parent-death signal set.
//
// The kernel's parent-death signal reaches one process, and a command's
// children may leave its process group (setsid) or ignore hang-ups (nohup).
// So the guard forks a keeper that marks itself a child subreaper: every
// process the command starts stays the keeper's descendant whoever its
// parent was, and the keeper ends them all once zedod is gone (kill -9
// included), watched through a pidfd. The command runs in the guard's
// process group; the keeper sits in a group of its own, so stopping the
// command's group leaves it to watch what escaped the group.
//
// The guard itself stands for the command towards zedod: it ends as the
// command ends (the same exit code, or the same signal), while the keeper
// stays as long as anything the command started runs. Neither holds the
// command's standard descriptors, so its output ends when the command's
// processes close it. Single-threaded, built without the sanitizers.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFailed = 127;

// Puts the null device in place of the standard descriptors.
void DropStandardDescriptors() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
}

bool ReadAll(int fd, void* buf, size_t size) {
  char* at = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WriteAll(int fd, const void* buf, size_t size) {
  const char* at = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

// The parent of `pid` as /proc tells it; 0 when it cannot be read.
pid_t ParentOf(const char* pid) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0') return 0;
  return static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
}

// Sends SIGKILL to every child of this process; how many it found.
int KillChildren() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = ::getpid();
  int found = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (ParentOf(e->d_name) != self) continue;
    ::kill(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), SIGKILL);
    ++found;
  }
  ::closedir(proc);
  return found;
}

// Ends every descendant. Each one killed hands its own children to this
// subreaper, so the round repeats until no child is left to wait for.
[[noreturn]] void EndEverything(int sigfd) {
  for (;;) {
    KillChildren();
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (pid < 0 && errno == ECHILD) ::_exit(0);
    // A child killed a moment ago may not be waitable yet.
    pollfd p{sigfd, POLLIN, 0};
    ::poll(&p, 1, 20);
    signalfd_siginfo info;
    while (::read(sigfd, &info, sizeof info) > 0) {
    }
  }
}

// The keeper: starts the command, reports how it ended on `status_fd`, and
// stays until the command's last process ended (then it ends too) or zedod
// did (then it ends them all).
[[noreturn]] void Keep(int owner_fd, int status_fd, pid_t group, char** argv) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(kFailed);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t child_set;
  sigemptyset(&child_set);
  sigaddset(&child_set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_set, nullptr);
  const int sigfd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_pipe[2];
  if (sigfd < 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) ::_exit(kFailed);

  const pid_t command = ::fork();
  if (command < 0) ::_exit(kFailed);
  if (command == 0) {
    ::setpgid(0, group);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv + 1);
    const int err = errno;
    WriteAll(exec_pipe[1], &err, sizeof err);
    ::_exit(kFailed);
  }
  ::close(exec_pipe[1]);
  int exec_err = 0;
  if (ReadAll(exec_pipe[0], &exec_err, sizeof exec_err)) {
    const int status = W_EXITCODE(kFailed, 0);
    WriteAll(status_fd, &status, sizeof status);
    ::close(status_fd);
    status_fd = -1;
  }
  ::close(exec_pipe[0]);
  DropStandardDescriptors();

  for (;;) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == command && status_fd >= 0) {
        WriteAll(status_fd, &status, sizeof status);
        ::close(status_fd);
        status_fd = -1;
      }
    }
    if (pid < 0 && errno == ECHILD) ::_exit(0);
    pollfd fds[2] = {{owner_fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::_exit(kFailed);
    if (fds[0].revents != 0) EndEverything(sigfd);
    signalfd_siginfo info;
    while (::read(sigfd, &info, sizeof info) > 0) {
    }
  }
}

// Ends this process as the command ended.
[[noreturn]] void EndAs(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kFailed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return kFailed;
  const pid_t owner = ::getppid();
  const int owner_fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  if (owner_fd < 0) {
    // Without pidfds (before Linux 5.3) the command runs unguarded.
    if (errno == ENOSYS) ::execv(argv[1], argv + 2);
    return kFailed;
  }
  // The pidfd names zedod only if zedod was still this process's parent
  // after it was opened.
  if (::getppid() != owner) return kFailed;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return kFailed;
  const pid_t group = ::getpgid(0);
  const pid_t keeper = ::fork();
  if (keeper < 0) return kFailed;
  if (keeper == 0) {
    ::close(status_pipe[0]);
    Keep(owner_fd, status_pipe[1], group, argv + 1);
  }
  ::close(owner_fd);
  ::close(status_pipe[1]);
  DropStandardDescriptors();
  int status = 0;
  EndAs(ReadAll(status_pipe[0], &status, sizeof status) ? status : W_EXITCODE(kFailed, 0));
}
