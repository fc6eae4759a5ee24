// Starting a child process. Every program this process runs is started
// here, so that two rules hold for all of them:
//   - the environment never holds the program's own credentials, and, unless
//     the starter builds one of its own, none of the default list of secrets
//     either (child_env.h);
//   - no descriptor beyond standard input, output and error is inherited.
//     Descriptors are opened close-on-exec throughout the program; the child
//     also closes every descriptor above 2 before it runs the program, so one
//     opened without the flag (by a library) cannot leak either;
//   - unless asked otherwise, the child dies with this process, however it
//     ends (kill -9 included): the kernel sends it SIGKILL then. What the
//     child starts in turn ends with this process only when it runs under
//     the guard (`guard_tree`, guard/main.cpp): commands and hooks do.
// Any thread. The kernel ties a child to the thread that started it, not to
// the process, so every child is started from one thread that lives as long
// as the process; callers wait for it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::platform::os {

// What one of the child's standard descriptors is, beside a descriptor of
// this process to duplicate onto it.
inline constexpr int kChildNullDevice = -1;  // the null device
inline constexpr int kChildInherit = -2;     // this process's own

struct SpawnRequest {
  std::string program;            // looked up on the search path when it holds no "/"
  std::vector<std::string> args;  // after the program name
  // "NAME=value" entries; nullopt: ScrubbedEnvironment(). Either way the
  // program's own credentials are taken out.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: this process's
  int stdin_fd = kChildNullDevice;
  int stdout_fd = kChildNullDevice;
  int stderr_fd = kChildNullDevice;
  // A process group of its own (its id is the child's pid). A program that
  // reads the terminal (the editor) stays in the terminal's group.
  bool own_group = true;
  // Default signal handling and nothing blocked, whatever this process
  // ignores or blocks.
  bool default_signals = true;
  // Killed (SIGKILL) when this process ends. Off only for a program meant
  // to outlive it (the browser an opener starts may be that program).
  bool die_with_parent = true;
  // Run under the guard found beside this program ("zedod-guard"), so that
  // every process the child starts, in its group or not, ends with this
  // process too. The pid is then the guard's, which ends as the program
  // ends, and its process group is the program's. Without the guard beside
  // this program (a test binary) the program starts on its own.
  bool guard_tree = false;
};

// The guard's file name, looked for in the folder of this executable.
inline constexpr std::string_view kGuardName = "zedod-guard";

// Starts the child: its pid, or the error number of the failure as
// posix_spawn reports it (ENOENT for a program not found).
std::expected<pid_t, int> SpawnProcess(const SpawnRequest& request);

// Marks `fd` close-on-exec, for descriptors a library opens without the
// flag (Asio's sockets).
void SetCloseOnExec(int fd);

// The first executable file `name` on an absolute entry of `search_path`
// (entries separated by ":"), or an empty text. Empty and relative entries,
// the current folder among them, name whatever folder a program happens to
// run in and are skipped.
std::string FindOnAbsolutePath(std::string_view name, std::string_view search_path);

// The environment a child started with `env` gets (see SpawnRequest::env).
std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env);

}  // namespace zedod::platform::os
