// A text kept for later comparison rather than for use: one of a megabyte
// or more is held deflated (zlib, fastest level), which for source and
// logs is a fraction of its size, and is inflated only when asked for.
// A text that does not shrink is held as it is. A plain value; not
// thread-safe (its owner guards it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::agent {

class PackedText {
 public:
  static constexpr std::size_t kPackFrom = std::size_t{1} << 20;

  PackedText() = default;
  explicit PackedText(std::string_view text);

  // The text as given.
  std::string Text() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held for it.
  std::size_t held() const;

 private:
  std::string bytes_;                // the text, when it is held as it is
  std::vector<std::string> pieces_;  // the deflated text, in pieces filled one by one
  std::size_t size_ = 0;
};

}  // namespace zedod::agent
