#include "permission/bashperm/steering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>
#include <vector>

#include "permission/bashperm/strip.h"

namespace zedod::permission::bashperm {
namespace {

// A NUL byte ends a word too: bash never sees past it.
bool SplitsWords(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// How a program spells its options.
enum class Syntax {
  kGetopt,  // `--name[=value]` (unambiguous beginnings accepted), grouped `-xyz`
  kGo,      // `-name[=value]` or `--name[=value]`, whole names only
};

struct Program {
  std::string_view name;
  Syntax syntax;
  std::span<const std::string_view> long_names;  // also `--name.key` for a dotted family
  std::string_view short_letters;
  // Command-line variables (`CC=prog`) change what its recipes run.
  bool variables = false;
};

constexpr std::array<std::string_view, 14> kNpmLong = {
    "prefix", "script-shell", "userconfig", "globalconfig", "node-options", "shell",    "call",
    "global", "location",     "editor",     "browser",      "viewer",       "node-gyp", "git"};
constexpr std::array<std::string_view, 8> kPnpmLong = {
    "dir",          "prefix", "script-shell", "workspace-root",
    "node-options", "config", "global",       "global-dir"};
constexpr std::array<std::string_view, 6> kYarnLong = {"cwd",    "use-yarnrc",    "script-shell",
                                                       "prefix", "global-folder", "modules-folder"};
constexpr std::array<std::string_view, 4> kBunLong = {"cwd", "config", "preload", "shell"};
constexpr std::array<std::string_view, 5> kMakeLong = {"directory", "file", "makefile",
                                                       "include-dir", "eval"};
constexpr std::array<std::string_view, 2> kCargoLong = {"manifest-path", "config"};
constexpr std::array<std::string_view, 5> kGoNames = {"C", "exec", "toolexec", "modfile",
                                                      "overlay"};
// git's own options, before the subcommand.
constexpr std::array<std::string_view, 4> kGitGlobalLong = {"git-dir", "work-tree", "exec-path",
                                                            "config-env"};
// The subcommands' options that start a program (rebase, push, fetch, clone,
// ls-remote, archive).
constexpr std::array<std::string_view, 3> kGitCommandLong = {"exec", "upload-pack", "receive-pack"};

constexpr std::array<Program, 8> kPrograms = {{
    {"npm", Syntax::kGetopt, kNpmLong, "Cg"},
    {"pnpm", Syntax::kGetopt, kPnpmLong, "Cwg"},
    {"yarn", Syntax::kGetopt, kYarnLong, ""},
    {"bun", Syntax::kGetopt, kBunLong, "cr"},
    {"make", Syntax::kGetopt, kMakeLong, "CfI", true},
    {"gmake", Syntax::kGetopt, kMakeLong, "CfI", true},
    {"cargo", Syntax::kGetopt, kCargoLong, "CZ"},
    {"go", Syntax::kGo, kGoNames, ""},
}};

struct Word {
  std::string value;  // quotes and backslashes removed
  size_t end = 0;     // byte offset just past the word in the command
};

std::vector<Word> SplitWords(std::string_view command) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && SplitsWords(command[i])) ++i;
    if (i == command.size()) break;
    Word w;
    while (i < command.size() && !SplitsWords(command[i])) {
      const char c = command[i++];
      if (c != '\'' && c != '"' && c != '\\') w.value.push_back(c);
    }
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

bool IsAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  const auto letter = [](char c) {
    return c == '_' || std::isalpha(static_cast<unsigned char>(c)) != 0;
  };
  const auto name_char = [&](char c) {
    return letter(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  return letter(w[0]) &&
         std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

// The option name of `--name=value`, lower-cased, "_" read as "-".
std::string LongName(std::string_view word) {
  std::string name(word.substr(0, word.find('=')));
  for (char& c : name) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Whether a long option names one of `names`: in full, by an unambiguous
// beginning of at least three letters, or as a key of a dotted family.
bool LongNames(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
    return name == n || (name.size() >= 3 && n.starts_with(name)) ||
           (name.size() > n.size() && name.starts_with(n) && name[n.size()] == '.');
  });
}

bool ShortLetters(std::string_view word, std::string_view letters) {
  return std::any_of(word.begin() + 1, word.end(),
                     [&](char c) { return letters.find(c) != std::string_view::npos; });
}

bool GoOption(std::string_view word, std::span<const std::string_view> names) {
  word.remove_prefix(word.starts_with("--") ? 2 : 1);
  const std::string_view name = word.substr(0, word.find('='));
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `word` is a steering option of `program` in getopt syntax.
bool GetoptOption(std::string_view word, std::span<const std::string_view> long_names,
                  std::string_view short_letters) {
  if (word.starts_with("--")) return LongNames(LongName(word.substr(2)), long_names);
  return ShortLetters(word, short_letters);
}

bool GitSteers(std::span<const Word> args, size_t approved) {
  bool global = true;  // before the subcommand
  bool rebase = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i].value;
    if (w == "--") return false;
    const bool option = w.size() > 1 && w[0] == '-';
    if (!option) {
      if (global) rebase = w == "rebase";
      global = false;
      continue;
    }
    if (global && (w == "--namespace" || w == "--super-prefix")) {
      ++i;  // its value
      continue;
    }
    if (args[i].end <= approved) continue;
    if (global && GetoptOption(w, kGitGlobalLong, "Cc")) return true;
    if (GetoptOption(w, kGitCommandLong, rebase ? "x" : "")) return true;
  }
  return false;
}

}  // namespace

bool SteersBeyond(std::string_view command, size_t approved) {
  const std::vector<Word> words = SplitWords(command);
  size_t first = 0;
  while (first < words.size() && IsAssignment(words[first].value)) ++first;
  std::vector<std::string> values;
  for (size_t i = first; i < words.size(); ++i) values.push_back(words[i].value);
  first += SafeWrapperWordCount(values);
  if (first >= words.size()) return false;
  std::string_view name = words[first].value;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const std::span<const Word> args = std::span<const Word>(words).subspan(first + 1);
  if (name == "git") return GitSteers(args, approved);
  const auto program = std::find_if(kPrograms.begin(), kPrograms.end(),
                                    [&](const Program& p) { return p.name == name; });
  if (program == kPrograms.end()) return false;
  bool options = true;  // before "--"
  for (const Word& w : args) {
    const std::string_view v = w.value;
    if (v == "--") {
      options = false;
      continue;
    }
    if (w.end <= approved) continue;
    // A command-line variable counts wherever it stands, "--" or not.
    if (program->variables && IsAssignment(v)) return true;
    if (!options || v.size() < 2 || v[0] != '-') continue;
    if (program->syntax == Syntax::kGo
            ? GoOption(v, program->long_names)
            : GetoptOption(v, program->long_names, program->short_letters)) {
      return true;
    }
  }
  return false;
}

}  // namespace zedod::permission::bashperm
