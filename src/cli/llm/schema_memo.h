// SchemaMemo: what a model client makes of a tool's input schema (reduced or
// cleaned for its vendor), kept by the schema's text, so that the schemas a
// session offers on every model call are converted once, not parsed again
// per call.
//
// Used by the Anthropic and Gemini request encoders. THREAD-SAFETY: any
// thread; one lock guards the map, and the conversion runs outside it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zedod::cli::llm {

template <typename T>
class SchemaMemo {
 public:
  // The value for `schema`, from `convert` the first time it is seen. Past
  // kMaxEntries distinct schemas the memo starts afresh, so a stream of
  // ever-new schemas cannot grow it without bound.
  template <typename Convert>
  T Get(std::string_view schema, Convert&& convert) {
    {
      std::lock_guard lock(mu_);
      if (auto it = memo_.find(schema); it != memo_.end()) return it->second;
    }
    T value = convert(schema);
    std::lock_guard lock(mu_);
    if (memo_.size() >= kMaxEntries) memo_.clear();
    memo_.emplace(std::string(schema), value);
    return value;
  }

  static constexpr std::size_t kMaxEntries = 1024;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;  // guards memo_
  std::unordered_map<std::string, T, Hash, std::equal_to<>> memo_;
};

}  // namespace zedod::cli::llm
