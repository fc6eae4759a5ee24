// What a command will run once wrappers, a program's folder and git's own
// options are taken off, and the code handed to a shell.
#include "permission/bashperm/running.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zedod::permission::bashperm {
namespace {

// "run: <words>" or "code: <code>", words one space apart.
std::string Describe(const std::vector<std::string>& words) {
  // Code is shown in preference to words. An empty word appears as two spaces in a row, and a
  // result with neither code nor words is just "run:".
  RunningCommand r = RunningOf(words);
  if (r.code) return "code: " + *r.code;
  std::string out = "run:";
  for (const std::string& w : r.words) out += " " + w;
  return out;
}

// Each row gives the words of a command and the expected text from Describe, so one table covers
// options, operands, nested wrappers, code and odd bytes.
TEST(RunningOf, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The length is passed explicitly because the constructor without it would stop at the zero byte
  // and leave only `gi`.
  const std::string nul("gi\0t", 4);
  // Alternates `command` and `nohup` 20000 times before `git push`, to show that a long chain is
  // peeled to its end. RunningOf walks it in a loop, so the depth costs no stack.
  std::vector<std::string> many_wrappers;
  for (int i = 0; i < 20000; ++i) many_wrappers.push_back(i % 2 ? "nohup" : "command");
  many_wrappers.insert(many_wrappers.end(), {"git", "push"});
  // Needs three splits. The first leaves `env`, `-S` and `env -S "git push"`, the second leaves
  // `env`, `-S` and `git push`, and the third leaves the two words `git` and `push`.
  std::vector<std::string> split_loop = {"env", "-S", "env -S 'env -S \"git push\"'"};
  // Rows that end early matter as much as the full ones: `eval` alone expects empty code, while
  // `zsh -c` expects its words back because no code follows. `bash script.sh -c x` checks that a
  // `-c` behind the script belongs to the script.
  const Case cases[] = {
      {{"git", "push"}, "run: git push"},
      {{"/usr/bin/git", "push"}, "run: git push"},
      {{"git", "--no-pager", "-P", "-p", "--bare", "push"}, "run: git push"},
      {{"git", "-C", "x", "-c", "a=b", "--git-dir", "d", "--work-tree=w", "push"}, "run: git push"},
      {{"git", "--namespace", "n", "--super-prefix=s/", "--config-env", "a=B", "status"},
       "run: git status"},
      {{"git", "--exec-path=/x", "--exec-path", "log"}, "run: git log"},
      {{"git", "--list-cmds=main", "--attr-source", "HEAD", "push"}, "run: git push"},
      {{"git", "--no-such-option", "push"}, "run: git --no-such-option push"},
      {{"git", "-C"}, "run: git"},
      {{"command", "-p", "builtin", "exec", "-cl", "-a", "x", "git", "push"}, "run: git push"},
      {{"env", "-i", "-0", "-u", "A", "--unset=B", "-C/", "X=1", "Y=", "git", "push"},
       "run: git push"},
      {{"env", "-", "--", "A=1", "git"}, "run: git"},
      {{"env", "-S", "git -P push", "origin"}, "run: git push origin"},
      {{"env", "--split-string=A=1 git  push"}, "run: git push"},
      {split_loop, "run: git push"},
      {{"nice", "-n", "5", "nice", "-5", "nice", "--adjustment=3", "git"}, "run: git"},
      {{"ionice", "-c", "3", "-n7", "-t", "setsid", "-f", "-w", "git"}, "run: git"},
      {{"flock", "-w", "5", "-x", "/tmp/l", "git", "push"}, "run: git push"},
      {{"flock", "-n", "/tmp/l", "-c", "git push"}, "code: git push"},
      {{"flock", "--command=git push", "/tmp/l"}, "code: git push"},
      {{"stdbuf", "-o0", "-e", "L", "--input=0", "nohup", "git"}, "run: git"},
      {{"timeout", "-s", "KILL", "-k5", "--foreground", "10", "git"}, "run: git"},
      {{"time", "-p", "-o", "f", "git"}, "run: git"},
      {{"sudo", "-u", "root", "-E", "HOME=/", "git", "push"}, "run: git push"},
      {{"doas", "-u", "x", "git"}, "run: git"},
      {{"xargs", "-0", "-n", "1", "-I{}", "git", "push"}, "run: git push"},
      {{"taskset", "-c", "0-3", "git"}, "run: git"},
      {{"busybox", "sh", "-c", "git push"}, "code: git push"},
      {{"sh", "-c", "git push", "name", "arg"}, "code: git push"},
      {{"/bin/bash", "--norc", "-o", "errexit", "-lc", "git push"}, "code: git push"},
      {{"bash", "-O", "extglob", "+o", "posix", "-c", "git push"}, "code: git push"},
      {{"zsh", "-c"}, "run: zsh -c"},
      {{"bash", "script.sh", "-c", "x"}, "run: bash script.sh -c x"},
      {{"eval", "git", "push"}, "code: git push"},
      {{"eval"}, "code: "},
      {{"su", "-l", "-c", "git push", "user"}, "code: git push"},
      {{"timeout", "5", "sh", "-c", "git push"}, "code: git push"},
      {many_wrappers, "run: git push"},
      {{"echo", "git", "push"}, "run: echo git push"},
      {{nul, "push"}, "run: " + nul + " push"},
      {{"\xff\xfe", "-c", "x"}, "run: \xff\xfe -c x"},
      {{"", "git"}, "run:  git"},
      {{}, "run:"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Words are cut to 40 bytes here and the whole message to 200 below, so a failure in the row
    // with 20000 wrappers stays readable.
    for (const std::string& w : c.words) shown += "[" + w.substr(0, 40) + "]";
    EXPECT_EQ(Describe(c.words), c.want) << shown.substr(0, 200);
  }
}

// Covers blanks, both kinds of quote, escapes and the `$` before a quote, apart from any wrapper.
TEST(SplitShellWords, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"git  push\torigin", {"git", "push", "origin"}},
      {"'a b' \"c \\\" d\" e\\ f", {"a b", "c \" d", "e f"}},
      {"g\\it $'push' \"\"", {"git", "push", ""}},
      {"'unclosed rest", {"unclosed rest"}},
      {"", {}},
      {std::string(100000, 'a'), {std::string(100000, 'a')}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitShellWords(c.text), c.want) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace zedod::permission::bashperm
