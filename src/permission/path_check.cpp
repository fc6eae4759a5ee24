/*
 * Decides whether a file tool may write or read a path: allow, ask, deny, or no answer, which
 * leaves the choice to the caller. Both checks turn the request's path into candidate forms once
 * and pass those through a fixed ladder of tests, where the first test that answers wins, so the
 * order of the steps is the policy. Tests that stop a request look at every form, while tests that
 * let it through need all of the stricter allow forms to pass. The read check also consults the
 * write check and takes over its answer when that is an allow. The code keeps no state between
 * calls, but looks at the file system to follow links.
 */
#include "permission/path_check.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "permission/gitignore.h"
#include "permission/hard_links.h"
#include "permission/match.h"
#include "permission/rule_parser.h"
#include "permission/secret_paths.h"

namespace zedod::permission {
namespace {

// Searched for as substrings of a lower-cased path, so entries must be lower case. The leading "/"
// ties a match to the start of a component. An entry ending in "/" covers what lies below that
// folder; one without it also covers longer names, such as "settings.json.bak".
constexpr std::array<std::string_view, 10> kProtectedConfigPaths = {"/.ziruva/settings.json",
                                                                    "/.ziruva/settings.local.json",
                                                                    "/.ziruva/commands/",
                                                                    "/.ziruva/agents/",
                                                                    "/.ziruva/skills/",
                                                                    "/.zedod/settings.json",
                                                                    "/.zedod/settings.local.json",
                                                                    "/.zedod/commands/",
                                                                    "/.zedod/agents/",
                                                                    "/.zedod/skills/"};
// The agent's own folder is as dangerous as the other tool's: it holds the MCP
// servers it starts as commands.
constexpr std::array<std::string_view, 5> kDangerousDirectories = {".git", ".vscode", ".idea",
                                                                   ".ziruva", ".zedod"};
// direnv runs a folder's .envrc as a shell script on entering it.
constexpr std::array<std::string_view, 11> kDangerousFiles = {
    ".gitconfig", ".gitmodules", ".bashrc",   ".bash_profile", ".zshrc", ".zprofile",
    ".profile",   ".ripgreprc",  ".mcp.json", ".ziruva.json",  ".envrc"};
// No trailing "/" here: the read check tests each entry both as the end of the path and, with "/"
// added, as a part of it. So "/home/u/.ssh" and "/home/u/.ssh/config" both match, but
// "/home/u/.sshx" does not.
constexpr std::array<std::string_view, 5> kSensitiveDirectories = {
    "/.ssh", "/.aws", "/.config/gcloud", "/.kube", "/.gnupg"};
// Compared with the whole lower-cased last component, so "id_rsa" matches but "id_rsa.pub" does
// not.
constexpr std::array<std::string_view, 6> kSensitiveFiles = {
    "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "authorized_keys", "known_hosts"};
constexpr std::array<std::string_view, 4> kSensitiveEndings = {".pem", ".key", ".p12", ".pfx"};
// Drives the worktree exemption and the plan and note folders built below. The protected paths,
// the session rule prefixes and the jobs folders spell both names out themselves and do not follow
// this list.
constexpr std::array<std::string_view, 2> kAgentFolders = {".ziruva", ".zedod"};

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// `approvable` stays false unless a caller passes it. Here only the answers built from a safety or
// hard-link finding do so, handing on the finding's own flag.
Decision PathDecision(std::string_view behavior, std::string_view reason, std::string message,
                      std::optional<Rule> rule = std::nullopt, bool approvable = false) {
  return Decision{Behavior(behavior), DecisionReason(reason), std::move(message), std::move(rule),
                  approvable};
}

// ---- Path predicates ----

bool IsUNCPath(std::string_view p) {
  if (p.empty()) return false;
  if (p.starts_with("\\\\") || p.starts_with("/\\") || p.starts_with("\\/")) return true;
  if (p.starts_with("//") && !Contains(p, "://")) return true;
  std::string lower = base::ToLowerASCII(p);
  return Contains(lower, "@ssl@") || Contains(lower, "/davwwwroot/");
}

bool HasPathSegment(std::string_view p, std::string_view segment) {
  for (std::string_view c : SplitComponents(p)) {
    if (c == segment) return true;
  }
  return false;
}

// Catches a path ending in a dot or a space, and a component of exactly three dots: "/a/b." and
// "/a/.../b" match, "/a/b.c" does not.
bool HasSuspiciousPathPattern(std::string_view p) {
  if (p.empty()) return false;
  std::string lower = base::ToLowerASCII(p);
  return lower.ends_with('.') || lower.ends_with(' ') || HasPathSegment(lower, "...");
}

// The first dangerous folder among the components; nothing below a worktree
// folder of either agent.
std::optional<std::string> DangerousDirectory(const std::string& lower) {
  for (std::string_view c : SplitComponents(lower)) {
    if (!OneOf(c, kDangerousDirectories)) continue;
    // The "/" after "worktrees" means the folder itself, "/w/.zedod/worktrees", still counts as
    // dangerous, while "/w/.zedod/worktrees/x/a.c" does not. A dangerous folder earlier in the
    // path has already been returned by then: "/w/.git/.zedod/worktrees/x" gives ".git".
    if (OneOf(c, kAgentFolders) && Contains(lower, "/" + std::string(c) + "/worktrees/")) {
      return std::nullopt;
    }
    return std::string(c);
  }
  return std::nullopt;
}

// True for the folder itself and for what lies below it, by whole components: "/a/b/c" is under
// "/a/b", "/a/bc" is not. `folder` must not end in "/", or the character tested would be the one
// after the slash. The index is in range because equality was ruled out first, so a path with this
// prefix is longer than the folder. An empty folder holds nothing.
bool IsUnder(std::string_view p, std::string_view folder) {
  if (p.empty() || folder.empty()) return false;
  return p == folder || (p.starts_with(folder) && p[folder.size()] == '/');
}

// Recognised by its ending alone, under whatever root; only the read check uses it, and only as a
// reason to allow.
bool IsAutoMemoryPath(std::string_view p) {
  return p.ends_with("/.ziruva/auto_memory.json") || p.ends_with("/.zedod/auto_memory.json");
}

bool IsToolResultCachePath(std::string_view p) {
  return Contains(p, "/.ziruva/cache/") || Contains(p, "/.zedod/cache/");
}

// A folder as written (cleaned, without a trailing "/") and resolved.
struct FolderForms {
  std::string written;
  std::optional<std::string> resolved;
  bool Holds(std::string_view p) const {
    return IsUnder(p, written) || (resolved && IsUnder(p, *resolved));
  }
};

// Follows links in the folder itself, unlike the plan and note folders below. A blank folder gives
// empty forms, which hold nothing, so an unset plan folder grants nothing.
FolderForms FolderFormsOf(std::string_view folder) {
  if (base::TrimSpace(folder).empty()) return {};
  FolderForms f{NormalizePath(folder), std::nullopt};
  if (f.written == "/") f.written.clear();  // the root would hold everything
  if (!f.written.empty()) f.resolved = ResolveExistingLinks(f.written);
  // The written folder can be a link to "/", so the resolved form needs the same guard as the
  // written one.
  if (f.resolved && *f.resolved == "/") f.resolved.reset();
  return f;
}

// The agent folders whose plans, plan and scratchpad folders take the
// agent's notes without asking: the project's and the home folder's. A
// `.zedod/plans/` folder anywhere else on disk (another user's checkout, a
// system folder) is an ordinary path.
struct PlanFolders {
  std::vector<FolderForms> folders;
  bool Holds(std::string_view p) const {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const FolderForms& f) { return f.Holds(p); });
  }
};

// Only the roots' links are followed: a plans folder that is itself a link
// (to ~/.ssh, say) leads somewhere that is no plans folder.
PlanFolders PlanFoldersOf(std::string_view working_dir, std::string_view home_dir) {
  // Builds up to twelve folders: two roots, two agent names, three folder names. With a working
  // folder "/w" that links to "/data/w", the entry for plans has the forms "/w/.zedod/plans" and
  // "/data/w/.zedod/plans", so both the written and the resolved form of a plan file are held.
  PlanFolders out;
  for (std::string_view root : {working_dir, home_dir}) {
    if (base::TrimSpace(root).empty()) continue;
    const std::string written = NormalizePath(root);
    // A root of "/" is left out, as its agent folders would be system-wide ones.
    if (written == "/") continue;
    const std::optional<std::string> resolved = ResolveExistingLinks(written);
    for (std::string_view agent : kAgentFolders) {
      for (std::string_view name : {"plan", "plans", "scratchpad"}) {
        FolderForms f{base::path::Join(written, agent, name), std::nullopt};
        if (resolved && *resolved != "/") f.resolved = base::path::Join(*resolved, agent, name);
        out.folders.push_back(std::move(f));
      }
    }
  }
  return out;
}

// The agent folders of the project and the home folder, whose memory
// folders (the agent's own, and each project's under "projects/<name>/") and
// launch configuration the agent keeps without asking. The same names
// anywhere else on disk are ordinary paths. As for plans, only the roots'
// links are followed.
struct AgentNoteFolders {
  std::vector<FolderForms> folders;

