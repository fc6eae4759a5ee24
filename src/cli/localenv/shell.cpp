#include "cli/localenv/shell.h"

#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "cli/localenv/child_env.h"
#include "cli/localenv/end_truncating_accumulator.h"
#include "cli/localenv/group_stopper.h"
#include "cli/localenv/process.h"

namespace zedod::cli::localenv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still read after the command's process has exited, for
// standard output and then for standard error: a background child may keep
// the pipes open for ever.
constexpr milliseconds kDrainWait{200};

// A command word list and whether longer commands match too.
struct GracefulCommand {
  std::vector<std::string_view> tokens;
  bool prefix;
};

// Package installs and builds, which deserve a chance to clean up.
const std::vector<GracefulCommand>& GracefulCommands() {
  static const std::vector<GracefulCommand> rows = {
      {{"npm", "install"}, true},
      {{"npm", "ci"}, true},
      {{"pnpm", "install"}, true},
      {{"pnpm", "i"}, true},
      {{"yarn", "install"}, true},
      {{"yarn"}, false},
      {{"bun", "install"}, true},
      {{"pip", "install"}, true},
      {{"poetry", "install"}, true},
      {{"bundle", "install"}, true},
      {{"composer", "install"}, true},
      {{"uv", "sync"}, true},
      {{"go", "mod", "download"}, true},
      {{"cargo", "fetch"}, true},
      {{"npm", "run", "build"}, true},
      {{"pnpm", "build"}, true},
      {{"yarn", "build"}, true},
      {{"bun", "run", "build"}, true},
      {{"next", "build"}, true},
      {{"vite", "build"}, true},
      {{"turbo", "build"}, true},
      {{"webpack"}, true},
      {{"rollup"}, true},
      {{"tsc", "--build"}, true},
      {{"go", "build"}, true},
      {{"cargo", "build"}, true},
      {{"xcodebuild"}, true},
      {{"prisma", "generate"}, true},
      {{"prisma", "migrate"}, true},
      {{"drizzle-kit"}, true},
      {{"protoc"}, true},
      {{"buf", "generate"}, true},
      {{"openapi-generator"}, true},
      {{"graphql-codegen"}, true},
  };
  return rows;
}

bool StartsWith(const std::vector<std::string_view>& tokens,
                const std::vector<std::string_view>& row, bool prefix) {
  if (tokens.size() < row.size() || (!prefix && tokens.size() != row.size())) return false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (tokens[i] != row[i]) return false;
  }
  return true;
}

size_t KeepBound(size_t keep) { return keep == 0 ? std::numeric_limits<size_t>::max() : keep; }

// Both output streams of one command, kept up to the cap each.
class OutputCollector {
 public:
  // `keep`: bytes of each stream's text held (0: all within the cap).
  explicit OutputCollector(size_t keep)
      : out_(kShellOutputCap, KeepBound(keep)), err_(kShellOutputCap, KeepBound(keep)) {}

  // Reads what `fd` has ready, until the pipe is empty, into the stream's
  // buffer and the handler; false at the end of the stream.
  bool Pump(int fd, bool is_stdout, const env::OutputHandler& handler) {
    chunk_.clear();
    const bool open = ReadAvailable(fd, kOutputGatherLimit, chunk_);
    if (!chunk_.empty()) {
      (is_stdout ? out_ : err_).WriteString(chunk_);
      if (handler) handler(chunk_);
    }
    return open;
  }

  // The result's texts, and the whole texts' figures where they were cut.
  void Fill(env::ShellResult& result) const {
    result.stdout_text = out_.String();
    result.stderr_text = err_.String();
    result.stdout_whole = out_.Figures();
    result.stderr_whole = err_.Figures();
  }

 private:
  EndTruncatingAccumulator out_;
  EndTruncatingAccumulator err_;
  std::string chunk_;
};

// The descriptors one wait watches: output, error, input, process, cancel.
using PollSet = std::array<pollfd, 5>;

// One command from start to its end or its stop.
class CommandRun {
 public:
  CommandRun(ChildProcess child, const env::OutputHandler& handler, std::string_view input,
             size_t keep)
      : child_(std::move(child)), handler_(handler), input_(input), output_(keep) {}

