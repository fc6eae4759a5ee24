#include "permission/bashperm/readonly.h"

#include <re2/re2.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "permission/bashperm/reach.h"
#include "permission/bashperm/readonly_config.h"
#include "permission/bashperm/strip.h"

namespace zedod::permission::bashperm {

CommandConfig Flags(std::initializer_list<std::string_view> none,
                    std::initializer_list<std::string_view> number,
                    std::initializer_list<std::string_view> text,
                    std::function<bool(ConfigArgs)> check) {
  CommandConfig c;
  for (auto f : none) c.safe_flags.emplace(f, kFlagNone);
  for (auto f : number) c.safe_flags.emplace(f, kFlagNumber);
  for (auto f : text) c.safe_flags.emplace(f, kFlagText);
  c.additional_check = std::move(check);
  return c;
}

std::vector<std::string_view> Positionals(ConfigArgs args, const FlagTable& flags) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    const auto it = flags.find(a.substr(0, a.find('=')));
    if (it != flags.end() && it->second != kFlagNone && a.find('=') == std::string_view::npos) ++i;
  }
  return out;
}

namespace {

using Args = ConfigArgs;

// One or more words each: a command only reads when its vector begins with
// one of these (letter case kept).
constexpr std::string_view kReadOnlyCommands[] = {"cat",
                                                  "head",
                                                  "tail",
                                                  "wc",
                                                  "stat",
                                                  "file",
                                                  "strings",
                                                  "hexdump",
                                                  "od",
                                                  "nl",
                                                  "id",
                                                  "uname",
                                                  "free",
                                                  "df",
                                                  "du",
                                                  "locale",
                                                  "groups",
                                                  "nproc",
                                                  "whoami",
                                                  "hostname",
                                                  "basename",
                                                  "dirname",
                                                  "realpath",
                                                  "readlink",
                                                  "pwd",
                                                  "which",
                                                  "type",
                                                  "cut",
                                                  "paste",
                                                  "tr",
                                                  "column",
                                                  "tac",
                                                  "rev",
                                                  "fold",
                                                  "expand",
                                                  "unexpand",
                                                  "fmt",
                                                  "comm",
                                                  "cmp",
                                                  "numfmt",
                                                  "diff",
                                                  "git status",
                                                  "git log",
                                                  "git diff",
                                                  "git show",
                                                  "git branch",
                                                  "git tag",
                                                  "git remote",
                                                  "git ls-files",
                                                  "git rev-parse",
                                                  "git stash list",
                                                  "git blame",
                                                  "git describe",
                                                  "git shortlog",
                                                  "git reflog",
                                                  "go vet",
                                                  "go list",
                                                  "go doc",
                                                  "npm list",
                                                  "npm view",
                                                  "pip list",
                                                  "pip show",
                                                  "docker ps",
                                                  "docker images",
                                                  "docker inspect",
                                                  "ls",
                                                  "cal",
                                                  "uptime",
                                                  "date",
                                                  "sleep",
                                                  "echo",
                                                  "true",
                                                  "false",
                                                  "expr",
                                                  "test",
                                                  "getconf",
                                                  "seq",
                                                  "tsort",
                                                  "pr",
                                                  "jq",
                                                  "yq"};

// Version queries: read-only exactly as written. A word after them is at best
// ignored and at worst an option that names a program, a log file or a host
// (`pip --version --python prog`, `npm --version --userconfig=f`).
constexpr std::string_view kVersionQueries[] = {
    "go version",       "node -v",           "node --version", "npm --version",
    "python --version", "python3 --version", "pip --version"};

bool DateCheck(Args args) {
  auto is_value_flag = [](std::string_view a) {
    return a == "-d" || a == "--date" || a == "-r" || a == "--reference" || a == "--iso-8601" ||
           a == "--rfc-3339";
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() >= 2 && (a.front() == '"' || a.front() == '\'') && a.back() == a.front()) {
      a = a.substr(1, a.size() - 2);
    }
    if (a.starts_with("--") && a.find('=') != std::string_view::npos) continue;
    if (a.starts_with("-")) {
      if (is_value_flag(a)) {
        if (i + 1 >= args.size()) return true;
        ++i;
      }
      continue;
    }
    if (!a.starts_with("+")) return true;
  }
  return false;
}

bool PositionalCheck(Args args) {
  for (const std::string& a : args) {
    if (a.empty() || a[0] != '-') return true;
  }
  return false;
}

