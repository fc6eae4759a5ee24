// A glob pattern compiled once as the RE2 expression GlobToRegex makes of
// it, for matching many paths (the wrapper's walk of the writable folders).
// Immutable after Compile; Matches may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace zedod::sandbox
