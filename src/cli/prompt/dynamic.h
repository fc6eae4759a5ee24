// The system blocks of every model call: the vendor's large base prompt,
// which the provider may cache, then one uncached block with the caller's
// extra text and the environment (working folder, whether it is a git
// repository, platform, shell, operating-system version, a git status
// snapshot).
//
// Called by the front ends: the headless run builds its blocks once before
// the agent; the interactive session gives the agent a builder that calls
// BuildSystemBlocksForProvider whenever the model changes. Every call runs
// git again (standard input from the null device; stopped when `ctx` ends) on
// the calling thread and reads the kernel's name and release; nothing is kept
// between calls. No step fails: a command that cannot run or fails
// contributes its fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "provider/provider.h"

namespace zedod::cli::prompt {

// The platform line's value: the operating system of this build.
inline constexpr std::string_view kPlatform = "linux";
// What the OS Version line says when uname cannot tell.
inline constexpr std::string_view kOSVersionFallback = "linux amd64";

// The blocks for the vendor of `model` (the text before its first "/" when
// that is not the first character; "anthropic" otherwise).
std::vector<provider::SystemBlock> BuildSystemBlocks(const base::Context& ctx, std::string_view cwd,
                                                     std::string_view extra,
                                                     std::string_view model);

// Exactly two blocks: the vendor's base prompt (cached), then `extra`, a
// blank line and the environment section (or the environment section alone
// when `extra` is empty), not cached.
std::vector<provider::SystemBlock> BuildSystemBlocksForProvider(const base::Context& ctx,
                                                                std::string_view cwd,
                                                                std::string_view extra,
                                                                std::string_view vendor);

// The "# Environment" section of `cwd`, with the git status snapshot when
// `cwd` is in a repository whose HEAD names a commit.
std::string BuildDynamicContext(const base::Context& ctx, std::string_view cwd);

// The steps of the section, for tests.

// What `uname -sr` prints (the kernel's name and release, read without
// starting the program); kOSVersionFallback when that fails or `ctx` ended.
std::string OSVersion(const base::Context& ctx);
// The snapshot: branch, main branch, short status ("(clean)" when empty) and
// the last five commits when there are any.
std::string GitStatus(const base::Context& ctx, std::string_view cwd, std::string_view branch);
// "main" or "master", whichever exists ("main" when both or neither do).
std::string DetectMainBranch(const base::Context& ctx, std::string_view cwd);
// `git <args>` in `cwd` (this process's folder when empty): its standard
// output trimmed of surrounding white space, or "" when git cannot start,
// exits with another status than 0 or `ctx` ends first.
std::string GitCmd(const base::Context& ctx, std::string_view cwd,
                   const std::vector<std::string>& args);

}  // namespace zedod::cli::prompt