bool HasAny(Args args, std::initializer_list<std::string_view> words) {
  for (const std::string& a : args) {
    for (std::string_view w : words) {
      if (a == w) return true;
    }
  }
  return false;
}

// `git branch` and `git tag` create what a positional argument names unless
// they are asked to list.
CommandConfig ListingOnly(std::initializer_list<std::string_view> none,
                          std::initializer_list<std::string_view> number,
                          std::initializer_list<std::string_view> text) {
  CommandConfig c = Flags(none, number, text);
  c.additional_check = [flags = c.safe_flags](Args args) {
    return !Positionals(args, flags).empty() && !HasAny(args, {"-l", "--list"});
  };
  return c;
}

CommandConfig FdFlags() {
  return Flags({"-h",
                "--help",
                "-V",
                "--version",
                "-H",
                "--hidden",
                "-I",
                "--no-ignore",
                "--no-ignore-vcs",
                "--no-ignore-parent",
                "-s",
                "--case-sensitive",
                "-i",
                "--ignore-case",
                "-g",
                "--glob",
                "--regex",
                "-F",
                "--fixed-strings",
                "-a",
                "--absolute-path",
                "-L",
                "--follow",
                "-p",
                "--full-path",
                "-0",
                "--print0",
                "-1",
                "-q",
                "--quiet",
                "--show-errors",
                "--strip-cwd-prefix",
                "--one-file-system",
                "--prune",
                "--no-require-git"},
               {"-d", "--max-depth", "--min-depth", "--exact-depth", "-j", "--threads",
                "--max-results", "--batch-size"},
               {"-t",
                "--type",
                "-e",
                "--extension",
                "-S",
                "--size",
                "--changed-within",
                "--changed-before",
                "-o",
                "--owner",
                "-E",
                "--exclude",
                "--ignore-file",
                "-c",
                "--color",
                "--max-buffer-time",
                "--search-path",
                "--base-directory",
                "--path-separator",
                "--hyperlink",
                "--and",
                "--format"});
}

