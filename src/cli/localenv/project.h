// Which project a working folder belongs to, and the folder name its data is
// kept under (~/.zedod/projects/<project key>). Linked git worktrees of one
// repository share the main repository's key. Called by the front ends at
// start-up; stateless, any thread.
#pragma once

#include <string>
#include <string_view>

namespace zedod::cli::localenv {

// The nearest of `path` and its ancestors holding an entry named ".git" (file,
// folder or link, not followed); empty when there is none.
std::string FindGitRoot(std::string_view path);

// The project root of `path`: its repository's top folder, the main working
// tree for a genuine linked worktree (the bare repository for a worktree of a
// bare one), or `path` itself outside any repository. Never fails: anything
// unreadable or inconsistent yields the nearest repository root.
std::string FindCanonicalGitRoot(std::string_view path);

// The project key: "\" becomes "/", trailing "/" go, ":" go, then each "/"
// becomes "-" ("/Users/me/proj" gives "-Users-me-proj").
std::string SanitizeProjectPath(std::string_view path);

}  // namespace zedod::cli::localenv
