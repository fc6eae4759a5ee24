#include "permission/bash_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "permission/bash_read_deny.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/git_programs.h"
#include "permission/bashperm/project_config.h"
#include "permission/bashperm/reach.h"
#include "permission/bashperm/readonly.h"
#include "permission/bashperm/running.h"
#include "permission/bashperm/strip.h"
#include "permission/path_check.h"
#include "permission/paths.h"
#include "permission/secret_paths.h"

namespace zedod::permission {
namespace {

// Where the command runs.
struct BashCheckScope {
  std::string_view working_dir;  // the folder commands run in (the project)
  std::string_view home_dir;     // empty when unknown
};

constexpr std::array<std::string_view, 10> kOutputOperators = {">",  "&>",  "1>",  "2>",  ">>",
                                                               ">|", "2>>", "2>|", ">>|", "2>>|"};

Decision BashDecision(std::string_view behavior, std::string_view reason, std::string message,
                      bool approvable = false) {
  return Decision{Behavior(behavior), DecisionReason(reason), std::move(message), std::nullopt,
                  approvable};
}

bool IsDescriptorOrClose(std::string_view target) {
  if (target == "-") return true;
  return !target.empty() &&
         std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a redirect writes a file. `>&` followed by a word that is not a
// descriptor number or "-" opens that file for output, as `&>` does.
bool IsOutputRedirect(const bashperm::Redirect& r) {
  std::string_view op = base::TrimSpace(r.op);
  if (std::find(kOutputOperators.begin(), kOutputOperators.end(), op) != kOutputOperators.end()) {
    return true;
  }
  if (op == "&>>" || op == "1>>") return true;
  return op == ">&" && !IsDescriptorOrClose(r.target);
}

// The most letters a group of short options is taken to hold before the
// value attached to its last one.
constexpr size_t kMaxGroupedLetters = 32;

// The paths a word may hand its program: the word itself; the value after the
// first and after the last "=" (`--file=x`, `if=x`) and "@" (`-d @x`); and
// for a group of short options, each rest after one of its letters (`-Fx`,
// `-vFx`), since which letter takes a value is the program's to say.
std::vector<std::string_view> PathsInWord(std::string_view word) {
  if (word.empty()) return {};
  std::vector<std::string_view> out = {word};
  for (const char mark : {'=', '@'}) {
    const size_t first = word.find(mark);
    if (first == std::string_view::npos) continue;
    out.push_back(word.substr(first + 1));
    const size_t last = word.rfind(mark);
    if (last != first) out.push_back(word.substr(last + 1));
  }
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    for (size_t i = 2; i < word.size() && i <= kMaxGroupedLetters + 1; ++i) {
      out.push_back(word.substr(i));
      if (!std::isalnum(static_cast<unsigned char>(word[i]))) break;
    }
  }
  return out;
}

// The command's vector from its program's name on, safe wrappers taken off.
std::span<const std::string> ProgramWords(const bashperm::SimpleCommand& cmd) {
  const std::span<const std::string> argv = cmd.argv;
  return argv.subspan(bashperm::SafeWrapperWordCount(argv));
}

// The paths a command names: every path a word after its name may hand it
// (with `whole_line`, every word of the line, wrappers and name included),
// the files its options name for reading, and every input redirect target,
// made absolute against the working folder. Left uncleaned: after a link,
// ".." leaves the link's target, as the kernel resolves it ("link/../x" is
// not "x").
std::vector<std::string> NamedPaths(const BashCheckScope& scope, const bashperm::SimpleCommand& cmd,
                                    bool whole_line = false) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    out.push_back(base::path::IsAbs(p) ? std::string(p)
                                       : std::string(scope.working_dir) + "/" + std::string(p));
  };
  const std::span<const std::string> words = ProgramWords(cmd);
  const size_t first = whole_line ? 0 : cmd.argv.size() - words.size() + 1;
  for (size_t i = first; i < cmd.argv.size(); ++i) {
    for (std::string_view p : PathsInWord(cmd.argv[i])) add(p);
  }
  for (const std::string& p : bashperm::CommandReach(words).reads) add(p);
  for (const bashperm::Redirect& r : cmd.redirects) {
    if (base::TrimSpace(r.op) == "<") add(r.target);
  }
  return out;
}

