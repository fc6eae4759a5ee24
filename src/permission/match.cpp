#include "permission/match.h"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "permission/bash_subject.h"
#include "permission/gitignore.h"
#include "permission/rule_parser.h"

namespace zedod::permission {
namespace {

constexpr std::array<std::string_view, 9> kSpecifierKeys = {
    "command", "file_path", "domain", "path", "url", "query", "skill", "subagent_type", "taskId"};

bool IsGenerous(std::string_view behavior) { return behavior == kDeny || behavior == kAsk; }

std::string RootOf(const SourceRoots& roots, std::string_view source) {
  auto it = roots.find(std::string(source));
  return it == roots.end() ? std::string() : it->second;
}

bool MatchToolName(std::string_view rule_tool, std::string_view request_tool) {
  if (rule_tool == request_tool) return true;
  if (rule_tool.find('*') != std::string_view::npos) return GlobMatch(rule_tool, request_tool);
  if (rule_tool.starts_with("mcp__")) {
    return request_tool.size() > rule_tool.size() + 2 && request_tool.starts_with(rule_tool) &&
           request_tool.substr(rule_tool.size(), 2) == "__";
  }
  return false;
}

// Host names compare without regard to letter case.
bool MatchDomain(std::string_view pattern, const tool::Params& params) {
  const std::string* domain = StringParam(params, "domain");
  if (domain == nullptr || domain->empty()) return false;
  return GlobMatch(base::ToLowerASCII(pattern), base::ToLowerASCII(*domain));
}

bool MatchSpecifier(std::string_view content, const tool::Params& params) {
  for (std::string_view key : kSpecifierKeys) {
    auto it = params.find(std::string(key));
    if (it == params.end()) continue;
    if (it->second.is_string()) return GlobMatch(content, it->second.get_ref<const std::string&>());
    return GlobMatch(content, "");
  }
  return GlobMatch(content, "");
}

// Whether a slash stands before the pattern's last character.
bool HasInnerSlash(std::string_view pattern) {
  const size_t slash = pattern.find('/');
  return slash != std::string_view::npos && slash + 1 < pattern.size();
}

// A path pattern's root folder and the pattern below it.
struct RootedPattern {
  std::string root;
  std::string pattern;
};

RootedPattern ResolvePatternRoot(std::string_view content, std::string_view source,
                                 const SourceRoots* roots) {
  auto source_root = [&]() { return roots ? RootOf(*roots, source) : std::string(); };
  if (content.starts_with("//")) return {"/", std::string(content.substr(2))};
  if (content.starts_with("~/")) {
    return {roots ? RootOf(*roots, kUserSettings) : std::string(), std::string(content.substr(2))};
  }
  if (content.starts_with("/")) {
    std::string root = source_root();
    return {root.empty() ? "/" : root, std::string(content.substr(1))};
  }
  if (content.starts_with("./")) return {source_root(), std::string(content.substr(2))};
  // A pattern naming a path below a folder ("other/**", "src/*.txt") means the
  // same place for every file tool: below the rule source's folder, where the
  // general reading roots it. Unrooted, it would be compared with absolute
  // paths from their first component and never match.
  if (roots != nullptr && HasInnerSlash(content) && !content.starts_with("**/")) {
    return {source_root(), std::string(content)};
  }
  return {"", std::string(content)};
}

// Whether `pattern` matches a path already made relative to its root (or the
// absolute path when there is no root).
bool PatternMatchesRelative(std::string_view pattern, std::string_view rel, bool fold_case) {
  std::string p = fold_case ? base::ToLowerASCII(pattern) : std::string(pattern);
  std::string r = fold_case ? base::ToLowerASCII(rel) : std::string(rel);
  std::vector<std::string_view> components = SplitComponents(r);
  if (MatchIgnorePattern(p, components)) return true;
  // A folder pattern also covers the folder itself, compared where the first
  // try was anchored.
  if (p.ends_with("/**")) {
    return MatchIgnorePattern(std::string_view(p).substr(0, p.size() - 3), components,
                              /*anchored=*/true);
  }
  return false;
}

// The path relative to `root`, or nothing when it lies outside it.
std::optional<std::string> RelativeTo(std::string_view root, std::string_view path) {
  auto rel = base::path::Rel(root, path);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  if (*rel == ".") return std::string();
  return std::move(*rel);
}

// MatchPath on candidate forms computed once per request.
bool MatchPathCandidates(std::string_view pattern, const PathCandidates& candidates,
                         std::string_view root, std::string_view behavior) {
  RootedPattern rooted = ResolvePatternRoot(pattern, "", nullptr);
  // An allow rule's "/x" lies below its source's root, as the path checks
  // read it: taken as an absolute path it would reach past that root, and a
  // project's "Edit(/**)" would allow edits anywhere on the disk. Deny and
  // ask rules keep the absolute reading besides the path checks' own.
  const bool single_slash = pattern.starts_with('/') && !pattern.starts_with("//");
  if (rooted.root.empty() || (single_slash && !IsGenerous(behavior) && !root.empty())) {
    rooted.root = std::string(root);
  }
  if (IsGenerous(behavior)) {
    for (const std::string& form : candidates.forms) {
      if (PathPatternMatchesBelow(rooted.root, rooted.pattern, form, true)) return true;
    }
    return false;
  }
  std::vector<std::string> forms = candidates.AllowForms();
  if (forms.empty()) return false;
  for (const std::string& form : forms) {
    if (!PathPatternMatchesBelow(rooted.root, rooted.pattern, form, false)) return false;
  }
  return true;
}

// The tools whose rules are path patterns over the request's "file_path"
// (Glob and Grep put their search folder there).
bool IsFileTool(std::string_view tool) {
  return tool == "Read" || tool == "Write" || tool == "Edit" || tool == "MultiEdit" ||
         tool == "Glob" || tool == "Grep";
}

struct PathRule {
  std::string pattern;
  Rule rule;
};

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern.find('*') == std::string_view::npos) return pattern == text;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  size_t pos = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    if (i == 0) {
      if (!text.starts_with(piece)) return false;
      pos = piece.size();
      continue;
    }
    size_t found = text.find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  if (pieces.back().empty()) return true;
  return text.ends_with(pieces.back());
}

