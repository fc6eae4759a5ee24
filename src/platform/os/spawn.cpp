#include "platform/os/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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

// Everything the child does between its start and the program, decided
// here. The child shares this process's memory until the program runs (it
// is started as by vfork), so it reads this and makes system calls, nothing
// else: no allocation, no lock, no sanitizer bookkeeping.
struct ChildPlan {
  const char* const* paths = nullptr;  // where to look for the program, ending in nullptr
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int std_fds[3] = {kChildNullDevice, kChildNullDevice, kChildNullDevice};
  const char* dir = nullptr;  // nullptr: stay
  bool own_group = true;
  bool default_signals = true;
  bool die_with_parent = true;
  pid_t parent = 0;
  sigset_t mask{};      // the signal mask the program starts with
  unsigned max_fd = 0;  // the highest descriptor, where close_range is missing
  int error = 0;        // set by a child that could not run the program
  // Test builds only: a pipe the child, before it asks for the parent-death
  // signal, writes its pid to standard output for and then waits on until
  // every writer is gone (see SpawnPauseFromEnvironment).
  int pause_read = -1;
  int pause_write = -1;
};

// The kernel's own sigaction record (x86-64 and arm64 alike).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr std::size_t kKernelSigsetBytes = 8;
constexpr int kLastSignal = 64;
constexpr std::size_t kChildStackBytes = 64 << 10;

// Runs in the child of a test build asked to pause (see ChildPlan): writes
// "<pid>\n" to standard output, then waits until no process holds the
// pause pipe's write end but the one that will end.
__attribute__((no_sanitize("address", "undefined", "thread"), noinline)) void PauseUntilParentGone(
    const ChildPlan& plan) {
  char line[16];
  int at = static_cast<int>(sizeof line);
  line[--at] = '\n';
  long pid = ::syscall(SYS_getpid);
  do {
    line[--at] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  ::syscall(SYS_write, 1, line + at, sizeof line - static_cast<size_t>(at));
  ::syscall(SYS_close, plan.pause_write);
  for (;;) {
    char c;
    const long n = ::syscall(SYS_read, plan.pause_read, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Runs in the child (see ChildPlan); returns only by ending it.
__attribute__((no_sanitize("address", "undefined", "thread"), noinline)) int ChildMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  int err = 0;
  if (plan->pause_read >= 0) PauseUntilParentGone(*plan);
  if (plan->die_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
    // A parent that died before the line above sends nothing: the child
    // finds itself adopted and ends.
    if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit, 127);
  }
  if (plan->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) goto fail;
  // No handler of this process may run in the child: each handled signal
  // goes back to its default (and with default_signals, each ignored one).
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetBytes) != 0) continue;
    const bool handled = old.handler != SIG_DFL && old.handler != SIG_IGN;
    if (handled || (plan->default_signals && old.handler == SIG_IGN)) {
      KernelSigaction dfl{};
      dfl.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetBytes);
    }
  }
  for (int i = 0; i < 3; ++i) {
    int from = plan->std_fds[i];
    if (from == kChildInherit) continue;
    if (from == kChildNullDevice) {
      from = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
      if (from < 0) goto fail;
      if (from != i) {
        if (::syscall(SYS_dup3, from, i, 0) < 0) goto fail;
        ::syscall(SYS_close, from);
      }
    } else if (from == i) {
      if (::syscall(SYS_fcntl, i, F_SETFD, 0) != 0) goto fail;
    } else if (::syscall(SYS_dup3, from, i, 0) < 0) {
      goto fail;
    }
  }
  if (plan->dir != nullptr && ::syscall(SYS_chdir, plan->dir) != 0) goto fail;
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (unsigned fd = 3; fd <= plan->max_fd; ++fd) ::syscall(SYS_close, fd);
  }
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->mask, nullptr, kKernelSigsetBytes) != 0) {
    goto fail;
  }
  {
    // As execvp: a place that cannot hold the program is passed over; one
    // that holds it but may not run it is reported if no later one can. A
    // folder this user may not look into holds nothing for it.
    bool denied = false;
    for (const char* const* path = plan->paths; *path != nullptr; ++path) {
      ::syscall(SYS_execve, *path, plan->argv, plan->envp);
      err = errno;
      struct stat st;
      if (err == EACCES) {
        if (::syscall(SYS_newfstatat, AT_FDCWD, *path, &st, 0) == 0) denied = true;
        err = ENOENT;
      } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                 err != ETIMEDOUT && err != ELOOP && err != ENAMETOOLONG) {
        break;
      }
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    plan->error = err != 0 ? err : ENOENT;
    ::syscall(SYS_exit, 127);
  }
fail:
  plan->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Starts one child on the calling thread: its pid, or the error number.