// The Read tool's sensitive-path finding for what a command may read, however
// it is approved. Paths inside the project pass, as for Read, except the
// agent's own credentials and processes' insides, which ask wherever they are.
std::optional<SafetyResult> SensitiveRead(const BashCheckScope& scope,
                                          const bashperm::SimpleCommand& cmd) {
  for (const std::string& absolute : NamedPaths(scope, cmd, true)) {
    const PathCandidates c = GetPathsForPermissionCheck(absolute);
    if (auto finding = CheckSecretPaths(c.forms, scope.home_dir)) return finding;
    if (!scope.working_dir.empty() && AllFormsInside(c, scope.working_dir)) continue;
    if (auto finding = CheckReadSensitivityPaths(c.forms)) return finding;
  }
  return std::nullopt;
}

// Read-only commands that name folders only to list them, never reading the
// files inside.
constexpr std::array<std::string_view, 14> kListingCommands = {
    "ls",     "tree",     "du",       "df",       "stat",    "file", "fd",
    "fdfind", "realpath", "readlink", "basename", "dirname", "echo", "test"};

// Whether the short flags grouped in `a` ("-uL", "-Nr") hold `c`. A flag
// that takes a value ends the group: what follows it is the value
// ("-f/tmp/List" names a file, it sets no -L).
bool HasShortFlag(std::string_view a, char c, std::string_view takes_value) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  for (const char f : a.substr(1)) {
    if (f == c) return true;
    if (takes_value.find(f) != std::string_view::npos) return false;
  }
  return false;
}

// Whether the command follows links inside the folders it reads
// recursively: rg with -L or --follow, diff -r unless told not to
// dereference.
bool FollowsLinksWhileRecursing(std::string_view name, std::span<const std::string> args) {
  if (name == "rg") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--follow" || HasShortFlag(a, 'L', "ABCEMTdefgjmrt");
    });
  }
  if (name != "diff") return false;
  bool recursive = false;
  for (const std::string& a : args) {
    if (a == "--no-dereference") return false;
    recursive = recursive || a == "--recursive" || HasShortFlag(a, 'r', "CDFILSWXx");
  }
  return recursive;
}

// Entries walked in one folder before a link-following read of it is put to
// the user instead.
constexpr size_t kMaxLinkWalkEntries = 100000;

// Whether a link below `folder`, or below the folders its links lead to,
// leads to a path the Read tool would ask about or to a folder that holds
// one; also true when the walk grows too large or breaks off.
bool LinkLeadsToSensitivePath(const BashCheckScope& scope, const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder,
                                         stdfs::directory_options::follow_directory_symlink |
                                             stdfs::directory_options::skip_permission_denied,
                                         ec);
  size_t seen = 0;
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxLinkWalkEntries) return true;
    std::error_code link_ec;
    if (!it->is_symlink(link_ec)) continue;
    const PathCandidates c = GetPathsForPermissionCheck(it->path().string());
    if (CheckSecretPaths(c.forms, scope.home_dir) || HoldsSensitivePaths(c.forms, scope.home_dir)) {
      return true;
    }
    if (!AllFormsInside(c, scope.working_dir) && CheckReadSensitivityPaths(c.forms)) return true;
  }
  // A walk that broke off (a link loop) left entries unseen.
  return static_cast<bool>(ec);
}

