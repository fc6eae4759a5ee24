// One command line prepared for Bash rule matching: its candidate forms and
// their subcommands, and for deny and ask rules every command start. Built
// once per request and compared with each Bash rule (match.cpp). Internal to
// the package; a value used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission {

class BashSubject {
 public:
  // `generous` for deny and ask rules, which see more forms of the line.
  BashSubject(std::string_view command, bool generous);

  // Whether a Bash rule's content matches the line.
  bool Matches(std::string_view pattern) const;

 private:
  struct Candidate {
    std::string text;                      // trimmed
    std::string first;                     // FirstCommand of the text
    std::vector<std::string> subcommands;  // FirstCommand of each, when the split gave several
  };

  bool generous_;
  std::vector<Candidate> candidates_;
  // Generous only: the first command of every command start and of each
  // one's unquoted words, with wrappers and assignments stripped every way.
  std::vector<std::string> starts_;
};

}  // namespace zedod::permission
