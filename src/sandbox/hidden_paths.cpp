/*
 * Two lists, path trees and compiled globs, are filled once by the constructor from the configured
 * entries and the data folders under the home. Hides then only reads them: the file name decides
 * first, then the trees, then the globs.
 */
#include "sandbox/hidden_paths.h"

#include "base/path.h"
#include "base/text.h"
#include "sandbox/user_files.h"

namespace zedod::sandbox {

namespace {

bool AtOrBelowTree(std::string_view p, std::string_view top) {
  // The slash test keeps siblings out: below "/a/b" lies "/a/b/c" but not "/a/bc". The root needs
  // its own case, since its slash is already the last byte of the prefix.
  return p == top || top == "/" ||
         (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
}

}  // namespace

HiddenPaths::HiddenPaths(const Config& config, const std::string& cwd, const HostPaths& host) {
  for (const std::string& e : config.filesystem.deny_read) {
    if (base::TrimSpace(e).empty()) continue;
    const std::string named = NormalizePath(e, cwd, false, host);
    if (IsGlobPattern(e)) {
      if (auto g = GlobRegex::Compile(named)) globs_.push_back(std::move(*g));
      continue;
    }
    trees_.push_back(named);
    const std::string real = NormalizePath(e, cwd, true, host);
    if (real != named) trees_.push_back(real);
  }
  if (!host.home.empty()) {
    for (std::string_view d : kDataFolders) {
      const std::string named = base::path::Join(host.home, d);
      trees_.push_back(named);
      const std::string real = NormalizePath(named, "/", true, host);
      if (real != named) trees_.push_back(real);
    }
  }
}

bool HiddenPaths::Hides(std::string_view real) const {
  const std::string_view name = real.substr(real.rfind('/') + 1);
  // A bare ".env." is exactly five bytes long and does not count.
  if (name == ".env" || (name.starts_with(".env.") && name.size() > 5)) return true;
  for (const std::string& t : trees_) {
    if (AtOrBelowTree(real, t)) return true;
  }
  for (const GlobRegex& g : globs_) {
    if (g.Matches(real)) return true;
  }
  return false;
}

}  // namespace zedod::sandbox
