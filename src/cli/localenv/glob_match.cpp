#include "cli/localenv/glob_match.h"

#include "base/utf8.h"

namespace zedod::cli::localenv {
namespace {

base::Error BadPattern() { return base::Error(std::string(kBadGlobPattern)); }

// Splits off the leading stars and the chunk up to the next star outside a
// class.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One class bound, after an optional escape.
base::Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return base::Fail(BadPattern());
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return base::Fail(BadPattern());
  }
  const base::DecodedRune r = base::DecodeRune(chunk);
  chunk.remove_prefix(static_cast<size_t>(r.width));
  if ((r.rune == base::kRuneError && r.width == 1) || chunk.empty()) {
    return base::Fail(BadPattern());
  }
  return r.rune;
}

// Matches the chunk at the start of `s`. On a match, what is left of `s`; on
// no match nullopt. Once the match has failed the rest of the chunk is still
// read, so that a malformed class is reported.
base::Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk,
                                                         std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const base::DecodedRune d = base::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(static_cast<size_t>(d.width));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) return base::Fail(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto high = ClassChar(chunk);
            if (!high) return base::Fail(high.error());
            hi = *high;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).width));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return base::Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) {
      // A trailing star takes the rest of the name unless it crosses a "/".
      return name.find('/') == std::string_view::npos;
    }
    auto here = MatchChunk(c.text, name);
    if (here && *here && ((*here)->empty() || !pattern.empty())) {
      name = **here;
      continue;
    }
    if (!here) return base::Fail(here.error());
    bool matched = false;
    if (c.star) {
      // Let the star take one more character at a time, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto later = MatchChunk(c.text, name.substr(i + 1));
        if (!later) return base::Fail(later.error());
        if (*later) {
          // The last chunk must use up the name.
          if (pattern.empty() && !(*later)->empty()) continue;
          name = **later;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (auto st = MatchChunk(rest.text, ""); !st) return base::Fail(st.error());
    }
    return false;
  }
  return name.empty();
}

bool HasGlobMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace zedod::cli::localenv
