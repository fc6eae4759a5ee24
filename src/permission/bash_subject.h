// One command line prepared for Bash rule matching: its candidate forms and
// their subcommands, and for deny and ask rules every command start. Built
// once per request and compared with each Bash rule (match.cpp). Every form
// is a view into text the subject owns, so a long line with many layers of
// wrappers costs no copy per layer. Internal to the package; a value used by
// one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission {

class BashSubject {
 public:
  // `generous` for deny and ask rules, which see more forms of the line.
  BashSubject(std::string_view command, bool generous);
  BashSubject(const BashSubject&) = delete;
  BashSubject& operator=(const BashSubject&) = delete;

  // Whether a Bash rule's content matches the line.
  bool Matches(std::string_view pattern) const;

 private:
  struct Candidate {
    std::string_view text;                 // trimmed
    std::string_view first;                // its first command
    std::vector<std::string> subcommands;  // first command of each, when the split gave several
  };

  bool generous_;
  std::string command_;                   // the trimmed line
  std::vector<std::string> start_texts_;  // generous only: command starts and their unquoted words
  std::vector<Candidate> candidates_;
  // Generous only: the first command of every command start and of each
  // one's unquoted words, with wrappers and assignments stripped every way.
  std::vector<std::string_view> starts_;
};

}  // namespace zedod::permission