// Whether a read-only command would read the files of a folder that holds
// credentials (a recursive search or a folder comparison over the home folder,
// `/` or /proc): each named folder, and for rg, which searches the working
// folder when it names none, that folder too. A command that follows links
// while it recurses reads what the folder's links lead to as well.
bool ReadsSensitiveFolder(const BashCheckScope& scope, const bashperm::SimpleCommand& cmd) {
  const size_t first = bashperm::SafeWrapperWordCount(cmd.argv);
  if (first >= cmd.argv.size()) return false;
  const std::string_view name = cmd.argv[first];
  if (std::find(kListingCommands.begin(), kListingCommands.end(), name) != kListingCommands.end()) {
    return false;
  }
  const bool follows =
      FollowsLinksWhileRecursing(name, std::span<const std::string>(cmd.argv).subspan(first + 1));
  std::vector<std::string> folders = NamedPaths(scope, cmd);
  if (name == "rg" && !scope.working_dir.empty()) folders.emplace_back(scope.working_dir);
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    if (HoldsSensitivePaths(GetPathsForPermissionCheck(folder).forms, scope.home_dir)) return true;
    if (follows && LinkLeadsToSensitivePath(scope, folder)) return true;
  }
  return false;
}

// Programs that read the files their arguments name, for the Read deny
// rules.
constexpr std::array<std::string_view, 40> kReadingPrograms = {
    "cat",    "head",     "tail",      "wc",        "strings", "hexdump", "od",     "xxd",
    "nl",     "cut",      "paste",     "tr",        "column",  "tac",     "rev",    "fold",
    "expand", "unexpand", "fmt",       "comm",      "cmp",     "diff",    "sort",   "uniq",
    "grep",   "egrep",    "fgrep",     "rg",        "less",    "more",    "base64", "basenc",
    "md5sum", "sha1sum",  "sha256sum", "sha512sum", "jq",      "awk",     "sed",    "git"};

// Whether a grep reads the folders it names, or the working folder when it
// names none.
bool GrepRecurses(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--recursive" || a == "--dereference-recursive" || a == "-drecurse" ||
           HasShortFlag(a, 'r', "ABCDEefmd") || HasShortFlag(a, 'R', "ABCDEefmd");
  });
}

// What a command reads, for the Read deny rules: the paths a reading program
// names (git only for `git diff --no-index` and `git grep`), and the working
// folder for a search that names no folder or file that exists (`rg x`,
// `grep -r x`, `git grep x`), which searches it.
std::vector<std::string> ReadPaths(const BashCheckScope& scope,
                                   const bashperm::SimpleCommand& cmd) {
  const size_t first = bashperm::SafeWrapperWordCount(cmd.argv);
  if (first >= cmd.argv.size()) return {};
  const std::string_view name = cmd.argv[first];
  if (std::find(kReadingPrograms.begin(), kReadingPrograms.end(), name) == kReadingPrograms.end())
    return {};
  const std::span<const std::string> args =
      std::span<const std::string>(cmd.argv).subspan(first + 1);
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  const bool git_grep = name == "git" && has("grep");
  if (name == "git" && !git_grep && !has("--no-index")) return {};
  std::vector<std::string> paths = NamedPaths(scope, cmd);
  const bool search =
      name == "rg" || git_grep ||
      ((name == "grep" || name == "egrep" || name == "fgrep") && GrepRecurses(args));
  const bool names_any = std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  });
  if (search && !names_any && !scope.working_dir.empty()) {
    paths.emplace_back(scope.working_dir);
  }
  return paths;
}

bool RunsGit(const bashperm::SimpleCommand& cmd) {
  const size_t first = bashperm::SafeWrapperWordCount(cmd.argv);
  return first < cmd.argv.size() && base::EqualFoldASCII(cmd.argv[first], "git");
}

// Devices a redirection may write without writing a file.
constexpr std::array<std::string_view, 4> kHarmlessDevices = {"/dev/null", "/dev/stdout",
                                                              "/dev/stderr", "/dev/tty"};

// Whether the command changes the folder the commands after it run in.
bool ChangesFolder(const bashperm::SimpleCommand& cmd) {
  size_t first = bashperm::SafeWrapperWordCount(cmd.argv);
  if (first < cmd.argv.size() && (cmd.argv[first] == "builtin" || cmd.argv[first] == "command")) {
    ++first;
  }
  if (first >= cmd.argv.size()) return false;
  const std::string_view name = cmd.argv[first];
  return name == "cd" || name == "pushd" || name == "popd";
}

