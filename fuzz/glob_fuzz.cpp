// Any glob pattern and path (the two split at the first NUL byte): the three
// glob dialects (sandbox path globs, permission star patterns, the file
// search's shell patterns) must not crash, a sandbox glob must always compile
// (only RE2's size bound may refuse it), a shell pattern must fail only with
// its syntax error, and a pattern without wildcards must match itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/localenv/glob_match.h"
#include "permission/match.h"
#include "sandbox/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? pattern : input.substr(nul + 1);

  auto re = zedod::sandbox::GlobRegex::Compile(pattern);
  if (re) {
    (void)re->Matches(path);
    if (pattern.find_first_of("*?") == std::string_view::npos && !re->Matches(pattern)) {
      std::abort();
    }
  } else if (re.error().What().find("too large") == std::string::npos &&
             re.error().What().find("too big") == std::string::npos) {
    std::abort();
  }

  (void)zedod::permission::GlobMatch(pattern, path);
  if (pattern.find('*') == std::string_view::npos &&
      !zedod::permission::GlobMatch(pattern, pattern)) {
    std::abort();
  }
  (void)zedod::permission::PathPatternMatchesBelow("/work", pattern, path, nul % 2 == 0);

  namespace localenv = zedod::cli::localenv;
  auto shell = localenv::MatchGlob(pattern, path);
  if (!shell && shell.error().What() != localenv::kBadGlobPattern) std::abort();
  if (!localenv::HasGlobMeta(pattern)) {
    auto self = localenv::MatchGlob(pattern, pattern);
    if (!self || !*self) std::abort();
  }
  return 0;
}
