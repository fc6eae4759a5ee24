/*
 * Sorts allow rules by what their parsed form covers, then moves the matching ones by their raw
 * text, so a rule goes back exactly as it was written. The finder feeds the strip step, and the
 * mode change picks strip or restore. The stripped map inside the context is the only record of
 * what was taken out, so the context returned by one change must be the one passed to the next.
 */
#include "permission/auto_mode_transition.h"

#include <array>
#include <map>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "permission/rule_parser.h"

namespace zedod::permission {
namespace {

// Entries must be lower case, because the content is lowered before it is compared.
constexpr std::array<std::string_view, 40> kDangerousBashCommandNames = {
    "python", "python3", "python2",    "node",    "deno",    "tsx",      "ruby",     "perl",
    "php",    "lua",     "npx",        "bunx",    "npm run", "yarn run", "pnpm run", "bun run",
    "bash",   "sh",      "ssh",        "zsh",     "fish",    "csh",      "tcsh",     "ksh",
    "dash",   "cmd",     "powershell", "pwsh",    "eval",    "exec",     "env",      "xargs",
    "nice",   "stdbuf",  "nohup",      "timeout", "time",    "sudo",     "doas",     "pkexec"};

// Whether the content is made only of stars and blanks once a trailing ":*"
// is read as " *", as rule matching reads it.
bool OnlyStars(std::string_view c) {
  std::string s(c);
  // Without this the colon in "*:*" would fail the loop below; read as "* *" it passes.
  if (s.ends_with(":*")) s.replace(s.size() - 2, 2, " *");
  bool star = false;
  for (char ch : s) {
    if (ch == '*') {
      star = true;
    } else if (ch != ' ' && ch != '\t') {
      return false;
    }
  }
  return star;
}

}  // namespace

bool IsDangerousBashPermission(std::string_view tool_name, std::string_view content) {
  if (NormalizeLegacyToolName(tool_name) != "Bash") return false;
  if (content.empty()) return true;
  const std::string c = base::ToLowerASCII(base::TrimSpace(content));
  if (c == "*" || OnlyStars(c)) return true;
  // Compared in place: this runs for every allow rule at start-up.
  const std::string_view v = c;
  // A prefix hit alone proves nothing, so the loop goes on after a failed rest. "python3 -c *"
  // leaves "3 -c *" after "python" and matches nothing, then leaves " -c *" after "python3" and is
  // dangerous through the option test. "python x.py" leaves " x.py" and passes.
  for (std::string_view n : kDangerousBashCommandNames) {
    if (!v.starts_with(n)) continue;
    const std::string_view rest = v.substr(n.size());
    if (rest.empty() || rest == ":*" || rest == "*" || rest == " *") return true;
    if (rest.starts_with(" -") && v.ends_with('*')) return true;
  }
  return false;
}

bool IsDangerousAgentPermission(std::string_view tool_name) {
  return NormalizeLegacyToolName(tool_name) == "Agent";
}

bool IsDangerousClassifierPermission(std::string_view tool_name, std::string_view content) {
  return IsDangerousBashPermission(tool_name, content) || IsDangerousAgentPermission(tool_name);
}

std::vector<DangerousPermissionInfo> FindDangerousClassifierPermissions(
    const RulesBySource& allow_rules) {
  std::vector<DangerousPermissionInfo> found;
  for (const RuleSource& source : OrderedSourcesWithFallback(allow_rules)) {
    // at() throws on a missing key, so the ordered sources must all be keys of this map.
    for (const std::string& raw : allow_rules.at(source)) {
      RuleValue value = ParseRule(raw);
      if (IsDangerousClassifierPermission(value.tool_name, value.content)) {
        found.push_back({source, std::move(value), raw});
      }
    }
  }
  return found;
}

ToolPermissionContext StripDangerousPermissionsForAutoMode(ToolPermissionContext context) {
  // Gathered per source first, then each list filtered once: linear in the
  // rules however many of them are dangerous.
  std::map<RuleSource, std::vector<std::string>> dangerous;
  for (DangerousPermissionInfo& info : FindDangerousClassifierPermissions(context.allow_rules)) {
    dangerous[info.source].push_back(std::move(info.raw));
  }
  for (auto& [source, raws] : dangerous) {
    // The views point into raws, which must stay unchanged until the erase is done.
    const std::unordered_set<std::string_view> remove(raws.begin(), raws.end());
    std::erase_if(context.allow_rules[source],
                  [&](const std::string& rule) { return remove.contains(rule); });
    auto& stripped = context.stripped_dangerous_rules[source];
    stripped = AppendUniqueRuleStrings(std::move(stripped), raws);
  }
  return context;
}

ToolPermissionContext RestoreDangerousPermissions(ToolPermissionContext context) {
  for (auto& [source, rules] : context.stripped_dangerous_rules) {
    // Skipping empty lists keeps operator[] from adding an empty allow entry for the source.
    if (rules.empty()) continue;
    auto& allow = context.allow_rules[source];
    allow = AppendUniqueRuleStrings(std::move(allow), rules);
  }
  // Left in place, these rules would come back at a later restore even if removed from the allow
  // list since.
  context.stripped_dangerous_rules.clear();
  return context;
}

ToolPermissionContext TransitionContextForModeChange(ToolPermissionContext context,
                                                     std::string_view from, std::string_view to) {
  if (from == kModeAuto && to != kModeAuto)
    context = RestoreDangerousPermissions(std::move(context));
  // From auto to auto only this step runs, catching dangerous rules added meanwhile.
  if (to == kModeAuto) context = StripDangerousPermissionsForAutoMode(std::move(context));
  return context;
}

}  // namespace zedod::permission
