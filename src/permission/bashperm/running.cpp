/*
 * Works out what a command line runs by peeling words off its front in a loop. RunningOf looks up
 * the name at the current position in a table of wrappers, then SkipWrapper and TakeOperands move
 * that position past the wrapper's options, assignments and operands. The walk ends at a program
 * that is not in the table, or at shell code. Code is returned at once and unparsed; otherwise the
 * remaining words are returned, less git's own options. The tables are constant and no state is
 * kept between calls.
 */
#include "permission/bashperm/running.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "permission/bashperm/reach_table.h"

namespace zedod::permission::bashperm {
namespace {

// How a wrapper reads its own words before the command it runs.
struct WrapperSpec {
  std::string_view name;
  // A letter missing here is read as a bare flag. With "n" for nice, `-n 5` covers two words,
  // `-n5` one, and `-5` is a single flag word.
  std::string_view short_values;                  // letters that take a value
  // Written without the leading dashes, which SkipWrapper strips before the lookup. An unlisted
  // option is taken to have no value, so the word after it is read as the next option or as the
  // command.
  std::span<const std::string_view> long_values;  // long options that take a value
  int operands = 0;            // words it takes after its options (a duration, a lock file)
  // Must also appear in `short_values`, because SkipWrapper passes over unlisted letters before it
  // compares with this one. Zero means the wrapper has no such letter.
  char code_short = 0;         // the letter whose value is shell code
  // Must also appear in `long_values`, for the same reason; an empty name means none.
  std::string_view code_long;  // the long option whose value is shell code
  char split_short = 0;        // the letter whose value is split into more words (env -S)
  std::string_view split_long;
  bool assignments = false;         // NAME=value words before the command
  // The option walk stops at the lock file, so a `-c` behind it needs this separate check in
  // TakeOperands.
  bool code_after_operand = false;  // `flock file -c code`
};

constexpr std::array<std::string_view, 3> kEnvLong = {"unset", "chdir", "split-string"};
constexpr std::array<std::string_view, 1> kNiceLong = {"adjustment"};
constexpr std::array<std::string_view, 5> kIoniceLong = {"class", "classdata", "pid", "pgid",
                                                         "uid"};
constexpr std::array<std::string_view, 4> kFlockLong = {"timeout", "wait", "conflict-exit-code",
                                                        "command"};
constexpr std::array<std::string_view, 3> kStdbufLong = {"input", "output", "error"};
constexpr std::array<std::string_view, 2> kTimeoutLong = {"kill-after", "signal"};
constexpr std::array<std::string_view, 2> kTimeLong = {"format", "output"};
constexpr std::array<std::string_view, 10> kSudoLong = {
    "user", "group", "close-from",      "chdir",      "prompt",
    "role", "type",  "command-timeout", "other-user", "host"};
constexpr std::array<std::string_view, 6> kXargsLong = {
    "arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"};
constexpr std::array<std::string_view, 5> kSuLong = {"command", "group", "supp-group", "shell",
                                                     "whitelist-environment"};
// Gives wrappers without valued long options an empty span, so that lookups need no special case.
constexpr std::array<std::string_view, 0> kNoLong = {};

// Rows fill the fields of WrapperSpec in order, and fields left off the end keep their defaults.
// Inserting a field in the middle of the struct therefore shifts the meaning of the longer rows.
// The spans point at the arrays above, which have static storage.
constexpr std::array<WrapperSpec, 17> kWrappers = {{
    {"command", "", kNoLong},
    {"builtin", "", kNoLong},
    {"exec", "a", kNoLong},
    {"env", "uCSP", kEnvLong, 0, 0, "", 'S', "split-string", true},
    {"nice", "n", kNiceLong},
    {"ionice", "cnpPu", kIoniceLong},
    {"setsid", "", kNoLong},
    {"flock", "wEc", kFlockLong, 1, 'c', "command", 0, "", false, true},
    {"stdbuf", "ioe", kStdbufLong},
    {"nohup", "", kNoLong},
    {"timeout", "ks", kTimeoutLong, 1},
    {"time", "fo", kTimeLong},
    {"sudo", "ugCDprtTU", kSudoLong, 0, 0, "", 0, "", true},
    {"doas", "uC", kNoLong},
    {"xargs", "adEILnPs", kXargsLong},
    {"taskset", "", kNoLong, 1},
    {"su", "cgGsw", kSuLong, 0, 'c', "command"},
}};

// Shells that run the code after `-c`.
constexpr std::array<std::string_view, 8> kShells = {"sh",  "bash", "dash", "zsh",
                                                     "ksh", "mksh", "ash",  "busybox"};

// git's own options before its subcommand (git(1)): those that take the next
// word as their value when not written with "=", and those that take none.
constexpr std::array<std::string_view, 9> kGitValued = {"-C",           "-c",
                                                        "--git-dir",    "--work-tree",
                                                        "--namespace",  "--super-prefix",
                                                        "--config-env", "--attr-source",
                                                        "--list-cmds"};
// `--exec-path` belongs here because, written bare, it takes no word after it; the form with `=`
// is handled in SkipGitOptions.
constexpr std::array<std::string_view, 20> kGitFlags = {"-p",
                                                        "--paginate",
                                                        "-P",
                                                        "--no-pager",
                                                        "--no-replace-objects",
                                                        "--bare",
                                                        "--literal-pathspecs",
                                                        "--glob-pathspecs",
                                                        "--noglob-pathspecs",
                                                        "--icase-pathspecs",
                                                        "--no-optional-locks",
                                                        "--no-lazy-fetch",
                                                        "--no-advice",
                                                        "--exec-path",
                                                        "--html-path",
                                                        "--man-path",
                                                        "--info-path",
                                                        "-v",
                                                        "--version",
                                                        "--help"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Serves the wrappers' long option lists, whose lengths differ from row to row; the fixed arrays
// bind to the template above.
bool Contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

// One pass over the bytes with at most one quote open at a time. Quoted and bare parts that touch
// join into one word, and a quote left open runs to the end of the text and still yields its word.
std::vector<std::string> SplitShellWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from `cur` being empty, so that `""` counts as an empty word while a run of blanks
  // yields nothing.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < s.size()) {
        // The byte after the backslash is kept as it stands, so `\"` does not close the quote.
        // Within single quotes a backslash is an ordinary byte.
        cur.push_back(s[++i]);
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // Drops the `$` and lets the next round open the quote: `$'push'` gives `push`.
    if (c == '$' && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"')) continue;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur.push_back(s[++i]);
    } else {
      cur.push_back(c);
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

namespace {

// The words of `words` that remain once a wrapper's own are taken off, or
// the code it is handed. `pos` points at the wrapper's name.
struct Step {
  // An index into the words given to SkipWrapper, so it has no meaning once `prefix` has been put
  // in front of them.
  size_t next = 0;                  // where the command starts
  std::vector<std::string> prefix;  // words to put in front of it (env -S)
  std::optional<std::string> code;
};

// Expects `pos` at a word whose name matched `w`. The walk goes on after code has been found: a
// later code option replaces the earlier one, while split words add up in order.
Step SkipWrapper(const WrapperSpec& w, std::span<const std::string> words, size_t pos) {
  Step step;
  size_t i = pos + 1;
  // Returns the text attached to an option, or else the next word, or an empty string when there
  // is none. `took_next` tells the caller to advance by two words: `-k5` gives `5` and one step,
  // `-s KILL` gives `KILL` and two.
  auto value_of = [&](std::string_view attached, bool& took_next) -> std::string {
    took_next = attached.empty();
    if (!took_next) return std::string(attached);
    return i + 1 < words.size() ? words[i + 1] : std::string();
  };
  while (i < words.size()) {
    const std::string_view word = words[i];
    // The marker is consumed, so the word after it starts the command even if it begins with a
    // dash.
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "-" && w.name == "env") {  // `env -` clears the environment
      ++i;
      continue;
    }
    if (word.size() < 2 || word[0] != '-') break;
    bool took_next = false;
    if (word.starts_with("--")) {
      const size_t eq = word.find('=');
      // For `--adjustment=3` the `=` is at index 12, so the name is the 10 bytes from index 2,
      // `adjustment`.
      const std::string_view name =
          word.substr(2, eq == std::string_view::npos ? word.npos : eq - 2);
      const bool valued = Contains(w.long_values, name);
      if (valued) {
        // Text after `=` is the value even when it is empty, so `--unset=` leaves the next word
        // alone.
        const std::string value = eq != std::string_view::npos ? std::string(word.substr(eq + 1))
                                                               : value_of({}, took_next);
        if (name == w.code_long && !w.code_long.empty()) step.code = value;
        if (name == w.split_long && !w.split_long.empty()) {
          for (std::string& s : SplitShellWords(value)) step.prefix.push_back(std::move(s));
        }
      }
      i += took_next ? 2 : 1;
      continue;
    }
    // Letters are read as a cluster until one takes a value, which uses up the rest of the word or
    // the next word. In `sudo -Eu root`, `E` is a flag and `u` takes `root`, so two words are
    // passed.
    for (size_t k = 1; k < word.size(); ++k) {
      const char letter = word[k];
      if (w.short_values.find(letter) == std::string_view::npos) continue;
      const std::string value = value_of(word.substr(k + 1), took_next);
      if (letter == w.code_short) step.code = value;
      if (letter == w.split_short) {
        for (std::string& s : SplitShellWords(value)) step.prefix.push_back(std::move(s));
      }
      break;
    }
    i += took_next ? 2 : 1;
  }
  step.next = i;
  return step;
}

// Where the command starts after a wrapper's assignments and operands, from
// `i` on; or its code.
size_t TakeOperands(const WrapperSpec& w, std::span<const std::string> words, size_t i,
                    std::optional<std::string>& code) {
  while (w.assignments && i < words.size() && IsAssignmentWord(words[i])) ++i;
  // Operands are counted off unread. The limit matters when there are too few: a bare `timeout`
  // has `i` = 1 and one operand, so min(1, 2) leaves 1, the end of the words.
  i = std::min(words.size(), i + static_cast<size_t>(w.operands));
  // In `flock -n /tmp/l -c 'git push'` the options end at index 2 and the operand moves `i` to 3,
  // where `-c` is found and word 4 is the code. With no word 4 the code is an empty string, which
  // still counts as code.
  if (w.code_after_operand && i < words.size() && (words[i] == "-c" || words[i] == "--command")) {
    code = i + 1 < words.size() ? words[i + 1] : std::string();
    i = words.size();
  }
  return i;
}

// A shell's options before its code; the code when `-c` is among them.
std::optional<std::string> ShellCode(std::span<const std::string> words, size_t pos) {
  // `-c` is only noted here, because the code is the first word after all the options, not the
  // word next to `-c`: `bash -c -e 'x'` yields `x`.
  bool has_c = false;
  size_t i = pos + 1;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--" || word == "-") {
      ++i;
      break;
    }
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
    if (word.starts_with("--")) {
      // These two take a file name as the next word. Without the extra step that name would end
      // the loop and be taken for the code.
      if (word == "--rcfile" || word == "--init-file") ++i;
      continue;
    }
    for (char letter : word.substr(1)) {
      if (letter == 'c') has_c = true;
      // The option's name is the next word, as in `-o errexit`. It is stepped over so that a later
      // `-lc` is still reached.
      if (letter == 'o' || letter == 'O') {
        ++i;
        break;
      }
    }
  }
  // A `-c` with nothing after it also gives no code, so RunningOf leaves `zsh -c` as plain words.
  if (!has_c || i >= words.size()) return std::nullopt;
  return words[i];
}

// Where git's subcommand starts after its own options, or `pos + 1` when
// there are none.
size_t SkipGitOptions(std::span<const std::string> words, size_t pos) {
  // In `git -C x --work-tree=w push` the index goes 1, 3, 4 and stops at `push`.
  size_t i = pos + 1;
  while (i < words.size()) {
    const std::string_view word = words[i];
    if (Contains(kGitValued, word)) {
      i += 2;
      continue;
    }
    const size_t eq = word.find('=');
    if (eq != std::string_view::npos && word.starts_with("--") &&
        (Contains(kGitValued, word.substr(0, eq)) || word.substr(0, eq) == "--exec-path")) {
      ++i;
      continue;
    }
    if (Contains(kGitFlags, word)) {
      ++i;
      continue;
    }
    // An unknown option ends the walk like a subcommand does, and stays in the result: `git
    // --no-such-option push` is returned whole.
    break;
  }
  // A valued option at the very end steps too far: for `git -C` the index is 3 with two words, and
  // is cut back to 2.
  return std::min(i, words.size());
}

}  // namespace

bool RunsCodeItself(std::string_view program) {
  const std::string_view name = BaseName(program);
  // busybox is in the list of shells but is left out here, since the word after it names what
  // runs; RunningOf steps over it and looks at that word.
  return name == "eval" || (name != "busybox" && Contains(kShells, name));
}

RunningCommand RunningOf(std::span<const std::string> input) {
  // Each layer moves past at least the wrapper's name; env -S puts words back
  // in front, but fewer bytes than the word they came from. So the walk ends.
  std::vector<std::string> words(input.begin(), input.end());
  size_t pos = 0;
  RunningCommand out;
  while (pos < words.size()) {
    const std::string name(BaseName(words[pos]));
    if (name == "eval") {
      std::string code;
      // The arguments are joined with single spaces into one line of code. A bare `eval` gives
      // empty code, which differs from having none.
      for (size_t i = pos + 1; i < words.size(); ++i) {
        if (i > pos + 1) code.push_back(' ');
        code += words[i];
      }
      out.code = std::move(code);
      return out;
    }
    if (name == "busybox") {
      ++pos;
      continue;
    }
    if (RunsCodeItself(name)) {
      // Without code the shell itself is the program, so `bash script.sh` ends the walk with its
      // words kept.
      out.code = ShellCode(words, pos);
      if (out.code) return out;
      break;
    }
    auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                [&](const WrapperSpec& w) { return w.name == name; });
    if (wrapper == kWrappers.end()) break;
    Step step = SkipWrapper(*wrapper, words, pos);
    // The split words go in front of what follows the options, and the walk restarts at index 0 of
    // the new list. `env -S 'git -P push' origin` becomes `git -P push origin`. TakeOperands then
    // sees the new list, so assignments inside the split string are passed too.
    if (!step.prefix.empty()) {
      step.prefix.insert(
          step.prefix.end(),
          std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(step.next)),
          std::make_move_iterator(words.end()));
      words = std::move(step.prefix);
      step.next = 0;
    }
    pos = step.next;
    if (!step.code) pos = TakeOperands(*wrapper, words, pos, step.code);
    if (step.code) {
      out.code = std::move(step.code);
      return out;
    }
  }
  words.erase(words.begin(),
              words.begin() + static_cast<std::ptrdiff_t>(std::min(pos, words.size())));
  // Must come before the test for git, so that `/usr/bin/git` has its own options removed as well.
  if (!words.empty()) words[0] = std::string(BaseName(words[0]));
  if (!words.empty() && words[0] == "git") {
    const size_t sub = SkipGitOptions(words, 0);
    // Keeps `git` at index 0 and removes the words up to its subcommand.
    words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(sub));
  }
  out.words = std::move(words);
  return out;
}

}  // namespace zedod::permission::bashperm
