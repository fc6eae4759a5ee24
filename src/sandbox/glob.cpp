#include "sandbox/glob.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "sandbox/paths.h"

namespace zedod::sandbox {

namespace {

// Compiled expressions by their text: every wrapped command adds the same
// few dozen protection globs, and compiling them is most of a wrap's cost.
// RE2 objects may be matched from any thread. Bounded: cleared when full.
class CompiledGlobCache {
 public:
  std::shared_ptr<const RE2> Find(const std::string& regex) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(regex);
    return it == cache_.end() ? nullptr : it->second;
  }
  void Put(const std::string& regex, std::shared_ptr<const RE2> re) {
    std::lock_guard lock(mu_);
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(regex, std::move(re));
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<const RE2>> cache_;
};

CompiledGlobCache& GlobCache() {
  static CompiledGlobCache cache;
  return cache;
}

}  // namespace

base::Result<GlobRegex> GlobRegex::Compile(std::string_view pattern) {
  GlobRegex g;
  g.regex_ = GlobToRegex(pattern);
  if (auto cached = GlobCache().Find(g.regex_)) {
    g.re_ = std::move(cached);
    return g;
  }
  RE2::Options options;
  options.set_log_errors(false);
  // Paths are bytes, not necessarily UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  auto re = std::make_shared<const RE2>(g.regex_, options);
  if (!re->ok()) {
    return base::Fail(base::Errorf("glob {}: {}", std::string(pattern), re->error()));
  }
  GlobCache().Put(g.regex_, re);
  g.re_ = std::move(re);
  return g;
}

bool GlobRegex::Matches(std::string_view path) const {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace zedod::sandbox