  // Waits for the process's end (true) or the context's (false), reading
  // output meanwhile.
  bool WaitForExitOrCancel(const base::Context& ctx) {
    const int cancel_fd = ctx.CancelFd();
    // The process is looked at first, then only when its pidfd or a pipe
    // says something changed (or on every pass without a pidfd).
    bool look = true;
    for (;;) {
      if (look && HasExited(child_.pid)) {
        child_.stdin_fd.Reset();
        return true;
      }
      if (ctx.Done()) return false;
      PollSet fds{};
      size_t n = 0;
      const int out_slot = AddPipe(fds, n, child_.stdout_fd);
      const int err_slot = AddPipe(fds, n, child_.stderr_fd);
      int in_slot = -1;
      if (child_.stdin_fd) {
        in_slot = static_cast<int>(n);
        fds[n++] = {child_.stdin_fd.get(), POLLOUT, 0};
      }
      int pid_slot = -1;
      if (child_.pidfd) {
        pid_slot = static_cast<int>(n);
        fds[n++] = {child_.pidfd.get(), POLLIN, 0};
      }
      if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
      // Without a pidfd or a cancel descriptor, look again every 10 ms.
      const int timeout = child_.pidfd && cancel_fd >= 0 ? -1 : 10;
      const int ready = ::poll(fds.data(), n, timeout);
      if (ready < 0 && errno != EINTR) return HasExited(child_.pid);
      look = pid_slot < 0 || ready <= 0 || fds[pid_slot].revents != 0 || HungUp(fds, out_slot) ||
             HungUp(fds, err_slot);
      PumpReady(fds, out_slot, err_slot);
      if (in_slot >= 0 && fds[in_slot].revents != 0) FeedInput();
    }
  }

  // After the process exited: reads on until standard output ends or the
  // drain wait runs out; only when it ended, waits for standard error the same way.
  void Drain() {
    if (!DrainUntil(child_.stdout_fd, Clock::now() + kDrainWait)) return;
    DrainUntil(child_.stderr_fd, Clock::now() + kDrainWait);
  }

  // The exit code from the process's wait status: -1 after a signal.
  std::optional<int> Reap() {
    auto status = localenv::Reap(child_.pid);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -1;
  }

  ChildProcess& child() { return child_; }
  const OutputCollector& output() const { return output_; }

 private:
  // Writes what the input pipe takes; closes it once all is written or the
  // command stopped reading.
  void FeedInput() {
    auto n = WriteReady(child_.stdin_fd.get(), input_);
    if (n) input_.remove_prefix(*n);
    if (!n || input_.empty()) child_.stdin_fd.Reset();
  }

  static bool HungUp(const PollSet& fds, int slot) {
    return slot >= 0 && (fds[slot].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  static int AddPipe(PollSet& fds, size_t& n, const platform::os::UniqueFd& fd) {
    if (!fd) return -1;
    fds[n] = {fd.get(), POLLIN, 0};
    return static_cast<int>(n++);
  }

  void PumpReady(const PollSet& fds, int out_slot, int err_slot) {
    if (out_slot >= 0 && fds[out_slot].revents != 0 &&
        !output_.Pump(child_.stdout_fd.get(), true, handler_)) {
      child_.stdout_fd.Reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 &&
        !output_.Pump(child_.stderr_fd.get(), false, handler_)) {
      child_.stderr_fd.Reset();
    }
  }

  // Reads both pipes until `target` ends or `deadline` passes; whether it ended.
  bool DrainUntil(const platform::os::UniqueFd& target, Clock::time_point deadline) {
    while (target) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      PollSet fds{};
      size_t n = 0;
      const int out_slot = AddPipe(fds, n, child_.stdout_fd);
      const int err_slot = AddPipe(fds, n, child_.stderr_fd);
      if (::poll(fds.data(), n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return false;
      }
      PumpReady(fds, out_slot, err_slot);
    }
    return true;
  }

  ChildProcess child_;
  const env::OutputHandler& handler_;
  std::string_view input_;  // what standard input has still to take
  OutputCollector output_;
};

std::vector<std::string> CommandEnvironment(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  // The program's own credentials never reach a child; without an
  // environment of the caller's choosing, neither does anything on the
  // default list of secrets.
  const std::vector<std::string> base =
      env ? ScrubEnvironment(*env, OwnCredentialEnvPatterns())
          : ScrubEnvironment(CurrentEnvironment(), DefaultEnvScrubPatterns());
  out.reserve(base.size() + 1);
  for (const auto& entry : base) {
    if (!entry.starts_with("GIT_EDITOR=")) out.push_back(entry);
  }
  out.emplace_back("GIT_EDITOR=true");  // git must never open an editor
  return out;
}

}  // namespace

bool LooksLikeEnvAssignment(std::string_view token) {
  return !token.empty() && !token.starts_with('=') && !token.ends_with('=') &&
         token.find('=') != std::string_view::npos;
}

std::vector<std::string_view> ShellCommandTokens(std::string_view command_text) {
  std::vector<std::string_view> tokens = base::Fields(base::TrimSpace(command_text));
  size_t skip = 0;
  while (skip < tokens.size() && LooksLikeEnvAssignment(tokens[skip])) ++skip;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(skip));
  return tokens;
}

