// A glob pattern compiled once as the RE2 expression GlobToRegex makes of
// it, for matching many paths (the wrapper's walk of the writable folders).
// Immutable after Compile; Matches may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace zedod::sandbox {

class GlobRegex {
 public:
  // Fails when RE2 refuses the translation (it cannot for GlobToRegex's
  // output, but the pattern is outside input).
  static base::Result<GlobRegex> Compile(std::string_view pattern);
  // Whether the whole of `path` matches.
  bool Matches(std::string_view path) const;
  const std::string& Regex() const { return regex_; }

 private:
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// The expressions of several globs matched in one pass over a path, where
// each alone would take a pass of its own. Immutable after Compile; Match
// may run on any number of threads.
class GlobSet {
 public:
  // Compiles `globs` (compiled sets are kept by their expressions: every
  // wrapped command matches the same few dozen); fails when RE2 refuses.
  static base::Result<GlobSet> Compile(const std::vector<const GlobRegex*>& globs);
  // The positions in `globs` of those that match the whole of `path`, in
  // ascending order; false when the set cannot answer (its memory limit), and
  // the caller matches each glob alone.
  bool Match(std::string_view path, std::vector<int>& matched) const;

  struct Compiled;  // the RE2 set (glob.cpp)

 private:
  std::shared_ptr<const Compiled> set_;
};

}  // namespace zedod::sandbox
