/*
 * Puts new text at the one place where a quoted fragment fits, comparing exact bytes first and
 * looser forms after. Replace folds CR LF to LF and calls strategy::Simple; when that returns
 * nothing, it cuts the content into a PreparedContent, which the tolerant functions share in turn
 * until one gives a result. Some of them pick a window of whole lines and rebuild the text around
 * it, others find a byte span and splice there. The line vectors hold views, so the text they were
 * cut from must outlive them. ReplaceOwned stands in front of Replace and edits the caller's
 * buffer when it can.
 */
#include "tool/coretool/replace.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/unicode.h"
#include "base/utf8.h"
#include "platform/os/huge_pages.h"

namespace zedod::tool::coretool {
namespace {

// Also the answer when the text fits in several places, since each strategy reports that as no
// result. The tests compare the message word for word.
constexpr std::string_view kOldStringNotFound = "old_string not found in file";

// The first place of `needle` in `hay` at or after `pos`; npos when none.
size_t FindBytes(std::string_view hay, std::string_view needle, size_t pos = 0) {
  // Keeps hay.size() - pos from wrapping round. A position equal to the size is allowed: callers
  // search on from just after a match, which may end the text.
  if (pos > hay.size()) return std::string_view::npos;
  if (needle.empty()) return pos;
  const void* at = ::memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - hay.data();
}

// Whether `s` holds a CR LF pair. The search is for the CR alone, which
// memchr finds many times faster than any search for a pair of bytes.
bool HasCRLF(std::string_view s) {
  // The search goes on after a lone CR, so "a\rb\r\n" is still found to hold a pair.
  const char* const end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    // A CR as the last byte has no partner, and p[1] would read past the view.
    if (p == nullptr || p + 1 == end) return false;
    if (p[1] == '\n') return true;
  }
  return false;
}

// An empty string with room for `size` bytes; a large one is faulted in by
// huge pages as it is filled.
std::string WithRoom(size_t size) {
  std::string out;
  out.reserve(size);
  // The advice has to follow reserve, which fixes the buffer's address, and come before the first
  // append, which starts touching its pages.
  platform::os::AdviseHugePages(out.data(), out.capacity());
  return out;
}

// Works from left to right and never looks inside what it has just put in, so "aaa" with "aa"
// replaced gives one replacement and a left-over "a". `from` must not be empty: the position would
// never advance. Simple returns early for an empty text and the other callers pass literals.
std::string ReplaceEvery(std::string_view s, std::string_view from, std::string_view to) {
  std::string out = WithRoom(s.size());
  size_t pos = 0;
  for (size_t at; (at = FindBytes(s, from, pos)) != std::string_view::npos;
       pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The width of the white-space rune at `s[i]`, or 0 when there is none. The
// one set of white space (Unicode's) for trimming, folding and mapping back.
size_t SpaceWidth(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  const base::DecodedRune r = base::DecodeRune(s.substr(i));
  // An error rune of width 1 marks a byte that is not valid UTF-8. It counts as text, so broken
  // bytes are neither trimmed nor folded.
  if (r.rune == base::kRuneError && r.width == 1) return 0;
  return base::IsSpace(r.rune) ? static_cast<size_t>(r.width) : 0;
}

// `s` without leading and trailing white space; the last rune is decoded
// backwards, as Go's TrimSpace does.
std::string_view TrimWhite(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t w = SpaceWidth(s, b);
    if (w == 0) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    const unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      --e;
      continue;
    }
    // Steps back over continuation bytes to a possible lead byte, at most four bytes in all and
    // never before `b`, which the forward pass has already settled.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(start, e - start));
    // The decoded rune must end exactly at `e`. For "x" followed by a stray 0xA0 the step back
    // lands on "x", whose width 1 differs from the 2 bytes looked at, so trimming stops and the
    // stray byte is kept.
    if (static_cast<size_t>(r.width) != e - start || !base::IsSpace(r.rune) ||
        (r.rune == base::kRuneError && r.width == 1)) {
      break;
    }
    e = start;
  }
  return s.substr(b, e - b);
}

// There is always one more line than there are line feeds: "a\n" gives "a" and "", and an empty
// text gives one empty line. An old text that ends in a line feed therefore asks for a blank last
// line in its window as well.
std::vector<std::string_view> SplitContentLines(std::string_view s) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1);
  size_t pos = 0;
  for (size_t at; (at = s.find('\n', pos)) != std::string_view::npos; pos = at + 1) {
    lines.push_back(s.substr(pos, at - pos));
  }
  lines.push_back(s.substr(pos));
  return lines;
}

