#include "sandbox/glob.h"

#include <re2/re2.h>

#include "sandbox/paths.h"

namespace zedod::sandbox {

base::Result<GlobRegex> GlobRegex::Compile(std::string_view pattern) {
  GlobRegex g;
  g.regex_ = GlobToRegex(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  // Paths are bytes, not necessarily UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  auto re = std::make_shared<const RE2>(g.regex_, options);
  if (!re->ok()) {
    return base::Fail(base::Errorf("glob {}: {}", std::string(pattern), re->error()));
  }
  g.re_ = std::move(re);
  return g;
}

bool GlobRegex::Matches(std::string_view path) const {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace zedod::sandbox