std::expected<pid_t, int> StartChild(ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  // The parent thread waits (CLONE_VFORK) until the child runs the program
  // or ends, so the plan and the stack stay valid while it needs them.
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) return std::unexpected(clone_err);
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(plan.error);
  }
  return pid;
}

// The one thread children are started from. The kernel sends a child its
// parent-death signal when the thread that started it ends, so it must be a
// thread that ends only with the process: it is never stopped, and the
// object is never destroyed (a join at exit would end the children the
// program still waits for). Every signal is blocked on it, so none is
// handled there and every child starts with all of them blocked until it
// sets its own mask.
class Starter {
 public:
  static Starter& Get() {
    static Starter* const starter = new Starter();
    return *starter;
  }

  std::expected<pid_t, int> Start(ChildPlan& plan) {
    Job job{.plan = &plan};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    ChildPlan* plan = nullptr;
    bool done = false;
    std::expected<pid_t, int> result = std::unexpected(0);
  };

  Starter() {
    sigset_t all, old;
    sigfillset(&all);
    // The thread takes the mask it is created with.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job->result = StartChild(*job->plan);
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // guarded by mu_
  std::thread thread_;
};

// The guard beside this program's physical path, read once; empty when it
// is not there.
const std::string& GuardBesideSelf() {
  static const std::string path = [] {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    std::string guard = dir + std::string(kGuardName);
    struct stat st;
    return ::stat(guard.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   ::access(guard.c_str(), X_OK) == 0
               ? guard
               : std::string();
  }();
  return path;
}

// The first of `paths` that holds a program this user may run, as the child
// would find it: ENOENT when none holds one, EACCES when one that does may
// not be run.
// A relative path is looked at in the child's working folder `dir`.
std::expected<std::string, int> FirstRunnable(const std::vector<std::string>& paths,
                                              const std::string& dir) {
  bool denied = false;
  for (const auto& path : paths) {
    const std::string at = path.starts_with('/') || dir.empty() ? path : dir + "/" + path;
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(at.c_str(), X_OK) == 0) return path;
    denied = true;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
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
  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  const std::vector<std::string> env_strings = ChildEnvironment(request.env);
  auto argv = CStrings(argv_strings);
  auto envp = CStrings(env_strings);

  // A name without "/" is looked for on this process's search path, as
  // posix_spawnp does; an empty entry is the child's working folder.
  std::vector<std::string> paths;
  if (request.program.find('/') != std::string::npos) {
    paths.push_back(request.program);
  } else if (!request.program.empty()) {
    const char* env_path = std::getenv("PATH");
    std::string_view search = env_path != nullptr ? env_path : "/bin:/usr/bin";
    for (;;) {
      const size_t end = search.find(':');
      const std::string_view dir = search.substr(0, end);
      paths.push_back(dir.empty() ? request.program
                                  : std::string(dir) + "/" + request.program);
      if (end == std::string_view::npos) break;
      search.remove_prefix(end + 1);
    }
  }
  if (paths.empty()) return std::unexpected(ENOENT);
  if (request.guard_tree && !GuardBesideSelf().empty()) {
    auto program = FirstRunnable(paths, request.dir);
    if (!program) return std::unexpected(program.error());
    argv_strings.insert(argv_strings.begin(), {GuardBesideSelf(), *program});
    argv = CStrings(argv_strings);
    paths = {GuardBesideSelf()};
  }

  std::vector<const char*> path_list;
  for (const auto& p : paths) path_list.push_back(p.c_str());
  path_list.push_back(nullptr);
  ChildPlan plan;
  plan.paths = path_list.data();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.std_fds[0] = request.stdin_fd;
  plan.std_fds[1] = request.stdout_fd;
  plan.std_fds[2] = request.stderr_fd;
  plan.dir = request.dir.empty() ? nullptr : request.dir.c_str();
  plan.own_group = request.own_group;
  plan.default_signals = request.default_signals;
  plan.die_with_parent = request.die_with_parent;
  plan.parent = ::getpid();
#ifdef ZEDOD_TEST_SEAMS
  // "<read fd>:<write fd>" of a pipe this process made: the child pauses on
  // it before it asks for the parent-death signal, so a test can end this
  // process first.
  if (const char* pause = std::getenv("ZEDOD_TEST_SPAWN_PAUSE")) {
    plan.pause_read = std::atoi(pause);
    if (const char* colon = std::strchr(pause, ':')) plan.pause_write = std::atoi(colon + 1);
  }
#endif
  if (request.default_signals) {
    sigemptyset(&plan.mask);
  } else {
    // The caller's own mask, as a child started on its thread would have.
    pthread_sigmask(SIG_SETMASK, nullptr, &plan.mask);
  }
  struct rlimit files {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                    : 1024;
  return Starter::Get().Start(plan);
}

}  // namespace zedod::platform::os