// One file the line writes, judged as the Write tool's path check judges it:
// its deny, its safety or rule question (these stand whatever else allows the
// command), or a question for a file outside the working folder that no Write
// allow path rule covers (kept in `outside`, which a sandbox that confines the
// command may still answer). `what` names the file in messages ("Redirect
// target"); `moved` tells that a command before changed folder.
std::optional<Decision> CheckWriteTarget(const PathCheckScope& scope, std::string_view target,
                                         std::string_view what, bool moved,
                                         std::optional<Decision>& outside) {
  if (target.empty()) return std::nullopt;
  const bool relative = !base::path::IsAbs(target);
  const std::string absolute =
      relative ? std::string(scope.working_dir) + "/" + std::string(target) : std::string(target);
  const std::string cleaned = NormalizePath(absolute);
  if (std::find(kHarmlessDevices.begin(), kHarmlessDevices.end(), cleaned) !=
      kHarmlessDevices.end()) {
    return std::nullopt;
  }
  const std::string named = std::string(what) + " " + std::string(target);
  if (relative && (moved || scope.working_dir.empty())) {
    if (!outside) {
      outside =
          BashDecision(kAsk, kReasonDefault,
                       named + " lies in a folder the command changed to; requires confirmation");
    }
    return std::nullopt;
  }
  const Request write{.tool_name = "Write", .params = {{"file_path", absolute}}};
  std::optional<Decision> d = CheckWritePermission(scope, "Write", write);
  if (d && d->behavior == kAllow) return std::nullopt;
  if (d && d->reason == kReasonSafetyCheck) {
    d->message = std::string(what) + " is unsafe: " + d->message;
    return d;
  }
  if (d) return d;
  if (IsInProjectDir(absolute, scope.working_dir)) return std::nullopt;
  if (!outside) {
    outside = BashDecision(kAsk, kReasonDefault,
                           named + " is outside the working folder; requires confirmation");
  }
  return std::nullopt;
}

// What the line writes: each output redirection's file, and each file or
// folder a command's options or arguments name for writing, judged by
// CheckWriteTarget. `has_output` tells whether the line writes anything at
// all that way.
std::optional<Decision> CheckWriteTargets(const PathCheckScope& scope,
                                          const bashperm::Analysis& analysis, bool& has_output,
                                          std::optional<Decision>& outside) {
  bool moved = false;  // a command before this one changed folder
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    for (const bashperm::Redirect& r : cmd.redirects) {
      if (!IsOutputRedirect(r)) continue;
      has_output = true;
      // "2>&1" keeps its descriptor as the target "&1".
      if (r.target.starts_with('&')) continue;
      if (auto d = CheckWriteTarget(scope, r.target, "Redirect target", moved, outside)) return d;
    }
    for (const std::string& target : bashperm::CommandReach(ProgramWords(cmd)).writes) {
      has_output = true;
      if (auto d = CheckWriteTarget(scope, target, "Write target", moved, outside)) return d;
    }
    moved = moved || ChangesFolder(cmd);
  }
  return std::nullopt;
}

Decision SandboxAsk(std::string_view why, const tool::SandboxExecutionPlan& plan) {
  if (!plan.allow_unsandboxed_commands) {
    return BashDecision(kDeny, kReasonSandboxOverride,
                        "Sandbox bypass blocked: allowUnsandboxedCommands is false");
  }
  return BashDecision(
      kAsk, kReasonSandboxOverride,
      "Bash " + std::string(why) +
          ", so this command will run outside the sandbox; requires user confirmation");
}

// How deep code handed to a shell inside such code is checked.
constexpr int kMaxShellCodeDepth = 8;

std::optional<Decision> CheckBash(const PathCheckScope& paths, const Request& request, int depth);

}  // namespace

std::optional<Decision> CheckBashSandboxDecision(const Request& request) {
  if (!request.sandbox) return std::nullopt;
  const tool::SandboxExecutionPlan& plan = *request.sandbox;
  if (plan.bypass_reason == tool::kBypassExcludedCommand) {
    return SandboxAsk("matched sandbox.excludedCommands", plan);
  }
  if (plan.bypass_reason == tool::kBypassDangerouslyDisableSandbox) {
    return SandboxAsk("requested dangerouslyDisableSandbox", plan);
  }
  if (plan.will_sandbox && plan.network_isolated && plan.auto_allow_bash_if_sandboxed) {
    return BashDecision(kAllow, kReasonSandboxedAutoAllow,
                        "Allowed: command will run inside the sandbox");
  }
  return std::nullopt;
}

