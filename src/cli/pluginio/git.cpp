/*
 * Runs git as a child process for cloning, pulling, checking out one sub-folder and reading the
 * current commit. The public functions build argument lists and hand them to RunGit, which polls
 * git's pipes, its exit and the context together, then kills the process group and reaps git.
 * RunGit returns the bare cause and the error text separately, and CommandError joins them under a
 * heading. Values that could be taken for options pass ValidateGitArg first in the two functions
 * that clone.
 */
#include "cli/pluginio/git.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/text.h"
#include "cli/localenv/process.h"
#include "cli/pluginio/local_tree.h"
#include "platform/os/os_error.h"
#include "platform/os/safe_git.h"

namespace zedod::cli::pluginio {
namespace {

struct GitOutcome {
  std::string out;  // only when asked for
  std::string err;  // capped at kGitErrorCap
};

// Turns a wait status into text: exit code 128 gives "exit status 128", death by SIGKILL gives
// "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGKILL ? "signal: killed"
                                       : fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return "wait: unexpected status";
}

// Runs git with `args` after the stall limits. The error is the command's
// failure (start failure, exit status or the context's end); the collected
// standard error comes back beside it.
base::Result<GitOutcome> RunGit(const base::Context& ctx, const GitOptions& options,
                                std::vector<std::string> args, bool want_stdout,
                                std::string& err_out) {
  // The -c settings are options of git itself, so they must come before the subcommand in args.
  std::vector<std::string> full = {
      "-c", fmt::format("http.lowSpeedLimit={}", options.low_speed_limit), "-c",
      fmt::format("http.lowSpeedTime={}", options.low_speed_time)};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  // Emptied first, so a caller that reuses one string over several runs does not report an earlier
  // command's errors.
  err_out.clear();
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  // Terminal prompts of git and ssh off, and nothing a fetched repository
  // configures runs (safe_git.h).
  platform::os::GitCommand git =
      platform::os::SafeGit(std::move(full), platform::os::GitUse::kFetch);
  auto child = localenv::Spawn(
      {.program = std::move(git.program), .args = std::move(git.args), .env = std::move(git.env)});
  if (!child) return base::Fail(child.error());

  GitOutcome outcome;
  std::string chunk;
  // Reads what a pipe holds now, keeping at most kGitErrorCap bytes.
  auto pump = [&](platform::os::UniqueFd& fd, std::string& into, bool keep) {
    if (!fd) return;
    chunk.clear();
    const bool open = localenv::ReadAvailable(fd.get(), localenv::kOutputGatherLimit, chunk);
    if (keep) {
      const size_t room = kGitErrorCap - std::min(kGitErrorCap, into.size());
      into.append(chunk, 0, std::min(room, chunk.size()));
    }
    if (!open) fd.Reset();
  };
  std::optional<base::Error> ended;
  const int cancel_fd = ctx.CancelFd();
  bool exited = false;
  while (child->stdout_fd || child->stderr_fd) {
    if (ctx.Done()) {
      ended = ctx.Err().value_or(base::kCanceled);
      break;
    }
    // The pipes, the context's end and git's own exit: a helper that keeps
    // a pipe open after git has gone must not hold the call.
    std::array<pollfd, 4> fds{};
    size_t n = 0;
    // Returns the slot used, or -1 for a descriptor that is absent, so slots stay correct after
    // one pipe has closed.
    const auto add = [&](int fd) {
      if (fd < 0) return -1;
      fds[n] = {fd, POLLIN, 0};
      return static_cast<int>(n++);
    };
    const int out_slot = add(child->stdout_fd ? child->stdout_fd.get() : -1);
    const int err_slot = add(child->stderr_fd ? child->stderr_fd.get() : -1);
    // Its slot is not kept: the descriptor just wakes poll, and ctx.Done() at the top of the loop
    // gives the answer.
    add(cancel_fd);
    const int exit_slot = add(child->pidfd ? child->pidfd.get() : -1);
    // With a pidfd poll can wait without limit, because git's exit wakes it. Without one it
    // returns after 50 ms so that HasExited can be asked. On EINTR revents are still zero and the
    // loop goes round again.
    if (::poll(fds.data(), n, child->pidfd ? -1 : 50) < 0 && errno != EINTR) break;
    exited = exited || (exit_slot >= 0 && fds[exit_slot].revents != 0) ||
             (exit_slot < 0 && localenv::HasExited(child->pid));
    // After the exit both pipes are read once more whatever poll reported, so that git's last
    // output is not lost.
    if (exited || (out_slot >= 0 && fds[out_slot].revents != 0)) {
      pump(child->stdout_fd, outcome.out, want_stdout);
    }
    if (exited || (err_slot >= 0 && fds[err_slot].revents != 0)) {
      pump(child->stderr_fd, outcome.err, true);
    }
    if (exited) break;
  }
  // The whole group goes, before git is reaped (its pid, the group's id,
  // stays taken until then): after a cancel git and its helpers
  // (remote-https, ssh, index-pack), after an exit any helper left behind.
  (void)localenv::SignalProcessGroup(child->pid, SIGKILL);
  const auto status = localenv::Reap(child->pid);
  err_out = std::move(outcome.err);
  // Looked at before the exit status, which after a cancel would merely show the SIGKILL sent
  // above.
  if (ended) return base::Fail(*ended);
  if (!status) return base::Fail(base::Error("wait: git could not be waited for"));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return base::Fail(base::Error(ExitText(*status)));
  }
  return outcome;
}