const std::map<std::string, CommandConfig, std::less<>>& Configs() {
  static const auto* configs = [] {
    auto* configs = new std::map<std::string, CommandConfig, std::less<>>{
      {"date", Flags({"-u", "-R", "-r", "--utc", "--universal", "--rfc-2822", "--rfc-email",
                      "--debug", "--help", "--version"},
                     {}, {"--date", "--reference", "--iso-8601", "--rfc-3339", "-d", "-I"},
                     DateCheck)},
      {"hostname",
       Flags({"-a", "-d", "-f", "-i", "-s", "-y", "--alias", "--domain", "--fqdn", "--ip-address",
              "--short", "--verbose", "--help", "--version"},
             {}, {}, PositionalCheck)},
      {"rg", Flags({"-i", "--ignore-case", "-S", "--smart-case", "-F", "--fixed-strings", "-w",
                    "--word-regexp", "-v", "--invert-match", "-c", "--count", "-l",
                    "--files-with-matches", "--files-without-match", "-n", "--line-number", "-o",
                    "--only-matching", "-H", "-h", "--heading", "--no-heading", "-q", "--quiet",
                    "--column", "--type-list", "--hidden", "--no-ignore", "-u", "-a", "--text",
                    "-z", "-L", "--follow", "--json", "--stats", "--help", "--version", "--debug"},
                   {"-A", "--after-context", "-B", "--before-context", "-C", "--context", "-m",
                    "--max-count", "-d", "--max-depth"},
                   {"-e", "--regexp", "-f", "-g", "--glob", "-t", "--type", "-T", "--type-not",
                    "--color"})},
      {"git log", Flags({"--oneline", "--graph"}, {"-n", "--max-count"}, {"--pretty"})},
      {"tree",
       Flags({"-a", "-d", "-l", "-f", "-x", "--gitignore", "--ignore-case", "--matchdirs",
              "--metafirst", "--prune", "--info", "--noreport", "-q", "-N", "-Q", "-p", "-u", "-g",
              "-s", "-h", "--si", "--du", "-D", "-F", "--inodes", "--device", "-v", "-t", "-c",
              "-U", "-r", "--dirsfirst", "--filesfirst", "-i", "-A", "-S", "-n", "-C", "-X", "-J",
              "--nolinks", "--hyperlink", "--fromfile", "--fromtabfile", "--fflinks", "--help",
              "--version"},
             {"-L", "--filelimit"},
             {"-P", "-I", "--gitfile", "--infofile", "--charset", "--timefmt", "--sort", "-H",
              "-T", "--hintro", "--houtro", "--scheme", "--authority"},
             [](Args) { return false; })},
      {"sort",
       Flags({"--ignore-leading-blanks", "-b", "--dictionary-order", "-d", "--ignore-case", "-f",
              "--general-numeric-sort", "-g", "--human-numeric-sort", "-h", "--ignore-nonprinting",
              "-i", "--month-sort", "-M", "--numeric-sort", "-n", "--random-sort", "-R",
              "--reverse", "-r", "--stable", "-s", "--unique", "-u", "--version-sort", "-V",
              "--zero-terminated", "-z", "--check", "-c", "--check-char-order", "-C", "--merge",
              "-m", "--help", "--version"},
             {"--parallel", "--batch-size"},
             {"--sort", "--key", "-k", "--field-separator", "-t", "--buffer-size", "-S"})},
      {"uniq", Flags({"-c", "--count", "-d", "--repeated", "-D", "-u", "--unique", "-i",
                      "--ignore-case", "-z", "--zero-terminated", "--help", "--version"},
                     {"-f", "--skip-fields", "-s", "--skip-chars", "-w", "--check-chars"},
                     {"--all-repeated"}, PositionalCheck)},
      {"info", Flags({"-a", "--all", "-w", "--where", "--location", "--show-options", "--vi-keys",
                      "--subnodes", "-h", "--help", "--usage", "--version"},
                     {}, {"-f", "--file", "-d", "--directory", "-n", "--node", "-k", "--apropos"})},
      {"fd", FdFlags()},
      {"fdfind", FdFlags()},
      {"go vet", Flags({"-composites", "-printfuncs", "-tests", "-json"}, {}, {})},
      // Listing forms only: a name makes a branch or tag, and every option
      // that deletes, moves, copies or sets up a tracking branch is left out.
      {"git branch",
       ListingOnly({"-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "-l", "--list",
                    "--show-current", "--color", "--no-color", "--column", "--no-column", "-i",
                    "--ignore-case", "--omit-empty"},
                   {"--abbrev"},
                   {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at",
                    "--sort", "--format"})},
      {"git tag", ListingOnly({"-l", "--list", "--column", "--no-column", "-i", "--ignore-case",
                               "--omit-empty", "--color", "--no-color"},
                              {"-n"},
                              {"--contains", "--no-contains", "--merged", "--no-merged",
                               "--points-at", "--sort", "--format"})},
      // `git remote` lists; of its subcommands only get-url just reads.
      {"git remote", [] {
         CommandConfig c = Flags({"-v", "--verbose", "--push", "--all"}, {}, {});
         c.additional_check = [flags = c.safe_flags](Args args) {
           const auto pos = Positionals(args, flags);
           return !(pos.empty() || (pos.size() == 2 && pos[0] == "get-url"));
         };
         return c;
       }()},
  };
    configs->merge(ToolConfigs());
    return configs;
  }();
  return *configs;
}

// Forms of listed commands that write.
bool GitReflogWrites(Args args) { return HasAny(args, {"expire", "delete", "drop"}); }

bool YqWrites(Args args) {
  for (const std::string& a : args) {
    const std::string_view s = a;
    if (s.starts_with("--")) {
      if (s.starts_with("--inplace") || s.starts_with("--split-exp") ||
          s.starts_with("--in-place")) {
        return true;
      }
      continue;
    }
    if (!s.starts_with("-")) continue;
    // A cluster of short flags: -i writes in place, -s writes a file per
    // document; the flags that take a value end the cluster.
    for (size_t i = 1; i < s.size(); ++i) {
      const char c = s[i];
      if (c == 'i' || c == 's') return true;
      if (c == 'o' || c == 'p' || c == 'I' || c == 'f') break;
    }
  }
  return false;
}

// yq's load operators read the file an expression names, wherever it is.
bool YqWritesOrLoads(Args args) {
  static const RE2 kLoad(R"(\bload(_[a-z]+)?\s*\()");
  for (const std::string& a : args) {
    if (RE2::PartialMatch(a, kLoad)) return true;
  }
  return YqWrites(args);
}

const std::map<std::string, std::function<bool(Args)>, std::less<>>& Vetoes() {
  static const auto* vetoes = new std::map<std::string, std::function<bool(Args)>, std::less<>>{
      {"git reflog", GitReflogWrites},
      {"yq", YqWritesOrLoads},
  };
  return *vetoes;
}