std::optional<Decision> CheckBashPermission(const PathCheckScope& paths, const Request& request) {
  return CheckBash(paths, request, 0);
}

namespace {

std::optional<Decision> CheckBash(const PathCheckScope& paths, const Request& request, int depth) {
  const BashCheckScope scope{paths.working_dir, paths.home_dir};
  auto it = request.params.find("command");
  if (it == request.params.end() || !it->second.is_string()) return std::nullopt;
  const std::string& command = it->second.get_ref<const std::string&>();
  if (command.empty()) return std::nullopt;

  std::optional<Decision> sandbox = CheckBashSandboxDecision(request);
  if (sandbox && sandbox->reason == kReasonSandboxOverride) return sandbox;
  const bool sandbox_allows = sandbox && sandbox->behavior == kAllow;

  bashperm::Analysis analysis = bashperm::Analyze(command);
  if (analysis.status != bashperm::AnalysisStatus::kSimple) {
    if (sandbox_allows) return sandbox;
    return BashDecision(kAsk, kReasonDefault, "Bash command is too complex to safely validate");
  }
  if (analysis.commands.size() >= 2 && bashperm::HasCompoundCdGitRisk(analysis.commands)) {
    return BashDecision(kAsk, kReasonDefault,
                        "Compound command has both cd and git; requires confirmation");
  }
  // What the line may read is judged however the command is approved.
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    if (std::optional<SafetyResult> finding = SensitiveRead(scope, cmd)) {
      return BashDecision(kAsk, kReasonSensitiveRead, finding->message);
    }
  }
  bool has_output = false;
  std::optional<Decision> outside;
  if (auto d = CheckWriteTargets(paths, analysis, has_output, outside)) return d;
  // Whatever approves the command, the files it reads are closed by the Read
  // deny rules as they are to the Read tool. Code handed to a shell is a line
  // of its own: what that line's check refuses or asks stands for this one.
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    if (auto d = CheckReadDenyRules(paths, ReadPaths(scope, cmd))) return d;
    if (std::optional<std::string> code = bashperm::RunningOf(cmd.argv).code) {
      if (depth >= kMaxShellCodeDepth) {
        return BashDecision(kAsk, kReasonDefault, "Bash command nests code too deeply to validate");
      }
      Request inner = request;
      inner.params["command"] = *code;
      std::optional<Decision> d = CheckBash(paths, inner, depth + 1);
      if (d && (d->behavior == kDeny || d->reason == kReasonSafetyCheck ||
                d->reason == kReasonRule || d->reason == kReasonSensitiveRead)) {
        return d;
      }
    }
  }
  if (sandbox_allows) return sandbox;
  if (outside) return outside;
  if (has_output) return std::nullopt;
  bool git = false;
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    if (!bashperm::IsReadOnlyCommand(cmd)) return std::nullopt;
    for (const bashperm::Redirect& r : cmd.redirects) {
      if (bashperm::IsNetworkRedirect(r)) return std::nullopt;
    }
    git = git || RunsGit(cmd);
  }
  if (git && !scope.working_dir.empty() &&
      bashperm::RepositoryProgram(scope.working_dir, scope.home_dir)) {
    return std::nullopt;
  }
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    if (!scope.working_dir.empty() &&
        bashperm::ProjectSteeringFile(cmd, scope.working_dir, scope.home_dir)) {
      return std::nullopt;
    }
  }
  for (const bashperm::SimpleCommand& cmd : analysis.commands) {
    if (ReadsSensitiveFolder(scope, cmd)) return std::nullopt;
  }
  return BashDecision(kAllow, kReasonReadOnly, "Allowed: read-only command");
}

}  // namespace

}  // namespace zedod::permission
