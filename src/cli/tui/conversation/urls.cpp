/*
 * Splits text into code, which Protect copies, and plain stretches, in which ProtectSegment looks
 * for URLs and AllocPlaceholder stores them. The index in `urls_` ties the two directions
 * together: placeholder n stands for `urls_[n]`, so Restore has to run on the object that did the
 * protecting, and after it. Restore asks NextVisibleRune what the reader will see behind a URL,
 * since escape sequences may sit between the URL and the next character.
 */
#include "cli/tui/conversation/urls.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/segment.h"

namespace zedod::cli::tui::conversation {

namespace {

constexpr std::string_view kUrlPlaceholderHead = "ZURLPHP";
constexpr std::string_view kUrlPlaceholderTail = "PZURLPH";

bool IsUrlChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool IsTrailingPunct(char c) {
  return std::string_view("!,.:;?").find(c) != std::string_view::npos;
}

// The length of the URL match starting at `i`, or 0.
size_t UrlMatchAt(std::string_view s, size_t i) {
  if (s.substr(i, 4) != "http") return 0;
  size_t j = i + 4;
  if (j < s.size() && s[j] == 's') ++j;
  if (s.substr(j, 3) != "://") return 0;
  j += 3;
  const size_t body = j;
  while (j < s.size() && IsUrlChar(s[j])) ++j;
  return j == body ? 0 : j - i;
}

}  // namespace

size_t NextCodeSegmentStart(std::string_view text, size_t from) {
  const size_t at = text.find('`', from);
  return at == std::string_view::npos ? text.size() : at;
}

char32_t NextVisibleRune(std::string_view text) {
  namespace termui = platform::termui;
  // Walked item by item, never scanning further than the first visible one,
  // so that restoring many URLs stays linear in the text.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // The minimum of 1 keeps the loop moving even if the escape's length comes back as 0.
      i += std::max<size_t>(1, termui::EscapeLength(text.substr(i)));
    } else if (c >= 0x20 && c < 0x7f) {
      return c;
    } else if (c < 0x80) {
      ++i;  // line feeds and other controls take no room
    } else {
      // One cluster: its first rune is at most 4 bytes; a cluster's extra
      // marks fit comfortably in the window.
      termui::Segmenter seg(text.substr(i, 64));
      termui::Segment g;
      if (!seg.Next(g)) break;
      if (g.width > 0 && g.kind != termui::Segment::Kind::kEscape) {
        const base::DecodedRune r = base::DecodeRune(g.bytes);
        return r.width == 1 && r.rune == base::kRuneError ? base::kRuneError : r.rune;
      }
      i += std::max<size_t>(1, g.bytes.size());
    }
  }
  return base::kRuneError;
}

std::string UrlProtector::Protect(std::string_view text) {
  if (text.find("http") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The fence has to be tested before the single backtick; otherwise the first two of its three
    // backticks would pass for an empty code span.
    if (text.substr(i, 3) == "```") {
      const size_t close = text.find("```", i + 3);
      if (close == std::string_view::npos) {
        // Without a closing fence the rest of the text counts as code and is copied unchanged; an
        // unclosed single backtick below is treated the same way.
        out += text.substr(i);
        break;
      }
      out += text.substr(i, close + 3 - i);
      i = close + 3;
    } else if (text[i] == '`') {
      const size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) {
        out += text.substr(i);
        break;
      }
      out += text.substr(i, close + 1 - i);
      i = close + 1;
    } else {
      // `text[i]` is no backtick here, so `end` lies beyond `i` and the outer loop advances.
      const size_t end = NextCodeSegmentStart(text, i);
      out += ProtectSegment(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::string UrlProtector::ProtectSegment(std::string_view seg) {
  if (seg.find("http") == std::string_view::npos) return std::string(seg);
  std::string out;
  out.reserve(seg.size());
  size_t done = 0;
  for (size_t i = seg.find("http"); i != std::string_view::npos; i = seg.find("http", i)) {
    const size_t len = UrlMatchAt(seg, i);
    if (len == 0) {
      // One step is enough to get past this "http"; the text stays uncopied until the next match
      // or the end, because `done` does not move.
      ++i;
      continue;
    }
    out += seg.substr(done, i - done);
    const std::string_view match = seg.substr(i, len);
    // The whole match is copied here, including a closing `)`, and uses up no number.
    if (i >= 2 && seg.substr(i - 2, 2) == "](") {
      out += match;
    } else {
      size_t keep = match.size();
      while (keep > 0 && IsTrailingPunct(match[keep - 1])) --keep;
      // A match of punctuation alone after "://" still has its scheme.
      out += AllocPlaceholder(match.substr(0, keep));
      out += match.substr(keep);
    }
    i += len;
    done = i;
  }
  out += seg.substr(done);
  return out;
}

std::string UrlProtector::AllocPlaceholder(std::string_view url) {
  // The number is taken before the URL is stored, so it equals the index the URL is about to get:
  // the first is 0.
  std::string p = std::string(kUrlPlaceholderHead) + std::to_string(urls_.size()) +
                  std::string(kUrlPlaceholderTail);
  urls_.emplace_back(url);
  return p;
}

std::string UrlProtector::Restore(std::string_view text) const {
  if (urls_.empty() || text.find(kUrlPlaceholderHead) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 64);
  size_t done = 0;
  for (size_t at = text.find(kUrlPlaceholderHead); at != std::string_view::npos;
       at = text.find(kUrlPlaceholderHead, at + 1)) {
    size_t i = at + kUrlPlaceholderHead.size();
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A head without digits or without the tail is ordinary text; `done` stays put, so it is
    // copied later with its surroundings.
    if (i == digits || text.substr(i, kUrlPlaceholderTail.size()) != kUrlPlaceholderTail) continue;
    const size_t end = i + kUrlPlaceholderTail.size();
    out += text.substr(done, at - done);
    size_t n = SIZE_MAX;
    // Nine digits at most keep std::stoul from throwing; a longer number leaves `n` at SIZE_MAX,
    // which fails the range check below.
    if (i - digits <= 9) n = std::stoul(std::string(text.substr(digits, i - digits)));
    if (n >= urls_.size()) {
      out += text.substr(at, end - at);
    } else {
      out += urls_[n];
      const char32_t next = NextVisibleRune(text.substr(end));
      // ASCII gets no space, and neither does U+FFFD, which also means that nothing visible
      // follows.
      if (next != base::kRuneError && next >= 128) out += ' ';
    }
    done = end;
    // The loop header searches from `at + 1`, which is `end`, so the search resumes right behind
    // this placeholder.
    at = end - 1;
  }
  out += text.substr(done);
  return out;
}

}  // namespace zedod::cli::tui::conversation
