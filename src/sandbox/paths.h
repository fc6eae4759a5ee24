// Path normalisation and glob translation for the sandbox's path rules:
// home and working-folder expansion, symbolic links resolved only where they
// stay inside the named path, the macOS "/private" aliases, and glob patterns
// as RE2 regular expressions.
//
// Called by the protected-path lists (protected_paths.h) and the profile and
// wrapper builders. Pure functions of their inputs and the file system; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zedod::sandbox {

// Which system the paths are meant for. On macOS "/tmp" and "/var" are
// aliases of "/private/tmp" and "/private/var"; elsewhere paths are kept.
enum class Platform { kLinux, kDarwin };

// What path work takes from the process, gathered in one value so tests can
// reproduce another system's paths.
struct HostPaths {
  Platform platform = Platform::kLinux;
  std::string home;    // the home folder; empty when unknown
  std::string tmpdir;  // TMPDIR; empty when unset
  uint32_t uid = 0;
  // Where the user's shells and git look for their own start-up and
  // configuration files: $XDG_CONFIG_HOME, $ZDOTDIR and $GIT_CONFIG_GLOBAL;
  // empty when unset.
  std::string xdg_config_home;
  std::string zdotdir;
  std::string git_config_global;
  // This process: the build's platform, $HOME, $TMPDIR, the variables above
  // and getuid().
  static HostPaths Current();
};

// Whether `entry` is a glob pattern (holds "*", "?" or "[").
bool IsGlobPattern(std::string_view entry);

// "/tmp" and "/var" (and paths below them) moved under "/private" on macOS;
// every other path, and every path on Linux, unchanged.
std::string NormalizeDarwinPath(std::string_view path, Platform platform);

// An absolute, cleaned path: "~" and "~/…" expanded (kept when the home is
// unknown), a relative path joined to `base` (the current folder when empty),
// symbolic links resolved when `resolve_symlinks` and the path exists, then
// the "/private" aliases applied. Empty for an empty path.
std::string NormalizePath(std::string_view path, std::string_view base, bool resolve_symlinks,
                          const HostPaths& host);

// The form a rule uses: the normalised entry with its symbolic links
// resolved only when the resolution stays at or below the named path; glob
// patterns are never resolved.
std::string NormalizePathPreservingSymlinkBoundary(std::string_view entry, std::string_view cwd,
                                                   const HostPaths& host);

// Whether `resolved` lies outside `named` (neither equal to it nor below it,
// also in its "/private" form).
bool SymlinkResolutionExpandsBoundary(std::string_view named, std::string_view resolved,
                                      Platform platform);

// A glob as an anchored regular expression: "**/" any folders (or none),
// "**" anything, "*" and "?" within one name; regex syntax characters,
// brackets included, matched literally.
std::string GlobToRegex(std::string_view pattern);

}  // namespace zedod::sandbox