std::string FirstCommand(std::string_view command) {
  std::string_view s = base::TrimSpace(command);
  size_t cut = s.size();
  for (std::string_view sep : {"&&", "||", ";", "|", "&", "\n", "\r"}) {
    size_t at = s.find(sep);
    if (at < cut) cut = at;
  }
  return std::string(base::TrimSpace(s.substr(0, cut)));
}

bool MatchBash(std::string_view pattern, std::string_view command, std::string_view behavior) {
  BashSubject subject(command, IsGenerous(behavior));
  return subject.Matches(pattern);
}

bool PathPatternMatchesBelow(std::string_view root, std::string_view pattern, std::string_view path,
                             bool fold_case) {
  if (root.empty()) return PatternMatchesRelative(pattern, path, fold_case);
  std::optional<std::string> rel = RelativeTo(root, path);
  return rel && PatternMatchesRelative(pattern, *rel, fold_case);
}

bool MatchPath(std::string_view pattern, std::string_view path, std::string_view root,
               std::string_view behavior) {
  if (path.empty()) return false;
  return MatchPathCandidates(pattern, GetPathsForPermissionCheck(path), root, behavior);
}

bool MatchRuleForRequest(const SourceRoots& roots, const Rule& rule, const Request& request) {
  const RuleValue& value = rule.value;
  if (!MatchToolName(value.tool_name, request.tool_name)) return false;
  if (value.content.empty()) return true;
  const std::string& tool = value.tool_name;
  if (tool == "Bash") {
    const std::string* command = StringParam(request.params, "command");
    return MatchBash(value.content, command ? *command : "", rule.behavior);
  }
  if (IsFileTool(tool)) {
    const std::string* path = StringParam(request.params, "file_path");
    // A search without a folder of its own names no path: only a rule made of
    // stars covers it, as for any tool without a specifier.
    if ((path == nullptr || path->empty()) && (tool == "Glob" || tool == "Grep")) {
      return GlobMatch(value.content, "");
    }
    return MatchPath(value.content, path ? *path : "", RootOf(roots, rule.source), rule.behavior);
  }
  if (value.content.starts_with("domain:")) {
    return MatchDomain(std::string_view(value.content).substr(7), request.params);
  }
  return MatchSpecifier(value.content, request.params);
}