base::Error CommandError(std::string_view head, const base::Error& cause, std::string_view err) {
  return base::Errorf("{}: {}\n{}", head, cause.What(), err).WithCause(cause, false);
}

}  // namespace

base::Status ValidateGitArg(std::string_view label, std::string_view value) {
  if (value.empty()) return base::Ok();
  if (value.front() == '-') {
    return base::Fail(base::Errorf("{} {} begins with '-' (would be parsed as a git flag)", label,
                                   base::Quote(value)));
  }
  // The length 3 is needed: without it the view would end at the leading NUL and search for
  // nothing.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return base::Fail(base::Errorf("{} contains illegal control character", label));
  }
  return base::Ok();
}

// Drops a port from the host, so "h:8443" becomes "h"; without a colon find returns npos and the
// whole host is kept. In this form of address the text after the colon is the path, so a port has
// no place there.
std::string GitHubSSHAddress(std::string_view host, std::string_view repo) {
  const std::string_view name = host.substr(0, host.find(':'));
  return fmt::format("git@{}:{}.git", name, repo);
}

// Unlike the SSH form, this keeps a port given with the host.
std::string GitHubHTTPSAddress(std::string_view host, std::string_view repo) {
  return fmt::format("https://{}/{}.git", host, repo);
}

base::Result<std::string> GitRevParse(const base::Context& ctx, const GitOptions& options,
                                      std::string_view folder) {
  std::string err;
  auto run = RunGit(ctx, options, {"-C", std::string(folder), "rev-parse", "HEAD"}, true, err);
  if (!run) return base::Fail(run.error());
  // rev-parse ends its output with a newline, which must not become part of the commit id.
  return std::string(base::TrimSpace(run->out));
}

base::Result<std::string> GitClone(const base::Context& ctx, const GitOptions& options,
                                   std::string_view url, std::string_view dest,
                                   std::string_view ref) {
  if (auto ok = ValidateGitArg("url", url); !ok) return base::Fail(ok.error());
  if (auto ok = ValidateGitArg("ref", ref); !ok) return base::Fail(ok.error());
  std::vector<std::string> args = {"clone", "--depth", "1"};
  if (!ref.empty()) {
    args.emplace_back("--branch");
    args.emplace_back(ref);
  }
  // Ends the options, so the address and the destination are read as plain arguments.
  args.emplace_back("--");
  args.emplace_back(url);
  args.emplace_back(dest);
  std::string err;
  if (auto run = RunGit(ctx, options, std::move(args), false, err); !run) {
    return base::Fail(CommandError(fmt::format("git clone {}", url), run.error(), err));
  }
  // The clone has already succeeded, so a commit that cannot be read yields an empty string rather
  // than an error.
  auto commit = GitRevParse(ctx, options, dest);
  return commit ? *commit : std::string();
}

