/*
 * Splits each written piece into bytes that fit the capacity and bytes that are only counted.
 * String and Figures both use the same trailer, so the figures describe the text String would
 * return uncut. taken_ can run ahead of buf_, which stops growing at keep_.
 */
#include "cli/localenv/end_truncating_accumulator.h"

#include <fmt/format.h>

#include <algorithm>

namespace zedod::cli::localenv {

void EndTruncatingAccumulator::WriteString(std::string_view text) {
  const size_t room = taken_ < max_ ? max_ - taken_ : 0;
  const std::string_view taken = text.substr(0, std::min(room, text.size()));
  dropped_ += static_cast<int64_t>(text.size() - taken.size());
  if (taken.empty()) return;
  if (buf_.size() < keep_) buf_.append(taken.substr(0, keep_ - buf_.size()));
  taken_ += taken.size();
  if (bounded_) env::AddFigures(tally_, taken);
}

std::string EndTruncatingAccumulator::Trailer() const {
  if (dropped_ == 0) return "";
  // Rounds up: 1 dropped byte gives 1KB, 1025 give 2KB.
  return fmt::format("\n\n... [output truncated - {}KB removed]", (dropped_ + 1023) / 1024);
}

std::string EndTruncatingAccumulator::String() const {
  std::string out = buf_ + Trailer();
  if (bounded_ && out.size() > keep_) out.resize(keep_);
  return out;
}

std::optional<env::TextFigures> EndTruncatingAccumulator::Figures() const {
  const std::string trailer = Trailer();
  if (!bounded_ || taken_ + trailer.size() <= keep_) return std::nullopt;
  env::TextFigures whole = tally_;
  env::AddFigures(whole, trailer);
  return whole;
}

}  // namespace zedod::cli::localenv
