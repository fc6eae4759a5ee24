// The oldest lines of a streaming block taller than the screen, moved into
// the scrollback as they leave the live area, so that the block's commit
// prints only the rest. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::core {

class ScrolledOut {
 public:
  // How many leading lines of the live text are out already: those of
  // `block` under screen `generation`, 0 for any other block or screen.
  size_t Count(const conversation::Message* block, uint64_t generation) const;

  // Records `lines` as printed now after those out already; a different
  // block or screen starts over.
  void Add(const conversation::MessagePtr& block, uint64_t generation,
           const std::vector<std::string_view>& lines);

  // At the commit of `block`, whose printed text is `full` (the blank line
  // that separates it included): the count of its leading lines that are
  // already out unchanged, which the commit skips. A line that changed since
  // it went out ends the count, so the commit prints it again rather than
  // losing it. Forgets the block; 0 for any other block.
  size_t TakeForCommit(const conversation::Message* block, uint64_t generation,
                       std::string_view full);

  void Reset();

 private:
  std::weak_ptr<conversation::Message> block_;
  uint64_t generation_ = 0;
  std::vector<size_t> hashes_;  // one per line out, in order
};

}  // namespace zedod::cli::tui::core
