// A text buffer of fixed capacity that keeps the beginning of a long output
// and counts what it drops. Not thread-safe: its owner (the shell's output
// collector) guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zedod::cli::localio {

class EndTruncatingAccumulator {
 public:
  explicit EndTruncatingAccumulator(size_t max) : max_(max) {}

  // Keeps as much of `text` as still fits (the cut may split a character).
  void WriteString(std::string_view text);
  // The kept text, then "\n\n... [output truncated - <n>KB removed]" when
  // anything was dropped (n rounded up).
  std::string String() const;

  size_t size() const { return buf_.size(); }
  int64_t dropped() const { return dropped_; }

 private:
  std::string buf_;
  size_t max_;
  int64_t dropped_ = 0;
};

}  // namespace zedod::cli::localio