  bool Holds(std::string_view p) const {
    return std::any_of(folders.begin(), folders.end(), [&](const FolderForms& f) {
      return IsNote(p, f.written) || (f.resolved && IsNote(p, *f.resolved));
    });
  }

 private:
  // Tests one path against one agent folder. For folder "/h/.zedod", the path
  // "/h/.zedod/projects/app/memory/n.md" leaves "projects/app/memory/n.md"; dropping "projects/"
  // and then "app/" leaves "memory/n.md", which is a note.
  static bool IsNote(std::string_view p, std::string_view folder) {
    if (folder.empty() || !p.starts_with(folder) || p.size() <= folder.size() ||
        p[folder.size()] != '/') {
      return false;
    }
    std::string_view rest = p.substr(folder.size() + 1);
    // Tested before the project prefix is stripped, so only the launch.json directly in the agent
    // folder counts, not one under "projects/app/".
    if (rest == "launch.json") return true;
    if (rest.starts_with("projects/")) {
      rest.remove_prefix(std::string_view("projects/").size());
      const size_t slash = rest.find('/');
      // An empty project name, or a path that stops at the name, is no note.
      if (slash == 0 || slash == std::string_view::npos) return false;
      rest.remove_prefix(slash + 1);
    }
    return rest == "memory" || rest.starts_with("memory/");
  }
};

AgentNoteFolders AgentNoteFoldersOf(std::string_view working_dir, std::string_view home_dir) {
  AgentNoteFolders out;
  for (std::string_view root : {working_dir, home_dir}) {
    if (base::TrimSpace(root).empty()) continue;
    const std::string written = NormalizePath(root);
    if (written == "/") continue;
    const std::optional<std::string> resolved = ResolveExistingLinks(written);
    for (std::string_view agent : kAgentFolders) {
      FolderForms f{base::path::Join(written, agent), std::nullopt};
      if (resolved && *resolved != "/") f.resolved = base::path::Join(*resolved, agent);
      out.folders.push_back(std::move(f));
    }
  }
  return out;
}

// Whether every form an allow must hold for passes `test`.
bool AllowFormsPass(const PathCandidates& c, const std::function<bool(const std::string&)>& test) {
  std::vector<std::string> forms = c.AllowForms();
  return !forms.empty() && std::all_of(forms.begin(), forms.end(), test);
}

// The session allow rule for the agent's own folders (`~/.zedod/**` and the
// like) that covers the path: `~/` is the home folder, `/` the project folder.
std::optional<Rule> FindSessionProductPathAllowRule(const PathCheckScope& scope,
                                                    std::string_view rule_tool,
                                                    const PathCandidates& c) {
  // Only the session's allow rules are read here. Rules from other sources have their turn in the
  // ordinary allow pass, which comes after the safety check.
  auto it = scope.context.allow_rules.find(std::string(kSession));
  if (it == scope.context.allow_rules.end()) return std::nullopt;
  for (const std::string& raw : it->second) {
    RuleValue value = ParseRule(raw);
    if (value.tool_name != rule_tool || value.content.empty()) continue;
    const std::string& content = value.content;
    if (Contains(content, "..") || content.size() <= 2 || !content.ends_with("/**")) continue;
    std::string lower = base::ToLowerASCII(base::TrimSpace(content));
    std::string_view root;
    std::string_view pattern;
    if (lower.starts_with("~/.ziruva/") || lower.starts_with("~/.zedod/")) {
      root = scope.home_dir;
      pattern = std::string_view(content).substr(2);
    } else if (lower.starts_with("/.ziruva/") || lower.starts_with("/.zedod/")) {
      root = scope.working_dir;
      pattern = std::string_view(content).substr(1);
    } else {
      continue;
    }
    // An empty root would make the matcher compare the pattern with the path itself instead of
    // below a folder, so a rule whose root is unknown is passed over.
    if (root.empty()) continue;
    if (AllowFormsPass(c, [&](const std::string& form) {
          return PathPatternMatchesBelow(root, pattern, form, /*fold_case=*/false);
        })) {
      return Rule{RuleSource(kSession), Behavior(kAllow), std::move(value), raw};
    }
  }
  return std::nullopt;
}

// The error-code overload keeps a missing or unreadable path from throwing; it then counts as no
// folder.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool AllowsProjectWriteFastPath(std::string_view mode) {
  return mode == kModeAcceptEdits || mode == kModeAuto;
}

