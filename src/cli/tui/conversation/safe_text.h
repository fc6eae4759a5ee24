// A growing text of outside origin (a streamed reply, reasoning, command
// output) kept in displayable form: every appended piece passes through
// termui::Sanitize, so escape sequences and control characters are stored in
// caret form and invalid UTF-8 as U+FFFD. A multi-byte character split across
// two appends is held back until its last byte arrives (or Flush gives up on
// it), so stream chunk boundaries never turn good text into U+FFFD.
//
// THREAD-SAFETY: owned by one block; UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

class SafeText {
 public:
  SafeText() = default;
  explicit SafeText(std::string_view text) { Append(text); }

  void Append(std::string_view piece) {
    if (!pending_.empty()) {
      std::string joined = pending_ + std::string(piece);
      pending_.clear();
      AppendComplete(joined);
      return;
    }
    AppendComplete(piece);
  }
  // Whatever was held back is stored as it is (Sanitize marks it invalid).
  void Flush() {
    if (pending_.empty()) return;
    text_ += platform::termui::Sanitize(pending_);
    pending_.clear();
  }
  const std::string& Str() const { return text_; }
  bool Empty() const { return text_.empty(); }

 private:
  // Length of an unfinished UTF-8 sequence at the end of `s` (0 when none).
  static size_t OpenTail(std::string_view s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto c = static_cast<unsigned char>(s[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
      const size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
      return c >= 0xC2 && c <= 0xF4 && need > back ? back : 0;
    }
    return 0;
  }
  void AppendComplete(std::string_view s) {
    const size_t open = OpenTail(s);
    text_ += platform::termui::Sanitize(s.substr(0, s.size() - open));
    pending_.assign(s.substr(s.size() - open));
  }

  std::string text_;
  std::string pending_;
};

}  // namespace zedod::cli::tui::conversation
