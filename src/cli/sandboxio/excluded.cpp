// Commands the settings' `excludedCommands` send outside the sandbox.
#include <fnmatch.h>

#include <array>

#include "base/text.h"
#include "cli/sandboxio/service.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/strip.h"

namespace zedod::cli::sandboxio {

namespace {

// Builtins that never stop a command from counting as excluded.
constexpr std::array<std::string_view, 10> kHarmlessBuiltins = {
    "cd", "pwd", "export", "unset", "set", "echo", "printf", ":", "true", "false"};

// Verdict on one part of a compound command: kMatched is covered by a pattern, kNeutral neither
// helps nor blocks, and a single kForeign keeps the whole command from being excluded.
enum class PartStatus { kMatched, kNeutral, kForeign };

// A bracket expression must close and a backslash must escape something.
bool WellFormedGlob(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      // A "]" directly after the opening is a member, not the end: "[]a]" closes at its last
      // character, while "[]" never closes.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

PartStatus ClassifyPart(std::string_view part, const std::vector<std::string>& patterns) {
  std::string s(part);
  // Removing a wrapper can expose further variable assignments, so both strips repeat until a pass
  // changes nothing.
  for (;;) {
    std::string next(base::TrimSpace(permission::bashperm::StripAllEnvVars(s)));
    next = std::string(base::TrimSpace(permission::bashperm::StripSafeWrappers(next)));
    if (next == s) break;
    s = std::move(next);
  }
  if (s.empty()) return PartStatus::kNeutral;
  const std::string_view word = std::string_view(s).substr(0, s.find_first_of(" \t\n\r\f\v"));
  for (const std::string& p : patterns) {
    // The plain pattern "npm run" covers "npm run" and "npm run build" but not "npm runner", since
    // a space must follow the prefix. Globs are tried on the first word and then on the whole
    // text.
    if (s == p || (s.size() > p.size() && s.starts_with(p) && s[p.size()] == ' ') ||
        GlobMatch(p, word) || GlobMatch(p, s)) {
      return PartStatus::kMatched;
    }
  }
  for (std::string_view b : kHarmlessBuiltins) {
    if (word == b) return PartStatus::kNeutral;
  }
  return PartStatus::kForeign;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (!WellFormedGlob(pattern)) return false;
  // fnmatch reads C strings: a NUL inside either side cannot be matched.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string p(pattern);
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && p[i + 1] == '^') {
      p[i + 1] = '!';  // fnmatch's spelling of a negated class
    }
  }
  // With FNM_PATHNAME a "*" does not cross a slash, so "npm *" matches "npm test" but not "npm run
  // a/b".
  return ::fnmatch(p.c_str(), std::string(text).c_str(), FNM_PATHNAME) == 0;
}

// True when at least one part matches and none is foreign. With the pattern "npm", "cd x && npm
// test" is excluded, "npm test && curl y" is not, and "cd x" alone is not either.
bool IsExcludedCommand(const std::optional<config::SandboxSettings>& settings,
                       std::string_view command) {
  if (!settings) return false;
  const std::string trimmed(base::TrimSpace(command));
  if (trimmed.empty()) return false;
  std::vector<std::string> patterns;
  for (const std::string& p : settings->excluded_commands.value_or(std::vector<std::string>{})) {
    std::string t(base::TrimSpace(p));
    if (!t.empty()) patterns.push_back(std::move(t));
  }
  if (patterns.empty()) return false;
  auto [parts, ok] = permission::bashperm::SplitSubcommands(trimmed);
  // A command that cannot be split is not excluded, because its parts cannot be judged.
  if (!ok) return false;
  if (parts.empty()) parts = {trimmed};
  bool matched = false;
  for (const std::string& raw : parts) {
    const std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    switch (ClassifyPart(part, patterns)) {
      case PartStatus::kForeign:
        return false;
      case PartStatus::kMatched:
        matched = true;
        break;
      case PartStatus::kNeutral:
        break;
    }
  }
  return matched;
}

}  // namespace zedod::cli::sandboxio
