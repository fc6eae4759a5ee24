/*
 * Turns glob patterns into RE2 expressions and matches whole paths against them, singly or as a
 * set. Both Compile functions look in a process-wide cache by expression text first, and store
 * only what compiled without error. The results share ownership of the compiled object with the
 * cache. A set is built from globs already compiled, reusing their expression text.
 */
#include "sandbox/glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sandbox/paths.h"

namespace zedod::sandbox {

namespace {

// Compiled expressions (`T`) by their text: every wrapped command adds the
// same few dozen protection globs, and compiling them is most of a wrap's
// cost. RE2 objects may be matched from any thread. Bounded: cleared when
// full.
template <typename T, size_t kMaxEntries>
class CompiledCache {
 public:
  std::shared_ptr<const T> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, std::shared_ptr<const T> compiled) {
    std::lock_guard lock(mu_);
    // Clearing drops only the cache's references; a GlobRegex or GlobSet in use keeps its own.
    if (cache_.size() >= kMaxEntries) cache_.clear();
    // When two threads miss on one key and both compile, the first entry stays and the later
    // caller keeps its own copy.
    cache_.emplace(key, std::move(compiled));
  }

 private:
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<const T>> cache_;
};

CompiledCache<RE2, 512>& GlobCache() {
  static CompiledCache<RE2, 512> cache;
  return cache;
}

RE2::Options GlobOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  // Paths are bytes, not necessarily UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // A file name may hold a newline, which `.` must match too.
  options.set_dot_nl(true);
  return options;
}

}  // namespace

struct GlobSet::Compiled {
  explicit Compiled(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

namespace {

// Compiled sets by their expressions.
CompiledCache<GlobSet::Compiled, 32>& SetCache() {
  static CompiledCache<GlobSet::Compiled, 32> cache;
  return cache;
}

}  // namespace

base::Result<GlobSet> GlobSet::Compile(const std::vector<const GlobRegex*>& globs) {
  std::string key;
  // The NUL ends each expression, so "ab","c" and "a","bc" get different keys. Order counts, since
  // Match reports positions.
  for (const GlobRegex* g : globs) key.append(g->Regex()).push_back('\0');
  GlobSet out;
  if (auto cached = SetCache().Find(key)) {
    out.set_ = std::move(cached);
    return out;
  }
  auto compiled = std::make_shared<Compiled>(GlobOptions());
  for (const GlobRegex* g : globs) {
    std::string error;
    // Add numbers expressions from 0 in call order, which makes its indices the positions in
    // `globs`.
    if (compiled->set.Add(g->Regex(), &error) < 0) {
      return base::Fail(base::Errorf("glob set: {}", error));
    }
  }
  if (!compiled->set.Compile()) return base::Fail(base::Error("glob set: out of memory"));
  SetCache().Put(key, compiled);
  out.set_ = std::move(compiled);
  return out;
}

bool GlobSet::Match(std::string_view path, std::vector<int>& matched) const {
  matched.clear();
  RE2::Set::ErrorInfo info{};
  if (set_->set.Match(re2::StringPiece(path.data(), path.size()), &matched, &info)) {
    // RE2 promises no order for the indices.
    std::sort(matched.begin(), matched.end());
    return true;
  }
  // RE2 returns false both for no match and for failure; only `info` tells them apart. No match
  // gives true with `matched` empty.
  return info.kind == RE2::Set::kNoError;
}

base::Result<GlobRegex> GlobRegex::Compile(std::string_view pattern) {
  GlobRegex g;
  g.regex_ = GlobToRegex(pattern);
  if (auto cached = GlobCache().Find(g.regex_)) {
    g.re_ = std::move(cached);
    return g;
  }
  auto re = std::make_shared<const RE2>(g.regex_, GlobOptions());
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
