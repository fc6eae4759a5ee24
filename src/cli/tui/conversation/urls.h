// Keeps bare URLs whole through wrapping and Markdown rendering: Protect
// swaps every http(s) URL outside code spans and ``` fences for a short word
// ("ZURLPHP<n>PZURLPH"), Restore swaps the URLs back into the finished text
// and puts one space between a URL and a directly following non-ASCII
// character, so that the terminal's link detection stops at the URL's end.
// Trailing ! , . : ; ? stay outside the URL; a Markdown link target (after
// "](") is left as it is.
//
// THREAD-SAFETY: one protector per rendering of one block; UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::conversation {

class UrlProtector {
 public:
  std::string Protect(std::string_view text);
  std::string Restore(std::string_view text) const;
  const std::vector<std::string>& Urls() const { return urls_; }

 private:
  std::string ProtectSegment(std::string_view segment);
  std::string AllocPlaceholder(std::string_view url);
  std::vector<std::string> urls_;
};

// Where the next code span or fence starts at or after `from` (the text's
// length when none).
size_t NextCodeSegmentStart(std::string_view text, size_t from);
// The first code point of the first visible character of `text`, skipping
// escape sequences and characters of no width; U+FFFD when there is none.
char32_t NextVisibleRune(std::string_view text);

}  // namespace zedod::cli::tui::conversation
