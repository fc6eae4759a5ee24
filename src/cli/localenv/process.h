// Child processes for the shell and the ripgrep runner: start a program with
// standard input from the null device (or a pipe) and its output on two pipes, in a
// process group of its own, and watch it through a pidfd that poll() can wait
// on. Also the liveness probe the cron lock uses. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os/child_env.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {

struct SpawnOptions {
  std::string program;            // looked up on the search path when it holds no "/"
  std::vector<std::string> args;  // after the program name
  // "NAME=value" entries; nullopt means the process's own environment
  // without the default list of secrets (platform/os/spawn.h).
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty means this process's
  // Standard input from a pipe whose write end the caller gets (stdin_fd)
  // instead of the null device.
  bool pipe_stdin = false;
  // Everything the program starts ends with zedod (platform/os/spawn.h).
  bool guard_tree = false;
};

// A started child, not yet reaped. Its process group id is its pid.
struct ChildProcess {
  pid_t pid = -1;
  platform::os::UniqueFd
      pidfd;  // readable once the child has exited; may be invalid on old kernels
  platform::os::UniqueFd stdout_fd;  // read ends, non-blocking
  platform::os::UniqueFd stderr_fd;
  platform::os::UniqueFd stdin_fd;  // write end, non-blocking; only with pipe_stdin
};

// Starts the child. Failures: "exec: "<name>": executable file not found in
// $PATH", "chdir <dir>: ...", or "fork/exec <program>: ...".
base::Result<ChildProcess> Spawn(const SpawnOptions& options);

// This process's environment as "NAME=value" entries.
using platform::os::CurrentEnvironment;

// Whether the child has exited (without reaping it).
bool HasExited(pid_t pid);

// Reaps the child, waiting for it; the wait status, or nullopt when it could
// not be waited for.
std::optional<int> Reap(pid_t pid);

// Sends `sig` to the whole process group `pgid`; a group that is gone is no error.
base::Status SignalProcessGroup(pid_t pgid, int sig);

// False for ids of 0 and below and for processes that no longer exist; true
// when the null signal reaches the process or fails for another reason (such
// as a process of another user).
bool IsProcessAlive(pid_t pid);

// How much one read of a child's pipe takes at most.
inline constexpr size_t kPipeReadChunk = 32768;

// Reads what one pipe has ready: up to `max` bytes appended to `out`.
// Returns false at the end of the stream or on a read failure.
bool ReadReady(int fd, size_t max, std::string& out);

// Which of a child's open output pipes are ready to read (data or their end).
struct PipesReady {
  bool out = false;
  bool err = false;
};
// Waits until stdout or stderr of `child` (those still open) is ready or
// `cancel_fd` is readable; without a cancel descriptor (-1) it wakes every
// `fallback_ms` instead, so the caller can look at its context. Nothing ready
// after an interruption or a wake-up is no error; nullopt when poll fails.
std::optional<PipesReady> WaitPipes(const ChildProcess& child, int cancel_fd, int fallback_ms);

// The size asked for the output pipes of a spawned child, so a fast writer
// fills fewer, larger reads (the kernel may grant less).
inline constexpr int kChildPipeSize = 1 << 20;
// How much one read of a command's output takes at most, and how much
// ReadAvailable gathers before handing it on.
inline constexpr size_t kOutputReadChunk = 256 * 1024;
inline constexpr size_t kOutputGatherLimit = 1 << 20;

// Reads a non-blocking pipe until it is empty (or `limit` bytes were
// appended to `out`), kOutputReadChunk at a time. Returns false at the end
// of the stream or on a read failure, with what was read before it in `out`.
bool ReadAvailable(int fd, size_t limit, std::string& out);

// Writes what a non-blocking pipe takes of `data` without raising SIGPIPE
// when the reader is gone: the bytes written (0 when the pipe is full), or
// nullopt when the pipe cannot take more ever (reader gone, or a failure).
std::optional<size_t> WriteReady(int fd, std::string_view data);

}  // namespace zedod::cli::localenv
