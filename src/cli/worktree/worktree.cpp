// Setup and Remove: the git commands behind a session's worktree.
#include "cli/worktree/worktree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/path.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/localenv/shell.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/safe_git.h"

namespace zedod::cli::worktree {
namespace {

// What one git command left behind.
struct GitRun {
  std::string stdout_text;
  std::string output;  // standard output, then standard error
  // Why it did not succeed: "exit status N", the context's error, or why it
  // could not start. Empty after success.
  std::optional<base::Error> failure;
};

// Runs git with `args` in the current folder, until it ends or `ctx` does,
// with nothing the repository configures running beside it (safe_git.h);
// `extra_config` adds further overrides.
GitRun RunGit(const base::Context& ctx, std::vector<std::string> args,
              const std::vector<std::string>& extra_config = {}) {
  GitRun run;
  const platform::os::GitCommand git =
      platform::os::SafeGit(std::move(args), platform::os::GitUse::kLocal, extra_config);
  auto result = localenv::ExecuteCommandStreaming(ctx, std::chrono::nanoseconds::max(), nullptr,
                                                 git.program, git.args, git.env, "");
  if (!result) {
    run.failure = result.error();
    return run;
  }
  run.stdout_text = std::move(result->stdout_text);
  run.output = run.stdout_text + result->stderr_text;
  if (result->process_done) {
    // Cancelled: the command is being stopped; its error is the context's.
    run.failure = ctx.Err().value_or(base::kCanceled);
  } else if (result->exit_code < 0) {
    run.failure = base::Error("git was ended by a signal");
  } else if (result->exit_code != 0) {
    run.failure = base::Errorf("exit status {}", result->exit_code);
  }
  return run;
}

base::Result<std::string> GitRepoRoot(const base::Context& ctx) {
  GitRun run = RunGit(ctx, {"rev-parse", "--show-toplevel"});
  if (run.failure) return base::Fail(*run.failure);
  return std::string(base::TrimSpace(run.stdout_text));
}

bool BranchExists(const base::Context& ctx, const std::string& branch) {
  return !RunGit(ctx, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).failure;
}

// Adds the worktree at `folder`. With `new_branch` git creates that branch
// and fails when it exists; without, it checks out the existing branch named
// like the folder.
base::Status GitWorktreeAdd(const base::Context& ctx, const std::string& folder,
                            const std::optional<std::string>& new_branch) {
  std::vector<std::string> args = {"worktree", "add"};
  if (new_branch) args.insert(args.end(), {"-b", *new_branch});
  args.insert(args.end(), {"--", folder});
  // The checkout would run the filter programs the repository defines.
  const GitRun drivers = RunGit(ctx, platform::os::FilterDriverListArgs());
  GitRun run = RunGit(ctx, args, platform::os::FilterDriverOverrides(drivers.stdout_text));
  if (!run.failure) return base::Ok();
  return base::Fail(base::Error(fmt::format("{}: {}", run.failure->What(), run.output))
                        .WithCause(*run.failure, false));
}

// Adds the worktree at `folder` on the branch named like it: a new branch
// when there is none (created_branch is then set), else the existing one,
// unless `require_new` says an existing branch is a collision. A branch git
// created before the add failed (it does so when the folder is taken) is
// deleted again, so a failed add leaves no branch of ours behind.
base::Status AddWorktree(const base::Context& ctx, const std::string& folder, bool require_new,
                         bool& created_branch) {
  const std::string branch = base::path::Base(folder);
  const bool existed = BranchExists(ctx, branch);
  auto added = GitWorktreeAdd(
      ctx, folder, existed && !require_new ? std::nullopt : std::optional<std::string>(branch));
  if (!added) {
    if (!existed && BranchExists(ctx, branch)) RunGit(ctx, {"branch", "-D", "--", branch});
    return added;
  }
  created_branch = !existed;
  return base::Ok();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status ChangeDir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) return base::Fail(platform::os::PathError("chdir", dir, errno));
  return base::Ok();
}

void Warn(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

base::Result<Worktree> Setup(const base::Context& ctx, std::string_view name,
                             const std::vector<EventCallback>& callbacks,
                             const SetupOptions& options) {
  if (!name.empty()) {
    if (auto checked = CheckName(name); !checked) return base::Fail(checked.error());
  }
  auto root = GitRepoRoot(ctx);
  if (!root) return base::Fail(base::Wrap(root.error(), "not in a git repository"));
  const std::string worktrees = base::path::Join(*root, ".zedod", "worktrees");
  if (auto made = platform::os::MkdirAll(worktrees, 0755); !made) {
    return base::Fail(base::Wrap(made.error(), "create worktrees directory"));
  }

  Worktree wt;
  if (!name.empty()) {
    wt.path = base::path::Join(worktrees, name);
    if (!IsDirectory(wt.path)) {
      if (auto added = AddWorktree(ctx, wt.path, false, wt.created_branch); !added) {
        return base::Fail(base::Wrap(added.error(), "git worktree add"));
      }
    }
  } else {
    const auto& generate = options.generate_name ? options.generate_name : GenerateName;
    for (int attempt = 1;; ++attempt) {
      const std::string generated = generate();
      base::Status added = CheckName(generated);  // an injected source may give anything
      if (added) {
        wt.path = base::path::Join(worktrees, generated);
        added = AddWorktree(ctx, wt.path, true, wt.created_branch);
      }
      if (added) break;
      if (attempt == 2) return base::Fail(base::Wrap(added.error(), "git worktree add"));
    }
  }

  if (auto moved = ChangeDir(wt.path); !moved) {
    return base::Fail(base::Wrap(moved.error(), "chdir to worktree"));
  }
  if (!callbacks.empty() && callbacks.front()) {
    callbacks.front()("worktree_setup", {{"name", base::path::Base(wt.path)}});
  }
  return wt;
}

base::Status Remove(const base::Context& ctx, std::string_view start_dir, const Worktree& worktree,
                    const std::vector<EventCallback>& callbacks) {
  if (auto moved = ChangeDir(std::string(start_dir)); !moved) {
    return base::Fail(base::Wrap(moved.error(), "restore working directory"));
  }
  GitRun removed = RunGit(ctx, {"worktree", "remove", "--force", "--", worktree.path});
  if (removed.failure) {
    return base::Fail(
        base::Error(fmt::format("remove worktree: {}\n{}", removed.failure->What(), removed.output))
            .WithCause(*removed.failure, false));
  }

  const std::string branch = base::path::Base(worktree.path);
  if (!worktree.created_branch) {
    Warn(fmt::format("kept branch {}: it existed before this worktree was set up\n",
                     base::Quote(branch)));
  } else if (GitRun deleted = RunGit(ctx, {"branch", "-D", "--", branch}); deleted.failure) {
    Warn(fmt::format("warning: could not delete worktree branch {}: {}\n", base::Quote(branch),
                     base::TrimSpace(deleted.output)));
  }

  if (!callbacks.empty() && callbacks.front()) callbacks.front()("worktree_cleanup", {});
  return base::Ok();
}

}  // namespace zedod::cli::worktree
