// The base prompt and the environment section, built from git and uname.
#include "cli/prompt/dynamic.h"

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/text.h"
#include "cli/localenv/process.h"
#include "permission/bashperm/git_programs.h"
#include "platform/os/safe_git.h"
#include "prompt/prompt.h"

namespace zedod::cli::prompt {
namespace {

constexpr std::string_view kGitStatusHeader =
    "gitStatus: This is the git status at the start of the conversation. Note that this status "
    "is a snapshot in time, and will not update during the conversation.\n";

// A started program whose standard output is collected by Finish.
class Command {
 public:
  explicit Command(const localenv::SpawnOptions& options) {
    auto child = localenv::Spawn(options);
    if (child) child_ = std::move(*child);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // A command never collected is killed and reaped.
  ~Command() {
    if (!child_) return;
    (void)localenv::SignalProcessGroup(child_->pid, SIGKILL);
    (void)localenv::Reap(child_->pid);
  }

  // Standard output, or nullopt when the program did not start, failed, or
  // `ctx` ended first (it is then killed).
  std::optional<std::string> Finish(const base::Context& ctx) {
    if (!child_) return std::nullopt;
    localenv::ChildProcess child = std::move(*child_);
    child_.reset();
    std::string out;
    std::string discard;
    const int cancel_fd = ctx.CancelFd();
    bool cancelled = false;
    while (child.stdout_fd || child.stderr_fd) {
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      const std::optional<localenv::PipesReady> ready = localenv::WaitPipes(child, cancel_fd, 10);
      if (!ready) break;
      if (ready->out &&
          !localenv::ReadReady(child.stdout_fd.get(), localenv::kPipeReadChunk, out)) {
        child.stdout_fd.Reset();
      }
      if (ready->err) {
        discard.clear();
        if (!localenv::ReadReady(child.stderr_fd.get(), localenv::kPipeReadChunk, discard)) {
          child.stderr_fd.Reset();
        }
      }
    }
    if (cancelled || child.stdout_fd || child.stderr_fd) {
      (void)localenv::SignalProcessGroup(child.pid, SIGKILL);
    }
    std::optional<int> status = localenv::Reap(child.pid);
    if (cancelled || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return std::nullopt;
    }
    return out;
  }

 private:
  std::optional<localenv::ChildProcess> child_;
};

// git with `args` in `dir`, run so that nothing the repository configures
// runs with it (safe_git.h).
localenv::SpawnOptions GitAt(std::vector<std::string> args, std::string_view dir) {
  platform::os::GitCommand git = platform::os::SafeGit(std::move(args));
  return {.program = std::move(git.program),
          .args = std::move(git.args),
          .env = std::move(git.env),
          .dir = std::string(dir)};
}

// What `uname -sr` prints, read from the kernel without starting the
// program; nothing when the call fails or `ctx` has ended.
std::optional<std::string> KernelNameAndRelease(const base::Context& ctx) {
  struct utsname names {};
  if (ctx.Done() || ::uname(&names) != 0) return std::nullopt;
  return std::string(names.sysname) + " " + names.release;
}

// The output trimmed of surrounding white space; "" when the command failed.
std::string Trimmed(const base::Context& ctx, Command& cmd) {
  auto out = cmd.Finish(ctx);
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

// The short status as git printed it: only the white space after the last
// line and empty lines before the first go. The first line's leading blank
// is part of its status code (" M" is a change not yet staged).
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string StatusLines(const base::Context& ctx, Command& cmd) {
  auto out = cmd.Finish(ctx);
  if (!out) return "";
  std::string_view s = *out;
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  size_t start = 0;
  for (size_t i = 0; i < s.size() && IsBlank(s[i]); ++i) {
    if (s[i] == '\n') start = i + 1;
  }
  return std::string(s.substr(start));
}

std::string MainBranchOf(std::string_view listing) {
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    line = base::TrimSpace(line);
    if (line == "main" || line == "master") return std::string(line);
  }
  return "main";
}

// The snapshot from the outputs of the three git commands.
std::string FormatGitStatus(std::string_view branch, std::string_view main_branch,
                            std::string_view status, std::string_view log) {
  std::string s(kGitStatusHeader);
  s += fmt::format("Current branch: {}\n", branch);
  s += fmt::format("\nMain branch (you will usually use this for PRs): {}\n", main_branch);
  s += "\nStatus:\n";
  s += status.empty() ? std::string_view("(clean)") : status;
  s += "\n";
  if (!log.empty()) {
    s += "\nRecent commits:\n";
    s += log;
    s += "\n";
  }
  return s;
}

std::string ShellName() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == 0) return "";
  std::string_view path(shell);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (path == "/") return "/";
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program `git status` would run for the repository at `cwd`, if its
// configuration names any (a file-system monitor, a post-index-change hook,
// clean filters, the same in submodules); the status is then not read.
std::optional<std::string> StatusProgram(std::string_view cwd) {
  std::string dir(cwd);
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  const char* home = std::getenv("HOME");
  return permission::bashperm::RepositoryProgram(dir, home != nullptr ? home : "");
}

// The snapshot's git commands, each started when made, so that they run side
// by side and the snapshot costs about one git's wall time; read in turn by
// Format. A command made and never read is killed and reaped.
struct SnapshotCommands {
  // `list_branches`: whether `git branch --list` must tell the main branch
  // (on the branch main, main exists and is the answer whatever else does).
  SnapshotCommands(std::string_view cwd, bool list_branches)
      : status_program(StatusProgram(cwd)), log(GitAt({"log", "--oneline", "-5"}, cwd)) {
    if (list_branches) branches.emplace(GitAt({"branch", "--list", "main", "master"}, cwd));
    if (!status_program) status.emplace(GitAt({"status", "--short"}, cwd));
  }

