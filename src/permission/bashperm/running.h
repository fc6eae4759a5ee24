// What a command will actually run, for deny and ask rules: the program and
// its arguments once the words in front of them that only change how it runs
// are taken off. That is a path to the program (`/usr/bin/git` runs git),
// wrappers with their options and operands (`command`, `builtin`, `exec -a x`,
// `env -i -u X A=1`, `nice -n 5`, `ionice -c 3`, `setsid -f`, `flock -w 5 f`,
// `stdbuf -o0`, `nohup`, `timeout -s KILL 5`, `time -p`, `sudo -u x`, `xargs
// -0`, `taskset -c 1`), and git's own options before its subcommand
// (`--no-pager`, `-C dir`, `-c k=v`, `--git-dir=x`, ...). A shell or wrapper
// handed literal code (`sh -c '...'`, `bash -lc`, `eval '...'`, `env -S
// '...'`, `flock f -c '...'`, `su -c`) runs that code, which the caller
// judges as a line of its own.
//
// Used by rule matching (bash_subject.cpp). Pure functions over read-only
// tables; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission::bashperm {

struct RunningCommand {
  // The program's name (without its folder) and its arguments; empty when
  // the words run nothing of their own (only code, or only a wrapper).
  std::vector<std::string> words;
  // Literal shell code the command runs, when it is handed any.
  std::optional<std::string> code;
};

// What the command with these words (quote removal done, assignments in front
// of the command already left out) will run.
RunningCommand RunningOf(std::span<const std::string> words);

// Whether a program of this name runs code it is handed itself: a shell
// (`sh`, `bash`, ... or a path to one) or `eval`.
bool RunsCodeItself(std::string_view program);

// The words of `text` split at blanks, with single and double quotes grouping
// (a `$` before a quote dropped) and a backslash escaping the next byte: how
// env -S splits its string, and a loose reading of a line no parser took.
std::vector<std::string> SplitShellWords(std::string_view text);

}  // namespace zedod::permission::bashperm