// The path as given must be absolute, besides having its forms inside the project; a relative
// "src/a.txt" is never taken as inside.
bool InsideProject(const PathCheckScope& scope, std::string_view path, const PathCandidates& c) {
  return base::path::IsAbs(path) && AllFormsInside(c, scope.working_dir);
}

}  // namespace

// Asks rather than denies, and is marked as not approvable.
Decision PlanModeWriteRefusal() {
  return PathDecision(kAsk, kReasonSafetyCheck, std::string(kPlanModeWriteMessage), std::nullopt,
                      /*approvable=*/false);
}

// Goes form by form and returns at the first finding, so the order of the tests picks both message
// and flag. "/w/.zedod/settings.json" is reported as security configuration, not as a file inside
// the .zedod folder, because the protected paths come first. UNC and suspicious paths are not
// approvable; the other findings are.
std::optional<SafetyResult> CheckWriteSafetyPaths(std::span<const std::string> forms) {
  for (const std::string& form : forms) {
    std::string p = NormalizePath(form);
    std::string lower = base::ToLowerASCII(p);
    if (IsUNCPath(p)) return SafetyResult{"UNC path access is blocked for write operations", false};
    for (std::string_view protected_path : kProtectedConfigPaths) {
      if (Contains(lower, protected_path)) {
        return SafetyResult{
            "This file is part of the agent's security configuration (" + base::path::Base(p) +
                "). Modifying it could change the agent's permissions and behavior.",
            true};
      }
    }
    if (HasSuspiciousPathPattern(p)) return SafetyResult{"Suspicious path pattern detected", false};
    if (std::optional<std::string> dir = DangerousDirectory(lower)) {
      return SafetyResult{"This file is inside the " + *dir +
                              "/ directory, which contains sensitive configuration. Please "
                              "confirm this edit.",
                          true};
    }
    std::string base_name = base::ToLowerASCII(base::path::Base(p));
    if (OneOf(std::string_view(base_name), kDangerousFiles)) {
      return SafetyResult{"The file " + base_name +
                              " is a sensitive configuration file. Modifying it could affect your "
                              "system or development environment.",
                          true};
    }
  }
  return std::nullopt;
}