  std::string Format(const base::Context& ctx, std::string_view branch) {
    const std::string main = branch == "main" || !branches
                                 ? std::string("main")
                                 : MainBranchOf(Trimmed(ctx, *branches));
    const std::string lines =
        status ? StatusLines(ctx, *status)
               : "(not read: the repository names a program git status would run: " +
                     *status_program + ")";
    return FormatGitStatus(branch, main, lines, Trimmed(ctx, log));
  }

  std::optional<std::string> status_program;
  std::optional<Command> branches;
  std::optional<Command> status;
  Command log;
};

}  // namespace

std::string GitCmd(const base::Context& ctx, std::string_view cwd,
                   const std::vector<std::string>& args) {
  Command cmd(GitAt(args, cwd));
  return Trimmed(ctx, cmd);
}

std::string OSVersion(const base::Context& ctx) {
  auto out = KernelNameAndRelease(ctx);
  return out ? std::string(base::TrimSpace(*out)) : std::string(kOSVersionFallback);
}

std::string DetectMainBranch(const base::Context& ctx, std::string_view cwd) {
  return MainBranchOf(GitCmd(ctx, cwd, {"branch", "--list", "main", "master"}));
}

std::string GitStatus(const base::Context& ctx, std::string_view cwd, std::string_view branch) {
  SnapshotCommands commands(cwd, branch != "main");
  return commands.Format(ctx, branch);
}

std::string BuildDynamicContext(const base::Context& ctx, std::string_view cwd) {
  // Where no `.git` entry or git directory lies on the way up, git could
  // find no repository, and none starts: each git costs a few milliseconds.
  // Otherwise the snapshot's commands start beside the one that tells
  // whether this is a repository at all, and are dropped when it is not.
  std::optional<Command> head;
  std::optional<SnapshotCommands> snapshot;
  if (platform::os::RepositoryHintsOnTheWayUp(cwd).Any()) {
    head.emplace(GitAt({"rev-parse", "--abbrev-ref", "HEAD"}, cwd));
    snapshot.emplace(cwd, true);
  }
  const std::string branch = head ? Trimmed(ctx, *head) : std::string();
  std::string s = "# Environment\n";
  s += fmt::format(" - Primary working directory: {}\n", cwd);
  s += fmt::format(" - Is a git repository: {}\n", branch.empty() ? "false" : "true");
  s += fmt::format(" - Platform: {}\n", kPlatform);
  if (std::string shell = ShellName(); !shell.empty()) {
    s += fmt::format(" - Shell: {}\n", shell);
  }
  if (std::string os = OSVersion(ctx); !os.empty()) s += fmt::format(" - OS Version: {}\n", os);
  if (!branch.empty()) {
    s += "\n";
    s += snapshot->Format(ctx, branch);
  }
  return s;
}

std::vector<provider::SystemBlock> BuildSystemBlocksForProvider(const base::Context& ctx,
                                                                std::string_view cwd,
                                                                std::string_view extra,
                                                                std::string_view vendor) {
  std::string env = BuildDynamicContext(ctx, cwd);
  std::string second;
  if (extra.empty()) {
    second = std::move(env);
  } else {
    second.reserve(extra.size() + 2 + env.size());
    second.append(extra).append("\n\n").append(env);
  }
  std::vector<provider::SystemBlock> blocks;
  blocks.push_back({::zedod::prompt::SystemPromptFor(vendor), true});
  blocks.push_back({std::move(second), false});
  return blocks;
}

std::vector<provider::SystemBlock> BuildSystemBlocks(const base::Context& ctx, std::string_view cwd,
                                                     std::string_view extra,
                                                     std::string_view model) {
  const size_t slash = model.find('/');
  std::string_view vendor = (slash == std::string_view::npos || slash == 0)
                                ? std::string_view("anthropic")
                                : model.substr(0, slash);
  return BuildSystemBlocksForProvider(ctx, cwd, extra, vendor);
}

}  // namespace zedod::cli::prompt
