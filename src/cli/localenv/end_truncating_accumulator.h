// A text buffer of fixed capacity that keeps the beginning of a long output
// and counts what it drops. Not thread-safe: its owner (the shell's output
// collector) guards it.
//
// With a `keep` bound below the capacity it holds only the first `keep`
// bytes of its text and tallies the rest, for a caller that shows no more
// than that: Figures() then describes the text String() would have been.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "env/shell.h"

namespace zedod::cli::localenv {

class EndTruncatingAccumulator {
 public:
  explicit EndTruncatingAccumulator(size_t max, size_t keep = std::numeric_limits<size_t>::max())
      : max_(max), keep_(keep), bounded_(keep < max) {}

  // Takes as much of `text` as still fits (the cut may split a character).
  void WriteString(std::string_view text);
  // The kept text, then "\n\n... [output truncated - <n>KB removed]" when
  // anything was dropped (n rounded up); with a `keep` bound that took
  // effect, only the first `keep` bytes of that.
  std::string String() const;
  // The whole text's size, line feeds and end; set only when the `keep`
  // bound cut what String() returns.
  std::optional<env::TextFigures> Figures() const;

  size_t size() const { return taken_; }
  int64_t dropped() const { return dropped_; }

 private:
  std::string Trailer() const;

  std::string buf_;
  size_t max_;
  size_t keep_;
  bool bounded_;
  size_t taken_ = 0;        // bytes within the capacity, kept or only tallied
  env::TextFigures tally_;  // of those bytes
  int64_t dropped_ = 0;
};

}  // namespace zedod::cli::localenv
