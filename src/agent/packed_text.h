// A text kept for later comparison rather than for use: one of a megabyte
// or more is put out of memory into a spill file (spill_file.h), which
// costs one copy in the kernel, and read back only when asked for. Without
// a spill file it is held deflated (zlib, fastest level), which for source
// and logs is a fraction of its size; a text that does not shrink is held
// as it is. A value that can be moved, not copied; not thread-safe (its
// owner guards it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/spill_file.h"

namespace zedod::agent {

class PackedText {
 public:
  static constexpr std::size_t kPackFrom = std::size_t{1} << 20;

  PackedText();
  // `spill` may be null: a large text is then deflated.
  PackedText(std::string_view text, std::shared_ptr<platform::os::SpillFile> spill);
  ~PackedText();
  PackedText(PackedText&& other) noexcept;
  PackedText& operator=(PackedText&& other) noexcept;
  PackedText(const PackedText&) = delete;
  PackedText& operator=(const PackedText&) = delete;

  // The text as given; empty when its spill file can no longer be read.
  std::string Text() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of memory held for it.
  std::size_t held() const;
  // Whether it lies in a spill file.
  bool spilled() const { return spilled_ != nullptr; }

 private:
  struct Spilled;  // where in a spill file the text lies; given back when it goes

  std::string bytes_;                // the text, when it is held as it is
  std::vector<std::string> pieces_;  // the deflated text, in pieces filled one by one
  std::unique_ptr<Spilled> spilled_;
  std::size_t size_ = 0;
};

}  // namespace zedod::agent
