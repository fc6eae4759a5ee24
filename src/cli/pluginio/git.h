// Fetching plugins and marketplaces with the system's `git`: a shallow
// clone, a fast-forward pull, a clone of one sub-folder of a repository, and
// the checked-out commit; with the check every url, ref and sub-folder from a
// manifest or the user passes before it reaches git.
//
// Each command runs `git` from the search path as a child process in a
// process group of its own, in this program's working folder, with standard
// input and output on the null device (rev-parse's output is read), and with
// the environment unchanged except that nothing may ask on the terminal:
// GIT_TERMINAL_PROMPT=0, and ssh in batch mode unless the user set
// GIT_SSH_COMMAND or GIT_SSH. HTTP transfers stop when they stall
// (http.lowSpeedLimit / http.lowSpeedTime). Ending the context kills the
// command's whole process group and reaps it before the call returns; once
// git has exited, a helper it left in its group (one still holding its
// error output, say) is killed too, and the call does not wait for it.
// Standard error is collected (at most kGitErrorCap bytes) and follows a line
// feed at the end of a failure's message.
//
// Called by marketplaces.h and install.h on the caller's thread, which each
// command blocks. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::pluginio {

// What the git commands of the plugin operations are run with.
struct GitOptions {
  // The host of the SSH ("git@<host>:<owner/repo>.git") and HTTPS
  // ("https://<host>/<owner/repo>.git") addresses of GitHub sources; a port
  // after a ":" is kept for HTTPS and dropped for SSH.
  std::string github_host = "github.com";
  // A transfer slower than this many bytes a second for this many seconds
  // is given up.
  int low_speed_limit = 1000;
  int low_speed_time = 60;
};

// How much of a command's standard error is kept.
inline constexpr size_t kGitErrorCap = 64 * 1024;

// An empty value passes; a value beginning with "-" fails with "<label>
// \"<value>\" begins with '-' (would be parsed as a git flag)"; one holding
// NUL, line feed or carriage return fails with "<label> contains illegal
// control character".
base::Status ValidateGitArg(std::string_view label, std::string_view value);

// The two addresses of a GitHub "owner/repo" on `host`.
std::string GitHubSSHAddress(std::string_view host, std::string_view repo);
std::string GitHubHTTPSAddress(std::string_view host, std::string_view repo);

// git clone --depth 1 [--branch ref] -- url dest; the commit checked out, or
// "" when it cannot be read. "git clone <url>: <failure>\n<stderr>".
base::Result<std::string> GitClone(const base::Context& ctx, const GitOptions& options,
                                   std::string_view url, std::string_view dest,
                                   std::string_view ref);

// git -C folder pull --ff-only; "git pull: <failure>\n<stderr>".
base::Status GitPull(const base::Context& ctx, const GitOptions& options, std::string_view folder);

// Clones without checkout and with a tree filter into "<dest>.clone", checks
// out only the cone of `subdir`, and moves that sub-folder to `dest`; the
// clone folder is removed however it ends. The sub-folder must stay inside
// the clone, also through links ("subdir escapes clone: ..."). Gives the
// commit, or "" when it cannot be read.
base::Result<std::string> GitSparseCheckout(const base::Context& ctx, const GitOptions& options,
                                            std::string_view url, std::string_view dest,
                                            std::string_view subdir, std::string_view ref);

// git -C folder rev-parse HEAD, trimmed.
base::Result<std::string> GitRevParse(const base::Context& ctx, const GitOptions& options,
                                      std::string_view folder);

}  // namespace zedod::cli::pluginio
