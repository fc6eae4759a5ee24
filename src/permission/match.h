// Rule matching: whether a permission rule covers one request, and which rule
// is reported when several do.
//
// Two finders:
// - FindMatchingRule, the general matcher the engine runs for its deny, ask
//   and allow passes over every request, whatever the tool;
// - FindMatchingPathRule, the path-rule finder of the file tools' path checks
//   (path_check.h), with its own reading of where a path pattern is rooted.
// Both walk the sources in scan order (OrderedSourcesWithFallback) and each
// source's rules in list order; rule strings are parsed afresh on every call.
//
// What a rule's content means depends on its tool: Bash rules compare command
// prefixes (`npm:*`, `git status`); the rules of the file tools (Read, Write,
// Edit, MultiEdit, Glob, Grep) are git-ignore style path patterns (gitignore.h)
// rooted as their leading `//`, `~/`, `/` or `./` says; `domain:` rules
// compare host names ignoring case; other tools compare a star glob with the
// first of their specifier parameters.
//
// Deny and ask rules are matched generously (every candidate form of a path,
// letter case ignored; every form of a command with wrappers and assignments
// stripped, every command start of a line the analyser cannot split, each
// command's unquoted words); allow rules strictly (a path's written and
// resolved forms must both match, with their exact letters; every subcommand
// of a compound command must match; an option that sends a command to another
// folder or program, such as `npm --prefix` or `make -C`, must be spelled out
// before the rule's first wildcard, bashperm/steering.h). Stateless apart from
// file-system look-ups; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "permission/paths.h"
#include "permission/types.h"

namespace zedod::permission {

// The first rule of `rules` that matches `request` (only its tool name and
// parameters are read), reported with `behavior`; nothing when none does.
std::optional<Rule> FindMatchingRule(const RulesBySource& rules, std::string_view behavior,
                                     const SourceRoots& roots, const Request& request);

// Whether one parsed rule applies to the request. `rule.behavior` selects
// the strict (allow) or generous (deny, ask) reading.
bool MatchRuleForRequest(const SourceRoots& roots, const Rule& rule, const Request& request);

// The first rule of `rules` for exactly `tool_name` whose path pattern covers
// the path with the given candidate forms. Patterns are rooted through
// `roots`: `//x` at "/", `~/x` at the user's folder, `/x`, `./x` and bare
// patterns with an inner slash (`src/*.txt`, not `**/x`) at the rule source's
// folder, other bare patterns at no root.
std::optional<Rule> FindMatchingPathRule(const RulesBySource& rules, std::string_view behavior,
                                         std::string_view tool_name,
                                         const PathCandidates& candidates,
                                         const SourceRoots& roots);

// Whether a Bash rule's content covers a command line, read for `behavior`.
bool MatchBash(std::string_view pattern, std::string_view command, std::string_view behavior);

// Whether a file-tool rule's content covers `path` in the general reading:
// `//x` and `/x` are absolute, and `~/x`, `./x` and bare patterns are rooted
// at `root` (none when empty). `behavior` as for MatchBash.
bool MatchPath(std::string_view pattern, std::string_view path, std::string_view root,
               std::string_view behavior);

// Whether a pattern matches `path` below `root` (the path made relative to it;
// no match outside it) or, with an empty root, the path itself. A pattern
// ending in "/**" also matches the folder it names. `fold_case` ignores ASCII
// letter case on both sides.
bool PathPatternMatchesBelow(std::string_view root, std::string_view pattern, std::string_view path,
                             bool fold_case);

// Whether a star pattern ("*" matches any run, slashes and spaces included)
// matches the whole text; case-sensitive.
bool GlobMatch(std::string_view pattern, std::string_view text);

// The trimmed text before the first of "&&", "||", ";", "|", "&", a line feed
// or a carriage return.
std::string FirstCommand(std::string_view command);

}  // namespace zedod::permission
