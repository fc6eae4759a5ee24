#include "tool/coretool/replace.h"

#include <string.h>

#include <algorithm>
#include <deque>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zedod::tool::coretool {
namespace {

constexpr std::string_view kNotFound = "old_string not found in file";

// The first place of `needle` in `hay` at or after `pos`; npos when none.
size_t Find(std::string_view hay, std::string_view needle, size_t pos = 0) {
  if (pos > hay.size()) return std::string_view::npos;
  if (needle.empty()) return pos;
  const void* at = ::memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - hay.data();
}

std::string ReplaceAllOf(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; (at = Find(s, from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (size_t at; (at = s.find('\n', pos)) != std::string_view::npos; pos = at + 1) {
    lines.push_back(s.substr(pos, at - pos));
  }
  lines.push_back(s.substr(pos));
  return lines;
}

std::vector<std::string_view> Trimmed(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(base::TrimSpace(l));
  return out;
}

// The lines before `start`, then the lines of `new_text`, then the lines from
// `start + count` on, joined with line feeds.
std::string ReplaceLineRange(const std::vector<std::string_view>& lines, size_t start, size_t count,
                             std::string_view new_text) {
  std::string out;
  for (size_t i = 0; i < start; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  out.append(new_text);
  for (size_t i = start + count; i < lines.size(); ++i) {
    out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Calls `matches(start)` for each window of `window` lines in `n` lines and
// returns the single start that matches, or nothing when none or several do.
template <class Matches>
std::optional<size_t> UniqueWindow(size_t n, size_t window, Matches&& matches) {
  if (window > n) return std::nullopt;
  std::optional<size_t> found;
  for (size_t start = 0; start + window <= n; ++start) {
    if (!matches(start)) continue;
    if (found) return std::nullopt;
    found = start;
  }
  return found;
}

// Whether the rune at `s[i]` is white space, and its width.
std::pair<bool, size_t> SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c == ' ' || (c >= '\t' && c <= '\r'), 1};
  const base::DecodedRune r = base::DecodeRune(s.substr(i));
  return {base::IsSpace(r.rune) && !(r.rune == base::kRuneError && r.width == 1),
          static_cast<size_t>(r.width)};
}

// The span of `content` whose normalised form is the `length` bytes of
// `normalized` from `start`: from the byte that produced the first normalised
// byte to just after the one that produced the last. White space is the same
// set NormalizeWhitespace splits at.
std::optional<std::pair<size_t, size_t>> MapNormalizedPosition(std::string_view content,
                                                               std::string_view normalized,
                                                               size_t start, size_t length) {
  const size_t end = start + length;
  std::optional<size_t> mapped;
  size_t i = 0, j = 0;
  bool prev_space = false;
  while (i < content.size() && j < normalized.size()) {
    if (j == end) return std::make_pair(*mapped, i);
    auto [space, width] = SpaceAt(content, i);
    if (space) {
      if (normalized[j] == ' ' && !prev_space && i > 0) {
        if (j == start && !mapped) mapped = i;
        ++j;
      }
      i += width;
    } else {
      if (j == start && !mapped) mapped = i;
      i += 1;
      j += 1;
    }
    prev_space = space;
  }
  if (j == end && mapped) return std::make_pair(*mapped, i);
  return std::nullopt;
}

// Leading spaces and tabs.
size_t IndentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::string_view StripIndent(std::string_view line, size_t indent) {
  return line.size() >= indent ? line.substr(indent) : line;
}

}  // namespace

std::string NormalizeWhitespace(std::string_view text) {
  std::string out;
  for (std::string_view field : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  return out;
}

std::string UnescapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == 'n' || next == 't') {
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\\');
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> StripCommonIndent(const std::vector<std::string_view>& lines) {
  std::optional<size_t> common;
  for (std::string_view l : lines) {
    if (base::TrimSpace(l).empty()) continue;
    const size_t indent = IndentOf(l);
    if (!common || indent < *common) common = indent;
  }
  if (!common || *common == 0) return lines;
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(StripIndent(l, *common));
  return out;
}

namespace strategy {

std::optional<std::string> Simple(std::string_view content, std::string_view old_text,
                                  std::string_view new_text, bool replace_all) {
  // The empty text is "found" between every two characters; it stands for
  // the whole of an empty content only.
  if (old_text.empty()) {
    if (content.empty()) return std::string(new_text);
    return std::nullopt;
  }
  const size_t first = Find(content, old_text);
  if (first == std::string_view::npos) return std::nullopt;
  if (replace_all) return ReplaceAllOf(content, old_text, new_text);
  if (Find(content, old_text, first + old_text.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(content.substr(0, first));
  out.append(new_text);
  out.append(content.substr(first + old_text.size()));
  return out;
}

std::optional<std::string> LineTrimmed(std::string_view content, std::string_view old_text,
                                       std::string_view new_text) {
  const auto lines = SplitLines(content);
  const auto trimmed = Trimmed(lines);
  const auto want = Trimmed(SplitLines(old_text));
  auto start = UniqueWindow(lines.size(), want.size(), [&](size_t s) {
    for (size_t k = 0; k < want.size(); ++k) {
      if (trimmed[s + k] != want[k]) return false;
    }
    return true;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(lines, *start, want.size(), new_text);
}

std::optional<std::string> BlockAnchor(std::string_view content, std::string_view old_text,
                                       std::string_view new_text) {
  const auto want = SplitLines(old_text);
  if (want.size() < 2) return std::nullopt;
  const std::string_view first = base::TrimSpace(want.front());
  const std::string_view last = base::TrimSpace(want.back());
  const auto lines = SplitLines(content);
  auto start = UniqueWindow(lines.size(), want.size(), [&](size_t s) {
    return base::TrimSpace(lines[s]) == first &&
           base::TrimSpace(lines[s + want.size() - 1]) == last;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(lines, *start, want.size(), new_text);
}

std::optional<std::string> WhitespaceNormalized(std::string_view content, std::string_view old_text,
                                                std::string_view new_text) {
  const std::string norm_old = NormalizeWhitespace(old_text);
  if (norm_old.empty()) return std::nullopt;
  const std::string norm_content = NormalizeWhitespace(content);
  const size_t at = Find(norm_content, norm_old);
  if (at == std::string_view::npos) return std::nullopt;
  if (Find(norm_content, norm_old, at + 1) != std::string_view::npos) return std::nullopt;
  auto span = MapNormalizedPosition(content, norm_content, at, norm_old.size());
  if (!span) return std::nullopt;
  std::string out(content.substr(0, span->first));
  out.append(new_text);
  out.append(content.substr(span->second));
  return out;
}

std::optional<std::string> IndentationFlexible(std::string_view content, std::string_view old_text,
                                               std::string_view new_text) {
  const auto want = StripCommonIndent(SplitLines(old_text));
  const auto lines = SplitLines(content);
  const size_t n = lines.size(), m = want.size();
  if (m > n) return std::nullopt;
  // The indent of each non-blank line; blank lines take no part in a
  // window's common indent. A sliding minimum gives each window's.
  constexpr size_t kBlank = static_cast<size_t>(-1);
  std::vector<size_t> indent(n);
  for (size_t i = 0; i < n; ++i) {
    indent[i] = base::TrimSpace(lines[i]).empty() ? kBlank : IndentOf(lines[i]);
  }
  std::deque<size_t> mins;  // indexes of increasing indents within the window
  std::optional<size_t> found;
  for (size_t i = 0; i < n; ++i) {
    while (!mins.empty() && indent[mins.back()] >= indent[i]) mins.pop_back();
    mins.push_back(i);
    if (i + 1 < m) continue;
    const size_t start = i + 1 - m;
    while (mins.front() < start) mins.pop_front();
    const size_t common = indent[mins.front()] == kBlank ? 0 : indent[mins.front()];
    bool equal = true;
    for (size_t k = 0; k < m && equal; ++k) {
      equal = StripIndent(lines[start + k], common) == want[k];
    }
    if (!equal) continue;
    if (found) return std::nullopt;
    found = start;
  }
  if (!found) return std::nullopt;
  return ReplaceLineRange(lines, *found, m, new_text);
}

std::optional<std::string> EscapeNormalized(std::string_view content, std::string_view old_text,
                                            std::string_view new_text) {
  const std::string unescaped = UnescapeString(old_text);
  if (unescaped == old_text) return std::nullopt;
  return Simple(content, unescaped, new_text, false);
}

std::optional<std::string> TrimmedBoundary(std::string_view content, std::string_view old_text,
                                           std::string_view new_text) {
  const std::string_view core = base::TrimSpace(old_text);
  if (core.empty()) return std::nullopt;
  const size_t at = Find(content, core);
  if (at == std::string_view::npos) return std::nullopt;
  if (Find(content, core, at + core.size()) != std::string_view::npos) return std::nullopt;
  std::string out(content.substr(0, at));
  out.append(new_text);
  out.append(content.substr(at + core.size()));
  return out;
}

std::optional<std::string> ContextAware(std::string_view content, std::string_view old_text,
                                        std::string_view new_text) {
  const auto want = Trimmed(SplitLines(old_text));
  const size_t n = want.size();
  if (n < 3) return std::nullopt;
  const auto lines = SplitLines(content);
  auto start = UniqueWindow(lines.size(), n, [&](size_t s) {
    if (base::TrimSpace(lines[s]) != want.front() ||
        base::TrimSpace(lines[s + n - 1]) != want.back()) {
      return false;
    }
    size_t same = 0;
    for (size_t k = 1; k + 1 < n; ++k) same += base::TrimSpace(lines[s + k]) == want[k];
    return static_cast<double>(same) / static_cast<double>(n - 2) >= 0.5;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(lines, *start, n, new_text);
}

}  // namespace strategy

base::Result<std::string> Replace(std::string_view content_in, std::string_view old_in,
                                  std::string_view new_in, bool replace_all) {
  const bool crlf = Find(content_in, "\r\n") != std::string_view::npos;
  const std::string content = ReplaceAllOf(content_in, "\r\n", "\n");
  const std::string old_text = ReplaceAllOf(old_in, "\r\n", "\n");
  const std::string new_text = ReplaceAllOf(new_in, "\r\n", "\n");

  std::optional<std::string> out = strategy::Simple(content, old_text, new_text, replace_all);
  if (!out && !(replace_all && old_text.empty())) {
    using Tolerant =
        std::optional<std::string> (*)(std::string_view, std::string_view, std::string_view);
    for (Tolerant next :
         {strategy::LineTrimmed, strategy::BlockAnchor, strategy::WhitespaceNormalized,
          strategy::IndentationFlexible, strategy::EscapeNormalized, strategy::TrimmedBoundary,
          strategy::ContextAware}) {
      out = next(content, old_text, new_text);
      if (out) break;
    }
  }
  if (!out) return base::Fail(base::Error(std::string(kNotFound)));
  if (crlf) return ReplaceAllOf(*out, "\n", "\r\n");
  return std::move(*out);
}

}  // namespace zedod::tool::coretool