std::vector<std::string_view> TrimmedLines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(TrimWhite(l));
  return out;
}

// The content split into lines once, with each line trimmed, for the window
// strategies.
struct PreparedContent {
  // The members are initialised in the order they are declared, so `lines` must stay before
  // `trimmed`, which is built from it. Both have the same length, and one index serves for the
  // two.
  explicit PreparedContent(std::string_view s)
      : text(s), lines(SplitContentLines(s)), trimmed(TrimmedLines(lines)) {}
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> trimmed;
};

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
std::optional<size_t> UniqueLineWindow(size_t n, size_t window, Matches&& matches) {
  if (window > n) return std::nullopt;
  std::optional<size_t> found;
  for (size_t start = 0; start + window <= n; ++start) {
    if (!matches(start)) continue;
    // A second match settles that the request is ambiguous, so the remaining windows need no look.
    if (found) return std::nullopt;
    found = start;
  }
  return found;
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
    // Checked before the next byte is consumed, so white space after the match is left in the
    // file.
    if (j == end && mapped) return std::make_pair(*mapped, i);
    const size_t width = SpaceWidth(content, i);
    const bool space = width > 0;
    if (space) {
      // Only the first rune of a run stands for the single space; the others move `i` alone. A run
      // at the very start of the content has no counterpart in the normalised form, hence i > 0.
      if (normalized[j] == ' ' && !prev_space && i > 0) {
        if (j == start && !mapped) mapped = i;
        ++j;
      }
      i += width;
    } else {
      if (j == start && !mapped) mapped = i;
      // A rune of several bytes that is not white space passes one byte at a time on both sides,
      // as it was copied.
      i += 1;
      j += 1;
    }
    prev_space = space;
  }
  // A match that reaches the end of the normalised text leaves the loop before the check at its
  // top can see it.
  if (j == end && mapped) return std::make_pair(*mapped, i);
  return std::nullopt;
}

// Leading spaces and tabs.
size_t LeadingIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Cuts by count without looking at what is cut. A line shorter than the indent, such as a blank
// one, is kept whole.
std::string_view StripLeadingIndent(std::string_view line, size_t indent) {
  return line.size() >= indent ? line.substr(indent) : line;
}

}  // namespace

std::string NormalizeWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    if (const size_t w = SpaceWidth(text, i); w > 0) {
      // The space is only noted here and written when more text follows, so a trailing run leaves
      // nothing; a leading run finds `out` empty and is dropped.
      gap = !out.empty();
      i += w;
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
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
        // Takes both bytes of the pair, so an escaped backslash cannot start another escape:
        // backslash, backslash, n becomes a backslash and the letter n, not a line feed.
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
    // A blank line often has no indent at all and would pull the common one down to zero.
    if (TrimWhite(l).empty()) continue;
    const size_t indent = LeadingIndent(l);
    if (!common || indent < *common) common = indent;
  }
  if (!common || *common == 0) return lines;
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(StripLeadingIndent(l, *common));
  return out;
}

