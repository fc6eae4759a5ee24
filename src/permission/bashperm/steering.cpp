#include "permission/bashperm/steering.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "permission/bashperm/reach.h"
#include "permission/bashperm/reach_table.h"
#include "permission/bashperm/strip.h"

namespace zedod::permission::bashperm {
namespace {

// A NUL byte ends a word too: bash never sees past it.
bool SplitsWords(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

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

}  // namespace

bool SteersBeyond(std::string_view command, size_t approved) {
  const std::vector<Word> words = SplitWords(command);
  size_t first = 0;
  while (first < words.size() && IsAssignmentWord(words[first].value)) ++first;
  std::vector<std::string> values;
  for (size_t i = first; i < words.size(); ++i) values.push_back(words[i].value);
  const size_t wrappers = SafeWrapperWordCount(values);
  const std::span<const std::string> argv = std::span<const std::string>(values).subspan(wrappers);
  const Reach reach = CommandReach(argv);
  return std::any_of(reach.runs.begin(), reach.runs.end(),
                     [&](size_t i) { return words[first + wrappers + i].end > approved; });
}

}  // namespace zedod::permission::bashperm
