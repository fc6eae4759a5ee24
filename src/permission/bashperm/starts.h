// Every command start of a shell line, found in the parser's tree even where
// the analyser refuses the line (pipelines, subshells, substitutions, control
// structures): the rule matcher compares deny and ask rules with each of them,
// so that `true | rm -rf x` or `(rm -rf x)` meets a rule about `rm`.
// Pure functions over the process's parser; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission::bashperm {

struct CommandStart {
  // The command's own source text, from its first byte (leading assignments
  // included) to its end.
  std::string text;
  // Its words as bash passes them (quotes and escapes removed; a word whose
  // value depends on an expansion kept as written), joined by single spaces;
  // assignments and redirections left out.
  std::string unquoted;
  // The same words one by one; a word that depends on an expansion is read
  // loosely (quotes dropped, `$'x'` as `x`).
  std::vector<std::string> words;
  friend bool operator==(const CommandStart&, const CommandStart&) = default;
};

// The commands of `line` in source order. When the line cannot be parsed at
// all (too long, over budget, no parser), the text after each operator
// character (";", "|", "&", "(", ")", "{", "}", "`", "!", a line break, "$("),
// trimmed, stands for a start, with `unquoted` equal to `text` and its words
// split loosely (running.h).
std::vector<CommandStart> CommandStarts(std::string_view line);

}  // namespace zedod::permission::bashperm