std::optional<Rule> FindMatchingRule(const RulesBySource& rules, std::string_view behavior,
                                     const SourceRoots& roots, const Request& request) {
  // A Bash command is taken apart once for all of its rules, a file path's
  // forms are found once.
  std::optional<BashSubject> bash;
  std::optional<PathCandidates> path;
  for (const RuleSource& source : OrderedSourcesWithFallback(rules)) {
    for (const std::string& raw : rules.at(source)) {
      Rule rule{source, Behavior(behavior), ParseRule(raw), raw};
      const RuleValue& value = rule.value;
      if (value.tool_name == "Bash" && !value.content.empty()) {
        if (!MatchToolName(value.tool_name, request.tool_name)) continue;
        if (!bash) {
          const std::string* command = StringParam(request.params, "command");
          bash.emplace(command ? *command : "", IsGenerous(behavior));
        }
        if (bash->Matches(value.content)) return rule;
        continue;
      }
      if (IsFileTool(value.tool_name) && !value.content.empty()) {
        if (!MatchToolName(value.tool_name, request.tool_name)) continue;
        const std::string* file_path = StringParam(request.params, "file_path");
        if (file_path == nullptr || file_path->empty()) {
          if (MatchRuleForRequest(roots, rule, request)) return rule;
          continue;
        }
        if (!path) path = GetPathsForPermissionCheck(*file_path);
        if (MatchPathCandidates(value.content, *path, RootOf(roots, source), behavior)) return rule;
        continue;
      }
      if (MatchRuleForRequest(roots, rule, request)) return rule;
    }
  }
  return std::nullopt;
}

std::optional<Rule> FindMatchingPathRule(const RulesBySource& rules, std::string_view behavior,
                                         std::string_view tool_name,
                                         const PathCandidates& candidates,
                                         const SourceRoots& roots) {
  // Patterns grouped by root folder, the folders in order of first appearance.
  std::vector<std::pair<std::string, std::vector<PathRule>>> by_root;
  for (const RuleSource& source : OrderedSourcesWithFallback(rules)) {
    for (const std::string& raw : rules.at(source)) {
      RuleValue value = ParseRule(raw);
      if (value.tool_name != tool_name || value.content.empty()) continue;
      RootedPattern rooted = ResolvePatternRoot(value.content, source, &roots);
      auto group = std::find_if(by_root.begin(), by_root.end(),
                                [&](const auto& g) { return g.first == rooted.root; });
      if (group == by_root.end()) group = by_root.insert(by_root.end(), {rooted.root, {}});
      group->second.push_back(
          {std::move(rooted.pattern), Rule{source, Behavior(behavior), std::move(value), raw}});
    }
  }
  if (IsGenerous(behavior)) {
    for (const auto& [root, patterns] : by_root) {
      for (const std::string& form : candidates.forms) {
        std::optional<std::string> rel = root.empty() ? form : RelativeTo(root, form);
        if (!rel) continue;
        for (const PathRule& p : patterns) {
          if (PatternMatchesRelative(p.pattern, *rel, true)) return p.rule;
        }
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> forms = candidates.AllowForms();
  if (forms.empty()) return std::nullopt;
  for (const auto& [root, patterns] : by_root) {
    for (const PathRule& p : patterns) {
      bool all = true;
      for (const std::string& form : forms) {
        if (!PathPatternMatchesBelow(root, p.pattern, form, false)) {
          all = false;
          break;
        }
      }
      if (all) return p.rule;
    }
  }
  return std::nullopt;
}

}  // namespace zedod::permission