std::optional<SafetyResult> CheckWriteSafety(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return CheckWriteSafetyPaths(GetPathsForPermissionCheck(path).forms);
}

// Judges names only and does not check where the project lies, though its messages say "outside
// the project". The caller must rule out project files first.
std::optional<SafetyResult> CheckReadSensitivityPaths(std::span<const std::string> forms) {
  for (const std::string& form : forms) {
    std::string lower = base::ToLowerASCII(NormalizePath(form));
    std::string base_name = base::ToLowerASCII(base::path::Base(lower));
    for (std::string_view dir : kSensitiveDirectories) {
      if (lower.ends_with(dir) || Contains(lower, std::string(dir) + "/")) {
        return SafetyResult{
            "This path looks like a sensitive credential or security configuration outside the "
            "project. Please confirm this read.",
            false};
      }
    }
    if (OneOf(std::string_view(base_name), kSensitiveFiles)) {
      return SafetyResult{
          "This file looks like a sensitive key or trust configuration outside the project. "
          "Please confirm this read.",
          false};
    }
    for (std::string_view ending : kSensitiveEndings) {
      if (base_name.ends_with(ending)) {
        return SafetyResult{
            "This file looks like a sensitive certificate or key outside the project. Please "
            "confirm this read.",
            false};
      }
    }
  }
  return std::nullopt;
}

