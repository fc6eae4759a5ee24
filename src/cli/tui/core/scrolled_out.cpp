/*
 * Remembers, as hashes, which lines of one block were already printed under one generation. Add
 * and TakeForCommit both ask Count first, so another block or generation counts as nothing
 * printed.
 */
#include "cli/tui/core/scrolled_out.h"

#include <functional>

#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

size_t LineHash(std::string_view line) { return std::hash<std::string_view>{}(line); }

}  // namespace

size_t ScrolledOut::Count(const conversation::Message* block, uint64_t generation) const {
  // The null check comes first because an expired block_ also yields null and would match. The
  // weak pointer keeps a freed block from matching a new one at the same address.
  if (block == nullptr || generation != generation_ || block_.lock().get() != block) return 0;
  return hashes_.size();
}

void ScrolledOut::Add(const conversation::MessagePtr& block, uint64_t generation,
                      const std::vector<std::string_view>& lines) {
  if (Count(block.get(), generation) == 0) {
    Reset();
    block_ = block;
    generation_ = generation;
  }
  for (std::string_view line : lines) hashes_.push_back(LineHash(line));
}

size_t ScrolledOut::TakeForCommit(const conversation::Message* block, uint64_t generation,
                                  std::string_view full) {
  if (Count(block, generation) == 0) return 0;
  std::vector<std::string_view> lines;
  platform::termui::AppendLines(full, lines);
  size_t same = 0;
  // Printed a, b, c against a full text of a, x, c gives 1: c is not skipped, since only an
  // unbroken prefix counts.
  while (same < hashes_.size() && same < lines.size() && LineHash(lines[same]) == hashes_[same]) {
    ++same;
  }
  Reset();
  return same;
}

void ScrolledOut::Reset() {
  block_.reset();
  generation_ = 0;
  hashes_.clear();
}

}  // namespace zedod::cli::tui::core