// git's options that run programs or set configuration before the
// subcommand, and an output file under any subcommand.
bool HasDangerousGitReadOnlyFlags(Args words) {
  if (words.empty() || !base::EqualFoldASCII(words[0], "git")) return false;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string_view a = words[i];
    if (a == "-c" || a.starts_with("-c=") || a.starts_with("--exec-path") ||
        a.starts_with("--config-env")) {
      return true;
    }
    if (!a.starts_with("-")) break;
  }
  for (++i; i < words.size(); ++i) {
    if (words[i] == "--output" || words[i].starts_with("--output=")) return true;
  }
  return false;
}

bool NeedsValue(FlagArg t) { return t == kFlagNumber || t == kFlagText; }

bool IsReadOnlyByConfig(std::string_view key, Args args, const CommandConfig& config) {
  if (config.additional_check && config.additional_check(args)) return false;
  bool dashdash = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (dashdash) continue;
    if (a == "--") {
      dashdash = true;
      continue;
    }
    auto take_value = [&]() {
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return false;
      ++i;
      return true;
    };
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const auto it = config.safe_flags.find(a.substr(0, eq));
      if (it == config.safe_flags.end()) return false;
      if (eq != std::string_view::npos) {
        if (it->second == kFlagNone) return false;
        continue;
      }
      if (NeedsValue(it->second) && !take_value()) return false;
      continue;
    }
    if (a.starts_with("-")) {
      if (key == "git log" && a.size() > 1 &&
          a.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        continue;
      }
      if (const auto it = config.safe_flags.find(a); it != config.safe_flags.end()) {
        if (NeedsValue(it->second) && !take_value()) return false;
        continue;
      }
      if (a.size() > 2) {
        const auto it = config.safe_flags.find(a.substr(0, 2));
        if (it != config.safe_flags.end() && NeedsValue(it->second) &&
            !base::TrimSpace(a.substr(2)).empty()) {
          continue;
        }
      }
      return false;
    }
  }
  return !(dashdash && !config.additional_check);
}

bool BeginsWith(Args words, std::string_view entry) {
  size_t i = 0;
  for (std::string_view part : base::Fields(entry)) {
    if (i >= words.size() || words[i] != part) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool IsReadOnlyCommand(const SimpleCommand& command) {
  for (const std::string& a : command.assignments) {
    if (!IsSafeAssignment(a)) return false;
  }
  const Args argv = command.argv;
  const Args words = argv.subspan(SafeWrapperWordCount(argv));
  if (words.empty()) return false;
  if (ContainsUnquotedExpansion(command.text)) return false;
  if (HasDangerousGitReadOnlyFlags(words)) return false;
  // An option that starts a program or writes a file, however it is spelled.
  if (const Reach reach = CommandReach(words); !reach.runs.empty() || !reach.writes.empty()) {
    return false;
  }

  const std::string first = base::ToLowerASCII(words[0]);
  std::vector<std::pair<std::string, size_t>> keys;  // key and its word count
  if (words.size() >= 2) keys.emplace_back(first + " " + base::ToLowerASCII(words[1]), 2);
  keys.emplace_back(first, 1);
  for (const auto& [key, n] : keys) {
    if (const auto it = Configs().find(key); it != Configs().end()) {
      return IsReadOnlyByConfig(key, words.subspan(n), it->second);
    }
  }
  for (const auto& [key, n] : keys) {
    if (const auto it = Vetoes().find(key); it != Vetoes().end() && it->second(words.subspan(n))) {
      return false;
    }
  }
  for (std::string_view entry : kVersionQueries) {
    if (BeginsWith(words, entry)) return words.size() == base::Fields(entry).size();
  }
  for (std::string_view entry : kReadOnlyCommands) {
    if (BeginsWith(words, entry)) return true;
  }
  return false;
}

bool IsNetworkRedirect(const Redirect& redirect) {
  // bash compares the word as written; the cleaned form also catches
  // `/dev//tcp/...`, which no bash treats specially, to stay on the safe side.
  for (const std::string& form : {redirect.target, base::path::Clean(redirect.target)}) {
    const std::string lower = base::ToLowerASCII(form);
    if (lower.starts_with("/dev/tcp/") || lower.starts_with("/dev/udp/")) return true;
  }
  return false;
}

bool IsReadOnly(std::string_view command) {
  const Analysis a = Analyze(command);
  if (a.status != AnalysisStatus::kSimple || a.commands.size() != 1) return false;
  for (const Redirect& r : a.commands[0].redirects) {
    if (r.op != "<" || IsNetworkRedirect(r)) return false;
  }
  return IsReadOnlyCommand(a.commands[0]);
}

}  // namespace zedod::permission::bashperm