// Looks for rules of the calling tool first, so that its own rule is the one reported. Then a deny
// for one changing tool stops them all: Edit is stopped by a rule for Write. For readers it goes
// one way: a Read rule also stops Glob and Grep, but a Grep rule does not stop Read. Ask and allow
// rules get no such widening in the checks below.
std::optional<Rule> FindDenyPathRule(const PathCheckScope& scope, std::string_view rule_tool,
                                     const PathCandidates& c) {
  static constexpr std::array<std::string_view, 4> kChangers = {"Edit", "Write", "MultiEdit",
                                                                "NotebookEdit"};
  static constexpr std::array<std::string_view, 3> kReaders = {"Read", "Glob", "Grep"};
  const RulesBySource& deny = scope.context.deny_rules;
  if (auto rule = FindMatchingPathRule(deny, kDeny, rule_tool, c, scope.roots)) return rule;
  if (OneOf(rule_tool, kChangers)) {
    for (std::string_view tool : kChangers) {
      if (tool == rule_tool) continue;
      if (auto rule = FindMatchingPathRule(deny, kDeny, tool, c, scope.roots)) return rule;
    }
  } else if (rule_tool != "Read" && OneOf(rule_tool, kReaders)) {
    return FindMatchingPathRule(deny, kDeny, "Read", c, scope.roots);
  }
  return std::nullopt;
}

