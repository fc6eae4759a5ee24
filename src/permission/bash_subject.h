// One command line prepared for Bash rule matching: its candidate forms and
// their subcommands, and for deny and ask rules every command start and what
// each will run; for allow rules, a shell's literal code in place of the
// line. Built
// once per request and compared with each Bash rule (match.cpp). Every form
// is a view into text the subject owns, so a long line with many layers of
// wrappers costs no copy per layer. Internal to the package; a value used by
// one thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission {

class BashSubject {
 public:
  // `generous` for deny and ask rules, which see more forms of the line.
  // `depth` counts the shells whose code `command` is.
  BashSubject(std::string_view command, bool generous, int depth = 0);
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
  // Generous only: what each command will run, wrappers and git's own
  // options taken off, shell code followed (bashperm/running.h).
  std::vector<std::string> running_texts_;
  // Strict only: forms of the line that are no part of it (git's quiet
  // options taken off); a deque, so that views into them stay valid.
  std::deque<std::string> owned_texts_;
  // Strict only: the subject of the code the line hands a shell, which
  // stands for the line; or the line hands code to a shell in a way no
  // allow rule approves.
  std::unique_ptr<BashSubject> inner_;
  bool code_refused_ = false;
  bool unjudged_ = false;  // generous only: code nested too deep to follow
  std::vector<Candidate> candidates_;
  // Generous only: the first command of every command start and of each
  // one's unquoted words, with wrappers and assignments stripped every way.
  std::vector<std::string_view> starts_;
};

}  // namespace zedod::permission
