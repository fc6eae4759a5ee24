/*
 * Runs ripgrep as a child process, collects both of its output streams and turns the way it ended
 * into text or a tagged error. ExecRg picks the program, ExecRgWith adds one retry on a single
 * thread, ExecRgOnce interprets a single run, and Run does the process work beneath them. A run
 * ends when both pipes close, the time limit passes or the caller's context ends; in the last two
 * cases the process group is killed before the child is reaped. The only state kept between runs
 * is the program path, looked up once.
 */
#include "cli/localenv/ripgrep.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/duration.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/localenv/process.h"
#include "platform/os/os_error.h"
#include "platform/os/spawn.h"

namespace zedod::cli::localenv {
namespace {

// Empty payload types that mark an error's kind. The Is... functions below look for them by type,
// so callers need not compare message texts.
struct RgTimeoutError {};
struct RgUserError {};
struct EagainError {};

std::string ExecutablePath() {
  std::array<char, 4096> buf;
  // readlink adds no terminating zero, so the returned length alone bounds the text. A failure
  // gives an empty path, which makes FindRgIn skip the look beside the executable.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The outcome of one run: how it ended and what it wrote.
struct RunOutcome {
  std::string out;  // at most kRgOutputCap bytes
  std::string err;
  bool timed_out = false;                // the time limit ran out
  std::optional<base::Error> cancelled;  // the caller's context ended first
  std::optional<int> status;             // the wait status
};

// Fails only when the child cannot be started. Whatever happens after that, a time-out or
// cancellation included, is reported through RunOutcome for ExecRgOnce to judge.
base::Result<RunOutcome> Run(const base::Context& ctx, std::string_view program,
                             const std::vector<std::string>& args, std::string_view folder,
                             std::chrono::nanoseconds limit) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  // Cancels the derived context on every way out, the early return after a failed Spawn included.
  struct CancelOnReturn {
    base::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  auto child = Spawn({.program = std::string(program), .args = args, .dir = std::string(folder)});
  if (!child) return base::Fail(child.error());
  RunOutcome outcome;
  std::string chunk;
  // Keeps the first kRgOutputCap bytes of standard output, dropping the rest
  // without a word so that ripgrep runs to its end.
  auto pump = [&](platform::os::UniqueFd& fd, bool is_stdout) {
    chunk.clear();
    const bool open = ReadReady(fd.get(), kPipeReadChunk, chunk);
    if (is_stdout) {
      // The inner min keeps the unsigned subtraction from wrapping. With 20971000 of the 20971520
      // bytes kept, room is 520 and a chunk of 32768 adds only its first 520; once the cap is
      // reached, room is 0 and chunks are read but not kept.
      const size_t room = kRgOutputCap - std::min(kRgOutputCap, outcome.out.size());
      outcome.out.append(chunk, 0, std::min(room, chunk.size()));
    } else {
      outcome.err += chunk;
    }
    // Closing the pipe takes it out of the waiting, and the loop ends once both are closed. The
    // last chunk has been stored by then, since a read can report the end after delivering data.
    if (!open) fd.Reset();
  };

  const int cancel_fd = run_ctx.CancelFd();
  // Until both pipes end (ripgrep has exited or closed them) or time is up.
  while (child->stdout_fd || child->stderr_fd) {
    // Checked before each wait, so a context that has already ended stops the run without another
    // read. The error tells the time limit apart from a cancellation by the caller.
    if (run_ctx.Done()) {
      const auto why = run_ctx.Err();
      if (why && base::Is(*why, base::kDeadlineExceeded)) {
        outcome.timed_out = true;
      } else {
        outcome.cancelled = why.value_or(base::kCanceled);
      }
      break;
    }
    // The 10 is the wake-up interval in milliseconds when the context has no descriptor to wait
    // on; the check above then notices its end.
    const auto ready = WaitPipes(*child, cancel_fd, 10);
    if (!ready) break;
    if (ready->out) pump(child->stdout_fd, true);
    if (ready->err) pump(child->stderr_fd, false);
  }
  // The kill must come before Reap, which waits for the child: a program still running would
  // otherwise hold the call far past its limit. The signal goes to the whole group, so processes
  // the child started there end too.
  if (outcome.timed_out || outcome.cancelled) {
    (void)SignalProcessGroup(child->pid, SIGKILL);
  }
  outcome.status = Reap(child->pid);
  return outcome;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return fmt::format("signal: {}", name);
  }
  return "wait: unexpected status";
}

// Whether every complaint on ripgrep's error output is about one entry it
// could not open or read: "./locked: Permission denied (os error 13)". A bad
// pattern or an unknown file type reads differently.
bool OnlyUnreadableEntries(std::string_view err) {
  // Stays false for empty or blank error output, so exit status 2 without any complaint is still
  // reported as an error.
  bool any = false;
  while (!err.empty()) {
    const size_t nl = err.find('\n');
    std::string_view line = base::TrimSpace(err.substr(0, nl));
    err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
    if (line.empty()) continue;
    if (!line.ends_with(")")) return false;
    const size_t open = line.rfind(" (os error ");
    if (open == std::string_view::npos) return false;
    // The marker " (os error " is 11 characters long, so the code runs from open + 11 up to the
    // closing bracket. For "(os error 13)" that leaves "13"; an empty or non-numeric code is
    // refused.
    const std::string_view code = line.substr(open + 11, line.size() - 1 - (open + 11));
    if (code.empty() || code.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    any = true;
  }
  return any;
}

}  // namespace

std::string FindRgIn(std::string_view executable_path, std::string_view search_path) {
  if (!executable_path.empty()) {
    std::string exe(executable_path);
    // Makes "./zedod" and "zedod" alike before the current folder is put in front of a relative
    // path.
    if (exe.starts_with("./")) exe.erase(0, 2);
    if (!base::path::IsAbs(exe)) {
      std::array<char, 4096> cwd;
      if (::getcwd(cwd.data(), cwd.size()) != nullptr) exe = base::path::Join(cwd.data(), exe);
    }
    const std::string beside = base::path::Join(base::path::Dir(exe), "rg");
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  // Relative entries (the current folder among them) are not trusted.
  return platform::os::FindOnAbsolutePath("rg", search_path);
}

std::string FindRg() {
  // Initialised once even when several threads arrive together. A later change of PATH, or a
  // ripgrep installed afterwards, is not noticed by this process.
  static const std::string found = [] {
    const char* path = std::getenv("PATH");
    return FindRgIn(ExecutablePath(), path == nullptr ? "" : path);
  }();
  return found;
}

bool RgAvailable() { return !FindRg().empty(); }

base::Result<std::string> ExecRgOnce(const base::Context& ctx,
                                                  std::string_view program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view folder,
                                                  std::chrono::nanoseconds limit) {
  auto outcome = Run(ctx, program, args, folder, limit);
  if (!outcome) {
    // Starting the process can itself fail for lack of resources. That gets the same tag as the
    // ripgrep-reported case below, so ExecRgWith retries both.
    if (platform::os::Errno(outcome.error()) == EAGAIN) {
      return base::Fail(base::Error(outcome.error().What())
                            .WithCause(outcome.error(), false)
                            .WithPayload(EagainError{}));
    }
    return base::Fail(base::Wrap(outcome.error(), "ripgrep failed"));
  }
  // Looked at before the exit status, because a killed run's status only reflects the SIGKILL sent
  // by Run.
  if (outcome->timed_out) {
    if (!outcome->out.empty()) return std::move(outcome->out);
    return base::Fail(
        base::Errorf("ripgrep timed out after {}. Try a more specific path or pattern.",
                     base::FormatDuration(limit))
            .WithPayload(RgTimeoutError{}));
  }
  if (outcome->cancelled) return base::Fail(base::Wrap(*outcome->cancelled, "ripgrep failed"));
  // The -1 is a mere filler; it is not interpreted, since the test below first asks whether there
  // is a status.
  const int status = outcome->status.value_or(-1);
  if (outcome->status && WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::move(outcome->out);
    // Ripgrep exits with 1 when nothing matched, which is a valid empty answer and not a failure.
    if (WEXITSTATUS(status) == 1) return std::string();
    // Entries ripgrep could not read do not spoil what it found elsewhere.
    if (WEXITSTATUS(status) == 2 && OnlyUnreadableEntries(outcome->err)) {
      return std::move(outcome->out);
    }
    if (WEXITSTATUS(status) == 2) {
      return base::Fail(base::Errorf("ripgrep error: {}", base::TrimSpace(outcome->err))
                            .WithPayload(RgUserError{}));
    }
  }
  base::Error run_error(outcome->status ? ExitText(status)
                                        : "wait: the process could not be reaped");
  // Reached after a signal, a failed reap or an exit status other than 0, 1 and 2. The error
  // output then decides between a retry and a plain failure.
  if (outcome->err.find("EAGAIN") != std::string::npos) {
    return base::Fail(run_error.WithPayload(EagainError{}));
  }
  return base::Fail(base::Wrap(run_error, "ripgrep failed"));
}

base::Result<std::string> ExecRgWith(const base::Context& ctx,
                                                  std::string_view program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view folder,
                                                  std::chrono::nanoseconds limit) {
  auto first = ExecRgOnce(ctx, program, args, folder, limit);
  // Success and every other kind of error return at once. The second run's result is final,
  // whatever it is, and it gets the full limit again, so with 20 seconds a call may take about 40.
  if (first || !IsEAGAIN(first.error())) return first;
  std::vector<std::string> single_thread = args;
  single_thread.push_back("-j");
  single_thread.push_back("1");
  return ExecRgOnce(ctx, program, single_thread, folder, limit);
}

base::Result<std::string> ExecRg(const base::Context& ctx,
                                              const std::vector<std::string>& args,
                                              std::string_view folder) {
  const std::string program = FindRg();
  if (program.empty()) return base::Fail(base::Error("ripgrep not available"));
  return ExecRgWith(ctx, program, args, folder, kRgTimeLimit);
}

bool IsRgTimeoutError(const base::Error& err) { return base::As<RgTimeoutError>(err) != nullptr; }
bool IsRgUserError(const base::Error& err) { return base::As<RgUserError>(err) != nullptr; }
bool IsEAGAIN(const base::Error& err) { return base::As<EagainError>(err) != nullptr; }

}  // namespace zedod::cli::localenv