std::optional<Decision> CheckWritePermission(const PathCheckScope& scope,
                                             std::string_view rule_tool, const Request& request) {
  const std::string* file_path = StringParam(request.params, "file_path");
  if (file_path == nullptr || file_path->empty()) return std::nullopt;
  const PathCandidates c = GetPathsForPermissionCheck(*file_path);
  const ToolPermissionContext& ctx = scope.context;

  if (auto rule = FindDenyPathRule(scope, rule_tool, c)) {
    // The text is built first because the next line moves the rule out.
    std::string message = "Denied by path rule: " + rule->raw;
    return PathDecision(kDeny, kReasonRule, std::move(message), std::move(rule));
  }
  // A file that has another name outside the project is that other file too,
  // whatever folder this name is in.
  if (auto finding = CheckSharedHardLink(c.absolute, scope.working_dir)) {
    return PathDecision(kAsk, kReasonSafetyCheck, finding->message, std::nullopt,
                        finding->classifier_approvable);
  }
  const FolderForms plan_dir = FolderFormsOf(scope.plan_mode_dir);
  const PlanFolders plan_folders = PlanFoldersOf(scope.working_dir, scope.home_dir);
  // Deny rules and the hard-link test have already run, so they hold for plan files too. This
  // branch always returns, so nothing below it applies in plan mode.
  if (ctx.mode == kModePlan) {
    // Plan mode writes the plan and nothing else, whatever mode it was
    // entered from: the edit-friendly fast path, allow rules and the agent's
    // other notes wait until it ends.
    if (AllowFormsPass(
            c, [&](const std::string& p) { return plan_dir.Holds(p) || plan_folders.Holds(p); })) {
      return PathDecision(kAllow, kReasonMode, "Allowed: plan file in plan mode");
    }
    return PlanModeWriteRefusal();
  }
  const AgentNoteFolders notes = AgentNoteFoldersOf(scope.working_dir, scope.home_dir);
  auto editable = [&](const std::string& p) {
    return plan_folders.Holds(p) || plan_dir.Holds(p) || notes.Holds(p);
  };
  // Has to come before the safety check: these folders lie inside .ziruva or .zedod, which that
  // check asks about, so "/w/.zedod/plans/a.md" would never be written without a question.
  if (AllowFormsPass(c, editable))
    return PathDecision(kAllow, kReasonMode, "Allowed: internal editable path");
  // Without a home folder there is no base to join the jobs folders to, so the step is skipped.
  if (!scope.home_dir.empty()) {
    const FolderForms jobs[] = {FolderFormsOf(base::path::Join(scope.home_dir, ".ziruva", "jobs")),
                                FolderFormsOf(base::path::Join(scope.home_dir, ".zedod", "jobs"))};
    if (AllowFormsPass(
            c, [&](const std::string& p) { return jobs[0].Holds(p) || jobs[1].Holds(p); })) {
      return PathDecision(kAllow, kReasonMode, "Allowed: internal job path");
    }
  }
  // Also ahead of the safety check, which would otherwise ask about the very folders such a
  // session rule opens.
  if (auto rule = FindSessionProductPathAllowRule(scope, rule_tool, c)) {
    std::string message = "Allowed by session rule: " + rule->raw;
    return PathDecision(kAllow, kReasonRule, std::move(message), std::move(rule));
  }
  if (auto finding = CheckWriteSafetyPaths(c.forms)) {
    return PathDecision(kAsk, kReasonSafetyCheck, finding->message, std::nullopt,
                        finding->classifier_approvable);
  }
  // Ask rules come before the edit-friendly mode and the allow rules, so a path covered by both an
  // ask and an allow rule is asked about.
  if (auto rule = FindMatchingPathRule(ctx.ask_rules, kAsk, rule_tool, c, scope.roots)) {
    std::string message = "Requires confirmation by rule: " + rule->raw;
    return PathDecision(kAsk, kReasonRule, std::move(message), std::move(rule));
  }
  if (AllowsProjectWriteFastPath(BaseMode(ctx)) && InsideProject(scope, *file_path, c)) {
    return PathDecision(kAllow, kReasonMode,
                        "Allowed by edit-friendly mode (project-internal write)");
  }
  if (auto rule = FindMatchingPathRule(ctx.allow_rules, kAllow, rule_tool, c, scope.roots)) {
    std::string message = "Allowed by path rule: " + rule->raw;
    return PathDecision(kAllow, kReasonRule, std::move(message), std::move(rule));
  }
  return std::nullopt;
}