namespace {

// The tolerant strategies on a content prepared once.
std::optional<std::string> LineTrimmedOn(const PreparedContent& c, std::string_view old_text,
                                         std::string_view new_text) {
  const auto want = TrimmedLines(SplitContentLines(old_text));
  auto start = UniqueLineWindow(c.lines.size(), want.size(), [&](size_t s) {
    for (size_t k = 0; k < want.size(); ++k) {
      if (c.trimmed[s + k] != want[k]) return false;
    }
    return true;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(c.lines, *start, want.size(), new_text);
}

// Only the first and last line have to agree, with the same number of lines between them. An old
// text of four lines fits "  first", "  q", "  r", "  last" whatever its middle says.
std::optional<std::string> BlockAnchorOn(const PreparedContent& c, std::string_view old_text,
                                         std::string_view new_text) {
  const auto want = SplitContentLines(old_text);
  if (want.size() < 2) return std::nullopt;
  const std::string_view first = TrimWhite(want.front());
  const std::string_view last = TrimWhite(want.back());
  auto start = UniqueLineWindow(c.lines.size(), want.size(), [&](size_t s) {
    return c.trimmed[s] == first && c.trimmed[s + want.size() - 1] == last;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(c.lines, *start, want.size(), new_text);
}

std::optional<std::string> WhitespaceNormalizedOn(const PreparedContent& c,
                                                  std::string_view old_text,
                                                  std::string_view new_text) {
  const std::string norm_old = NormalizeWhitespace(old_text);
  // An empty needle would be found at position 0 of any content.
  if (norm_old.empty()) return std::nullopt;
  const std::string norm_content = NormalizeWhitespace(c.text);
  const size_t at = FindBytes(norm_content, norm_old);
  if (at == std::string_view::npos) return std::nullopt;
  // Searching from at + 1 also counts overlapping places: in "a a a", "a a" is at 0 and at 2, so
  // the request is refused.
  if (FindBytes(norm_content, norm_old, at + 1) != std::string_view::npos) return std::nullopt;
  auto span = MapNormalizedPosition(c.text, norm_content, at, norm_old.size());
  if (!span) return std::nullopt;
  // The splice is made in the original text, so spacing outside the span keeps its form.
  std::string out(c.text.substr(0, span->first));
  out.append(new_text);
  out.append(c.text.substr(span->second));
  return out;
}

// Each window is compared after its own common indent is removed, so a block may sit deeper or
// shallower than it was quoted, while the indents inside it must agree.
std::optional<std::string> IndentationFlexibleOn(const PreparedContent& c,
                                                 std::string_view old_text,
                                                 std::string_view new_text) {
  const auto want = StripCommonIndent(SplitContentLines(old_text));
  const auto& lines = c.lines;
  const size_t n = lines.size(), m = want.size();
  if (m > n) return std::nullopt;
  // The indent of each non-blank line; blank lines take no part in a
  // window's common indent. A sliding minimum gives each window's.
  constexpr size_t kBlank = static_cast<size_t>(-1);
  std::vector<size_t> indent(n);
  for (size_t i = 0; i < n; ++i)
    indent[i] = c.trimmed[i].empty() ? kBlank : LeadingIndent(lines[i]);
  // The front is the window's minimum. With indents 2, 6, 2, 4 and windows of two lines, the third
  // line pops both earlier entries and the fourth queues behind it, so the last window gets 2.
  // Each index enters and leaves at most once, which keeps the minimum linear in the number of
  // lines.
  std::deque<size_t> mins;  // indexes of increasing indents within the window
  std::optional<size_t> found;
  for (size_t i = 0; i < n; ++i) {
    while (!mins.empty() && indent[mins.back()] >= indent[i]) mins.pop_back();
    mins.push_back(i);
    if (i + 1 < m) continue;
    const size_t start = i + 1 - m;
    while (mins.front() < start) mins.pop_front();
    // A window of nothing but blank lines has no indent to take off.
    const size_t common = indent[mins.front()] == kBlank ? 0 : indent[mins.front()];
    bool equal = true;
    for (size_t k = 0; k < m && equal; ++k) {
      equal = StripLeadingIndent(lines[start + k], common) == want[k];
    }
    if (!equal) continue;
    if (found) return std::nullopt;
    found = start;
  }
  if (!found) return std::nullopt;
  return ReplaceLineRange(lines, *found, m, new_text);
}

std::optional<std::string> EscapeNormalizedOn(const PreparedContent& c, std::string_view old_text,
                                              std::string_view new_text) {
  const std::string unescaped = UnescapeString(old_text);
  // With no escape to turn, this would repeat the exact search that Replace has already made.
  if (unescaped == old_text) return std::nullopt;
  // Only the old text is unescaped; a backslash and n in the new text are written as they stand.
  // The search takes a single place even under replace-all.
  return strategy::Simple(c.text, unescaped, new_text, false);
}

// Finds the text without its outer white space anywhere, also inside a line. The white space
// around that place in the content stays, and the new text goes in untrimmed.
std::optional<std::string> TrimmedBoundaryOn(const PreparedContent& c, std::string_view old_text,
                                             std::string_view new_text) {
  const std::string_view core = TrimWhite(old_text);
  if (core.empty()) return std::nullopt;
  const size_t at = FindBytes(c.text, core);
  if (at == std::string_view::npos) return std::nullopt;
  if (FindBytes(c.text, core, at + core.size()) != std::string_view::npos) return std::nullopt;
  std::string out(c.text.substr(0, at));
  out.append(new_text);
  out.append(c.text.substr(at + core.size()));
  return out;
}

// Asks for the same first and last line as BlockAnchorOn, so after it this one can succeed only
// where several blocks shared those lines and the middle tells them apart.
std::optional<std::string> ContextAwareOn(const PreparedContent& c, std::string_view old_text,
                                          std::string_view new_text) {
  const auto want = TrimmedLines(SplitContentLines(old_text));
  const size_t n = want.size();
  // Without a middle line the share below would divide by zero.
  if (n < 3) return std::nullopt;
  auto start = UniqueLineWindow(c.lines.size(), n, [&](size_t s) {
    if (c.trimmed[s] != want.front() || c.trimmed[s + n - 1] != want.back()) return false;
    size_t same = 0;
    for (size_t k = 1; k + 1 < n; ++k) same += c.trimmed[s + k] == want[k];
    // Half is enough: one of two middle lines passes, one of three does not.
    return static_cast<double>(same) / static_cast<double>(n - 2) >= 0.5;
  });
  if (!start) return std::nullopt;
  return ReplaceLineRange(c.lines, *start, n, new_text);
}

using TolerantStrategy = std::optional<std::string> (*)(const PreparedContent&, std::string_view,
                                                        std::string_view);
// In their order of trial.
constexpr TolerantStrategy kTolerantStrategies[] = {
    LineTrimmedOn,      BlockAnchorOn,     WhitespaceNormalizedOn, IndentationFlexibleOn,
    EscapeNormalizedOn, TrimmedBoundaryOn, ContextAwareOn};

// Folds "\r\n" to "\n"; copies only when there is one.
std::string FoldCRLF(std::string_view s) {
  if (!HasCRLF(s)) return std::string(s);
  return ReplaceEvery(s, "\r\n", "\n");
}

}  // namespace

namespace strategy {

std::optional<std::string> Simple(std::string_view content, std::string_view old_text,
                                  std::string_view new_text, bool replace_all) {
  // The empty text is "found" between every two characters; it stands for
  // the whole of an empty content only.
  if (old_text.empty()) {
    if (content.empty()) return std::string(new_text);
    return std::nullopt;
  }
  const size_t first = FindBytes(content, old_text);
  if (first == std::string_view::npos) return std::nullopt;
  if (replace_all) return ReplaceEvery(content, old_text, new_text);
  // Looks on from behind the first match, so an overlapping second place does not count here: "aa"
  // in "aaa" is a single place.
  if (FindBytes(content, old_text, first + old_text.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out = WithRoom(content.size() - old_text.size() + new_text.size());
  out.append(content.substr(0, first));
  out.append(new_text);
  out.append(content.substr(first + old_text.size()));
  return out;
}

// This and the wrappers after it prepare the content anew on each call. The temporary lives until
// the call returns, and the result owns its bytes.
std::optional<std::string> LineTrimmed(std::string_view content, std::string_view old_text,
                                       std::string_view new_text) {
  return LineTrimmedOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> BlockAnchor(std::string_view content, std::string_view old_text,
                                       std::string_view new_text) {
  return BlockAnchorOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> WhitespaceNormalized(std::string_view content, std::string_view old_text,
                                                std::string_view new_text) {
  return WhitespaceNormalizedOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> IndentationFlexible(std::string_view content, std::string_view old_text,
                                               std::string_view new_text) {
  return IndentationFlexibleOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> EscapeNormalized(std::string_view content, std::string_view old_text,
                                            std::string_view new_text) {
  return EscapeNormalizedOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> TrimmedBoundary(std::string_view content, std::string_view old_text,
                                           std::string_view new_text) {
  return TrimmedBoundaryOn(PreparedContent(content), old_text, new_text);
}
std::optional<std::string> ContextAware(std::string_view content, std::string_view old_text,
                                        std::string_view new_text) {
  return ContextAwareOn(PreparedContent(content), old_text, new_text);
}

}  // namespace strategy

base::Result<std::string> ReplaceOwned(std::string content, std::string_view old_text,
                                       std::string_view new_text, bool replace_all) {
  if (!replace_all && !old_text.empty() && !HasCRLF(old_text) && !HasCRLF(new_text) &&
      !HasCRLF(content)) {
    const size_t first = FindBytes(content, old_text);
    const bool single = first != std::string_view::npos &&
                        FindBytes(content, old_text, first + old_text.size()) == std::string::npos;
    // The subtraction may wrap when old_text is longer than the content, but the value is used
    // only if `single` holds, and then old_text fits.
    const size_t size = content.size() - old_text.size() + new_text.size();
    // Within the capacity the string need not allocate a second buffer; a result that needs more
    // room goes to Replace.
    if (single && size <= content.capacity()) {
      content.replace(first, old_text.size(), new_text);
      return content;
    }
  }
  return Replace(content, old_text, new_text, replace_all);
}

base::Result<std::string> Replace(std::string_view content_in, std::string_view old_in,
                                  std::string_view new_in, bool replace_all) {
  const bool crlf = HasCRLF(content_in);
  // The content is copied only when it has line ends to fold: a large file
  // is held once, and once more as the result.
  std::string folded;
  std::string_view content = content_in;
  // `content` views `folded` from here on, so `folded` must stay alive and unchanged until the
  // result is built.
  if (crlf) content = folded = FoldCRLF(content_in);
  const std::string old_text = FoldCRLF(old_in);
  const std::string new_text = FoldCRLF(new_in);

  std::optional<std::string> out = strategy::Simple(content, old_text, new_text, replace_all);
  // Under replace-all an empty text stops here. Otherwise it would go on as one blank line, which
  // LineTrimmedOn can match to the only blank line of a file.
  if (!out && !(replace_all && old_text.empty())) {
    const PreparedContent prepared(content);
    for (TolerantStrategy next : kTolerantStrategies) {
      out = next(prepared, old_text, new_text);
      if (out) break;
    }
  }
  if (!out) return base::Fail(base::Error(std::string(kOldStringNotFound)));
  // Every line feed gets a CR, also on lines that had none: "one\r\ntwo\nthree\r\n" comes back
  // with three CR LF ends.
  if (crlf) return ReplaceEvery(*out, "\n", "\r\n");
  return std::move(*out);
}

}  // namespace zedod::tool::coretool
