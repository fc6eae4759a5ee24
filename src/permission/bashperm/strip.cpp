#include "permission/bashperm/strip.h"

#include <re2/re2.h>

#include <array>
#include <vector>

namespace zedod::permission::bashperm {
namespace {

constexpr std::array<std::string_view, 20> kSafeEnvVars = {"GOEXPERIMENT",
                                                           "GOOS",
                                                           "GOARCH",
                                                           "CGO_ENABLED",
                                                           "GO111MODULE",
                                                           "RUST_BACKTRACE",
                                                           "RUST_LOG",
                                                           "NODE_ENV",
                                                           "PYTHONUNBUFFERED",
                                                           "PYTHONDONTWRITEBYTECODE",
                                                           "ANTHROPIC_API_KEY",
                                                           "LANG",
                                                           "LC_ALL",
                                                           "LC_CTYPE",
                                                           "TERM",
                                                           "COLORTERM",
                                                           "NO_COLOR",
                                                           "FORCE_COLOR",
                                                           "TZ",
                                                           "CI"};

const RE2& SafeAssignmentPattern() {
  static const RE2 re(R"(^([A-Za-z_][A-Za-z0-9_]*)=([A-Za-z0-9_./:@-]*)[ \t]+)");
  return re;
}

const RE2& WholeSafeAssignmentPattern() {
  static const RE2 re(R"(([A-Za-z_][A-Za-z0-9_]*)=[A-Za-z0-9_./:@-]*)");
  return re;
}

struct Wrapper {
  std::string_view word;
  RE2 pattern;
};

const std::array<Wrapper, 5>& Wrappers() {
  static const std::array<Wrapper, 5> wrappers = {
      Wrapper{"timeout", RE2(R"(^timeout(?:\s+(?:--foreground|--preserve-status|--verbose|-v|)"
                             R"((?:--kill-after|-k|--signal|-s)(?:=|\s+)[A-Za-z0-9_.+-]+))*)"
                             R"(\s+[A-Za-z0-9_.+-]+\s+)")},
      Wrapper{"time", RE2(R"(^time[ \t]+)")},
      Wrapper{"nice", RE2(R"(^nice(?:\s+(?:-n\s+[0-9]+|-[0-9]+))?\s+)")},
      Wrapper{"stdbuf", RE2(R"(^stdbuf(?:\s+-[ioe][LN0-9]+)+\s+)")},
      Wrapper{"nohup", RE2(R"(^nohup[ \t]+)")},
  };
  return wrappers;
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The length of one leading assignment with the blanks after it, or 0.
size_t LeadingEnvAssignment(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return 0;
  ++i;
  if (i >= s.size()) return 0;
  if (s[i] == '"') {
    ++i;
    for (;; ++i) {
      if (i >= s.size()) return 0;
      if (s[i] == '\\') {
        if (i + 1 >= s.size()) return 0;
        ++i;
        continue;
      }
      if (s[i] == '"') break;
    }
    ++i;
  } else if (s[i] == '\'') {
    const size_t close = s.find('\'', i + 1);
    if (close == std::string_view::npos) return 0;
    i = close + 1;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
  }
  if (i >= s.size() || !IsSpaceOrTab(s[i])) return 0;
  while (i < s.size() && IsSpaceOrTab(s[i])) ++i;
  return i;
}

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpaceOrTab(s[i])) ++i;
  return s.substr(i);
}

bool HasSpace(std::string_view w) {
  return w.find_first_of(" \t\n\r\f\v") != std::string_view::npos;
}

}  // namespace

bool IsSafeEnvVar(std::string_view name) {
  for (std::string_view v : kSafeEnvVars) {
    if (v == name) return true;
  }
  return false;
}

bool IsSafeAssignment(std::string_view text) {
  std::string name;
  return RE2::FullMatch(text, WholeSafeAssignmentPattern(), &name) && IsSafeEnvVar(name);
}

std::string StripSafeEnvVars(std::string_view text) {
  std::string name;
  for (;;) {
    re2::StringPiece in(text.data(), text.size());
    if (!RE2::Consume(&in, SafeAssignmentPattern(), &name) || !IsSafeEnvVar(name)) break;
    text = std::string_view(in.data(), in.size());
  }
  return std::string(text);
}

std::string StripAllEnvVars(std::string_view text) {
  for (;;) {
    text = TrimLeftBlanks(text);
    if (text.empty()) return {};
    const size_t n = LeadingEnvAssignment(text);
    if (n == 0) return std::string(text);
    text = text.substr(n);
  }
}

std::string StripSafeWrappers(std::string_view text) {
  std::string rest = StripSafeEnvVars(text);
  std::string_view s = rest;
  for (;;) {
    bool applied = false;
    for (const Wrapper& w : Wrappers()) {
      if (!s.starts_with(w.word)) continue;
      re2::StringPiece in(s.data(), s.size());
      if (!RE2::Consume(&in, w.pattern)) continue;
      s = std::string_view(in.data(), in.size());
      applied = true;
      break;
    }
    if (!applied) return std::string(s);
  }
}

size_t SafeWrapperWordCount(std::span<const std::string> words) {
  size_t pos = 0;
  std::string joined;
  std::vector<size_t> starts;  // offset in `joined` of each word from `pos` on
  for (;;) {
    if (pos >= words.size()) return pos;
    // The words from `pos` on, one space apart, as far as they hold no blank
    // (or are empty): over those, a match that ends at a word start is a match
    // of whole words.
    joined.clear();
    starts.clear();
    size_t end = pos;
    while (end < words.size() && !words[end].empty() && !HasSpace(words[end])) {
      starts.push_back(joined.size());
      joined += words[end];
      joined.push_back(' ');
      ++end;
    }
    starts.push_back(joined.size());
    if (end == words.size() && !joined.empty()) joined.pop_back();
    bool applied = false;
    for (const Wrapper& w : Wrappers()) {
      if (words[pos] != w.word) continue;
      re2::StringPiece in(joined.data(), joined.size());
      if (!RE2::Consume(&in, w.pattern)) continue;
      const size_t matched = joined.size() - in.size();
      for (size_t k = 1; k < starts.size(); ++k) {
        if (starts[k] == matched) {
          pos += k;
          applied = true;
          break;
        }
      }
      break;
    }
    if (!applied) return pos;
  }
}

}  // namespace zedod::permission::bashperm
