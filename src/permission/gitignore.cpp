/*
 * Matches git-ignore style patterns against a path by splitting the pattern at "/" and comparing
 * parts with path components. Each part is cut at its stars into chunks; a chunk is tried at the
 * front of the name, then, if a star came before it, at later offsets. Malformed syntax travels up
 * as an empty optional, distinct from a plain mismatch, until the component walkers turn both into
 * false. The string views point into the caller's text, and no state is kept between calls.
 */
#include "permission/gitignore.h"

#include <optional>

#include "base/utf8.h"

namespace zedod::permission {
namespace {

struct Chunk {
  // Set when one or more "*" came before the chunk: "**a?c*d" gives star true, chunk "a?c" and
  // rest "*d".
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // Skipping the escaped character keeps "\*" from ending the chunk. A lone trailing backslash
      // stays in the chunk, where MatchChunk reports it as malformed.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One possibly escaped character of a class; false when malformed.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  base::DecodedRune d = base::DecodeRune(chunk);
  r = d.rune;
  chunk.remove_prefix(static_cast<size_t>(d.width));
  if (d.rune == base::kRuneError && d.width == 1) return false;
  // A class still needs its "]", so running out here is malformed. This also lets MatchChunk read
  // chunk[0] right after a success.
  return !chunk.empty();
}

// Matches `chunk` at the start of `s`; on success `rest` is what is left.
// Nothing for a malformed chunk.
std::optional<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  // After a mismatch the loop goes on parsing without touching `s`, so that a syntax error later
  // in the chunk is still reported.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(static_cast<size_t>(d.width));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        while (true) {
          // At least one range must come first, so "[]" is malformed: GetEsc refuses the "]".
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          char32_t hi = 0;
          if (!GetEsc(chunk, lo)) return std::nullopt;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return std::nullopt;
          }
          // For "[a-c]" and "b" this tests 97 <= 98 <= 99. A reversed range such as "[c-a]"
          // matches nothing.
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).width));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::nullopt;
        // The character after the backslash is compared literally, even if it is "?" or "[".
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// Splits at "/" keeping empty parts.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The first component that matches decides. With dir_only, "build" matches src/build/x.o at index
// 1, but not src/build, where it is the last component.
bool SimpleNameMatch(std::string_view pattern, std::span<const std::string_view> path,
                     bool dir_only) {
  for (size_t i = 0; i < path.size(); ++i) {
    std::optional<bool> m = GlobComponentMatch(pattern, path[i]);
    if (!m) return false;
    if (!*m) continue;
    return !(dir_only && i == path.size() - 1);
  }
  return false;
}

// Consumes `path` from the front as pattern parts match. Components left over at the end don't
// prevent a match, so "src/a" also covers src/a/b.c.
bool GlobMatchComponents(std::span<const std::string_view> patterns,
                         std::span<const std::string_view> path, bool dir_only) {
  bool matched = false;
  bool can_traverse = false;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string_view p = patterns[i];
    if (p.empty()) {
      can_traverse = false;
      continue;
    }
    if (p == "**") {
      // A final "**" leaves `matched` as the earlier parts set it.
      if (i == patterns.size() - 1) break;
      can_traverse = true;
      continue;
    }
    if (p.find("**") != std::string_view::npos) return false;
    if (path.empty()) return false;
    if (can_traverse) {
      can_traverse = false;
      while (!path.empty()) {
        std::string_view e = path.front();
        path = path.subspan(1);
        std::optional<bool> m = GlobComponentMatch(p, e);
        if (!m) return false;
        if (*m) {
          matched = true;
          break;
        }
        if (path.empty()) matched = false;
      }
    } else {
      std::optional<bool> m = GlobComponentMatch(p, path.front());
      if (!m || !*m) return false;
      matched = true;
      path = path.subspan(1);
    }
  }
  // An empty `path` means the last component itself was matched, and that is the file, not a
  // folder.
  if (matched && dir_only && path.empty()) matched = false;
  return matched;
}

}  // namespace

std::optional<bool> GlobComponentMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // A trailing star takes the rest of the name, whatever its length, unless that holds a "/".
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    std::optional<bool> ok = MatchChunk(c.chunk, name, t);
    // The last chunk must use up the name; an earlier one may leave text for the chunks after it.
    if (ok && *ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (!ok) return std::nullopt;
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::optional<bool> ok2 = MatchChunk(c.chunk, name.substr(i + 1), t);
        if (ok2 && *ok2) {
          // "*.c" on "a.c.c" first fits at ".c.c" with ".c" left over, so the search moves on to
          // the final ".c".
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (!ok2) return std::nullopt;
      }
    }
    if (advanced) continue;
    // Before answering no, the rest of the pattern must be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      std::string_view ignored;
      // The empty name can't match a non-empty chunk, so this call only checks syntax.
      if (!MatchChunk(rest.chunk, "", ignored)) return std::nullopt;
    }
    return false;
  }
  return name.empty();
}

// The views point into the storage behind `path`, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view path) { return Split(path); }

bool MatchIgnorePattern(std::string_view pattern, std::span<const std::string_view> path,
                        bool anchored) {
  if (pattern.starts_with('!')) return false;  // an inclusion never counts as a match
  if (!pattern.ends_with("\\ ")) {
    while (pattern.ends_with(' ')) pattern.remove_suffix(1);
  }
  bool dir_only = false;
  if (pattern.ends_with('/')) {
    dir_only = true;
    // Removed before the search for "/" below, so "build/" still counts as a pattern without a
    // slash.
    pattern.remove_suffix(1);
  }
  if (path.empty()) return false;
  std::vector<std::string_view> parts = Split(pattern);
  if (pattern.find('/') == std::string_view::npos && !anchored) {
    // Split returns at least one part, even for an empty pattern, so parts[0] exists.
    return SimpleNameMatch(parts[0], path, dir_only);
  }
  return GlobMatchComponents(parts, path, dir_only);
}

}  // namespace zedod::permission
