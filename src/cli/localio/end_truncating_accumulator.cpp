/*
 * Fills the buffer up to max_ and from then on only counts bytes, which String reports in a
 * closing note.
 */
#include "cli/localio/end_truncating_accumulator.h"

#include <fmt/format.h>

namespace zedod::cli::localio {

void EndTruncatingAccumulator::WriteString(std::string_view text) {
  const size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  if (text.size() <= room) {
    buf_.append(text);
    return;
  }
  buf_.append(text.substr(0, room));
  dropped_ += static_cast<int64_t>(text.size() - room);
}

std::string EndTruncatingAccumulator::String() const {
  if (dropped_ == 0) return buf_;
  // 1 dropped byte shows as 1KB, 1025 as 2KB.
  return buf_ + fmt::format("\n\n... [output truncated - {}KB removed]", (dropped_ + 1023) / 1024);
}

}  // namespace zedod::cli::localio