std::optional<Decision> CheckPathReadPermission(const PathCheckScope& scope,
                                                std::string_view rule_tool,
                                                const Request& request) {
  const std::string* param = StringParam(request.params, "file_path");
  std::string path = param ? *param : std::string();
  if (path.empty() && (rule_tool == "Glob" || rule_tool == "Grep")) {
    // A search without a path is judged as one of the working folder.
    path = std::string(scope.working_dir);
  }
  if (path.empty()) return std::nullopt;
  const PathCandidates c = GetPathsForPermissionCheck(path);
  const ToolPermissionContext& ctx = scope.context;

  if (std::any_of(c.forms.begin(), c.forms.end(), [](const auto& p) { return IsUNCPath(p); })) {
    return PathDecision(kAsk, kReasonDefault, "UNC path access is blocked for read operations");
  }
  if (std::any_of(c.forms.begin(), c.forms.end(),
                  [](const auto& p) { return HasSuspiciousPathPattern(p); })) {
    return PathDecision(kAsk, kReasonDefault, "Suspicious path pattern detected");
  }
  if (auto rule = FindDenyPathRule(scope, rule_tool, c)) {
    std::string message = "Denied by path rule: " + rule->raw;
    return PathDecision(kDeny, kReasonRule, std::move(message), std::move(rule));
  }
  if (auto rule = FindMatchingPathRule(ctx.ask_rules, kAsk, rule_tool, c, scope.roots)) {
    std::string message = "Requires confirmation by rule: " + rule->raw;
    return PathDecision(kAsk, kReasonRule, std::move(message), std::move(rule));
  }
  // The agent's own credentials and other processes' insides ask in every
  // mode, also when the project folder holds them.
  if (auto finding = CheckSecretPaths(c.forms, scope.home_dir)) {
    return PathDecision(kAsk, kReasonSensitiveRead, finding->message);
  }
  // A search reads every file below its folder.
  if (rule_tool == "Grep" && IsDirectory(path) && HoldsSensitivePaths(c.forms, scope.home_dir)) {
    return PathDecision(kAsk, kReasonSensitiveRead,
                        "This folder holds credentials, which a search through its files would "
                        "read. Please confirm this read.");
  }
  const bool inside = InsideProject(scope, path, c);
  // Only auto mode asks here, and only outside the project. A key file such as "server.pem" inside
  // the project is not held up by this step.
  if (BaseMode(ctx) == kModeAuto && !inside) {
    if (auto finding = CheckReadSensitivityPaths(c.forms)) {
      return PathDecision(kAsk, kReasonSensitiveRead, finding->message);
    }
  }
  // What may be written may be read, so the check runs under the name "Write" whatever tool is
  // reading. Any answer but an allow is dropped: a deny rule for Write does not block reading, and
  // in plan mode the refusal to write a project file still lets the next step allow reading it.
  if (auto write = CheckWritePermission(scope, "Write", request);
      write && write->behavior == kAllow) {
    return write;
  }
  if (inside) return PathDecision(kAllow, kReasonMode, "Allowed: file is within project directory");
  const FolderForms plan_dir = FolderFormsOf(scope.plan_mode_dir);
  const PlanFolders plan_folders = PlanFoldersOf(scope.working_dir, scope.home_dir);
  const AgentNoteFolders notes = AgentNoteFoldersOf(scope.working_dir, scope.home_dir);
  // Not a mere repeat of the write check: in plan mode that check refuses the agent's notes, and
  // this is where reading those in the home folder is still allowed.
  auto readable = [&](const std::string& p) {
    return plan_folders.Holds(p) || plan_dir.Holds(p) || notes.Holds(p) || IsAutoMemoryPath(p) ||
           IsToolResultCachePath(p);
  };
  if (AllowFormsPass(c, readable))
    return PathDecision(kAllow, kReasonMode, "Allowed: internal readable path");
  if (auto rule = FindMatchingPathRule(ctx.allow_rules, kAllow, rule_tool, c, scope.roots)) {
    std::string message = "Allowed by path rule: " + rule->raw;
    return PathDecision(kAllow, kReasonRule, std::move(message), std::move(rule));
  }
  // No rule or folder settled it, as for an ordinary file outside the project, so the caller
  // decides.
  return std::nullopt;
}

}  // namespace zedod::permission