base::Status GitPull(const base::Context& ctx, const GitOptions& options, std::string_view folder) {
  std::string err;
  // With --ff-only git fails when the local branch has diverged, instead of creating a merge
  // commit.
  if (auto run = RunGit(ctx, options, {"-C", std::string(folder), "pull", "--ff-only"}, false, err);
      !run) {
    return base::Fail(CommandError("git pull", run.error(), err));
  }
  return base::Ok();
}

base::Result<std::string> GitSparseCheckout(const base::Context& ctx, const GitOptions& options,
                                            std::string_view url, std::string_view dest,
                                            std::string_view subdir, std::string_view ref) {
  if (auto ok = ValidateGitArg("url", url); !ok) return base::Fail(ok.error());
  if (auto ok = ValidateGitArg("ref", ref); !ok) return base::Fail(ok.error());
  if (auto ok = ValidateGitArg("subdir", subdir); !ok) return base::Fail(ok.error());
  // The clone lies beside dest, so the final rename moves the sub-folder without copying between
  // file systems.
  const std::string clone = std::string(dest) + ".clone";
  // The tree:0 filter leaves out trees and file contents at first, and --no-checkout keeps git
  // from fetching them all for a full working tree before the sparse set is known.
  std::vector<std::string> args = {"clone", "--depth", "1", "--filter=tree:0", "--no-checkout"};
  if (!ref.empty()) {
    args.emplace_back("--branch");
    args.emplace_back(ref);
  }
  args.emplace_back("--");
  args.emplace_back(url);
  args.emplace_back(clone);
  std::string err;
  if (auto run = RunGit(ctx, options, std::move(args), false, err); !run) {
    (void)RemoveTree(clone);  // a cancelled clone leaves a half-written folder
    return base::Fail(CommandError(fmt::format("git sparse clone {}", url), run.error(), err));
  }
  // Removes the clone on each return below, failed or not. It refers to the string clone, which is
  // declared earlier and so outlives it.
  struct RemoveClone {
    const std::string& path;
    ~RemoveClone() { (void)RemoveTree(path); }
  } remove_clone{clone};

  // Must come before the checkout, which then writes the chosen folder. Cone mode also brings the
  // files lying directly in the root and in the folders above it.
  if (auto run = RunGit(
          ctx, options,
          {"-C", clone, "sparse-checkout", "set", "--cone", "--", std::string(subdir)}, false, err);
      !run) {
    return base::Fail(CommandError("git sparse-checkout", run.error(), err));
  }
  if (auto run = RunGit(ctx, options, {"-C", clone, "checkout", "HEAD"}, false, err); !run) {
    return base::Fail(CommandError("git checkout", run.error(), err));
  }
  // Read while the clone is still in its place: a subdir naming the root would move .git away with
  // the rename.
  auto commit = GitRevParse(ctx, options, clone);
  // Resolved after the checkout, when the folder and any links on the way to it exist on disk.
  auto inside = ResolveWithin(clone, subdir);
  if (!inside) return base::Fail(base::Wrap(inside.error(), "subdir escapes clone"));
  if (::rename(inside->c_str(), std::string(dest).c_str()) != 0) {
    return base::Fail(base::Wrap(platform::os::PathError("rename", *inside, errno), "move subdir"));
  }
  // A sub-folder naming the clone's root brings the repository along.
  if (auto removed = RemoveTree(std::string(dest) + "/.git"); !removed) {
    return base::Fail(removed.error());
  }
  // As in GitClone, an unreadable commit gives an empty string and the checkout still counts as
  // done.
  return commit ? *commit : std::string();
}

}  // namespace zedod::cli::pluginio