StopStrategy ShellStrategyForCommand(std::string_view command_text) {
  const auto tokens = ShellCommandTokens(command_text);
  for (const auto& row : GracefulCommands()) {
    if (StartsWith(tokens, row.tokens, row.prefix)) return StopStrategy::kGraceful;
  }
  return StopStrategy::kKill;
}

base::Result<env::ShellResult> ExecuteCommandStreaming(
    const base::Context& ctx, std::chrono::nanoseconds timeout, const env::OutputHandler& handler,
    std::string_view program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& env, std::string_view command_text,
    const CommandInput& input) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  struct CancelOnReturn {
    base::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  SpawnOptions options;
  if (program.empty()) {
    options.program = "bash";
    options.args = {"-c", std::string(command_text)};
  } else {
    options.program = std::string(program);
    options.args = args;
  }
  std::string text(command_text);
  if (text.empty()) {
    text = options.program;
    for (const auto& a : options.args) text += " " + a;
  }
  options.env = CommandEnvironment(env);
  options.dir = input.dir;
  options.pipe_stdin = input.stdin_text.has_value();
  // Commands and hooks may leave processes behind on purpose (a server
  // started with nohup); none of them outlives zedod.
  options.guard_tree = true;

  auto child = Spawn(options);
  if (!child) {
    return base::Fail(env::NewShellError({std::string(env::kShellSpawnFailed), child.error()}));
  }
  if (input.stdin_text && input.stdin_text->empty()) child->stdin_fd.Reset();
  const std::string_view stdin_view =
      input.stdin_text ? std::string_view(*input.stdin_text) : std::string_view();
  CommandRun run(std::move(*child), handler, stdin_view, input.keep_bytes);

  if (run.WaitForExitOrCancel(run_ctx)) {
    auto code = run.Reap();
    run.Drain();
    if (!code) {
      return base::Fail(env::NewShellError({std::string(env::kShellSpawnFailed),
                                            base::Error("wait: the process could not be reaped")}));
    }
    env::ShellResult result{.exit_code = *code};
    run.output().Fill(result);
    result.reason = std::string(*code == 0 ? env::kShellCompleted : env::kShellNonZeroExit);
    return result;
  }

  const bool timed_out = run_ctx.Err() && base::Is(*run_ctx.Err(), base::kDeadlineExceeded);
  env::ShellResult result{.exit_code = timed_out ? kShellTimedOutCode : kShellCancelledCode};
  run.output().Fill(result);
  result.reason = std::string(timed_out ? env::kShellTimedOut : env::kShellUserCancelled);
  result.process_done = std::make_shared<env::DoneSignal>(1);
  GroupStopper::Instance().Stop(std::move(run.child()), ShellStrategyForCommand(text),
                                result.process_done);
  return result;
}

base::Result<env::ShellResult> Shell::Execute(const base::Context& ctx, std::string_view command,
                                              std::chrono::nanoseconds timeout) {
  return ExecuteStreaming(ctx, command, timeout, nullptr);
}

base::Result<env::ShellResult> Shell::ExecuteStreaming(const base::Context& ctx,
                                                       std::string_view command,
                                                       std::chrono::nanoseconds timeout,
                                                       env::OutputHandler handler) {
  std::optional<std::vector<std::string>> env;
  if (scrub_patterns_) env = ScrubEnvironment(CurrentEnvironment(), *scrub_patterns_);
  return ExecuteCommandStreaming(ctx, timeout, handler, "bash", {"-c", std::string(command)}, env,
                                 command);
}

}  // namespace zedod::cli::localenv
