/*
 * Checks CommandReach against tables of command lines, each paired with the exact writes and reads
 * expected and with whether the command starts a program. Check turns a line into words through
 * the shell analyser, or by a plain split when the analyser does not find it simple, and then
 * compares all three results. The rows are grouped by git's own options, its subcommands' writes,
 * reads and runs, and the other programs. Malformed and oversized vectors skip the analyser and go
 * to CommandReach directly, since a command line could not express some of them.
 */
#include "permission/bashperm/reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {
namespace {

// A row: a command line as the model writes it (analysed as bash would
// split and unquote it; a line the analyser refuses on its own, such as
// git's -c, split at blanks), what it writes and reads through its options
// and arguments, and whether a word makes it start a program.
struct Row {
  // Kept as one string so that quoting and splitting are exercised along with the option tables.
  std::string line;
  // Compared in order as well as content: values of options come before positionals, as in `git
  // init --separate-git-dir=/x/gd sub`, which expects `/x/gd` and then `sub`.
  std::vector<std::string> writes;
  std::vector<std::string> reads;
  // Says only that some word starts a program, not which one, so a wrong index within the vector
  // would not fail a row.
  bool runs;
};

// Must return void, because ASSERT_EQ leaves the function with a plain return. A failed assertion
// therefore ends the remaining rows of that table, while a failed EXPECT lets them go on.
void Check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Names the failing row in the output, which would otherwise show just the shared line in this
    // loop.
    SCOPED_TRACE(row.line.substr(0, 120));
    const Analysis a = Analyze(row.line);
    std::vector<std::string> argv;
    if (a.status == AnalysisStatus::kSimple) {
      // Guards commands[0] below, and makes sure a row holds a single command, not a list or a
      // pipeline.
      ASSERT_EQ(a.commands.size(), 1u);
      argv = a.commands[0].argv;
    } else {
      for (std::string_view w : base::Fields(row.line)) argv.emplace_back(w);
    }
    const Reach reach = CommandReach(argv);
    EXPECT_EQ(reach.writes, row.writes);
    EXPECT_EQ(reach.reads, row.reads);
    EXPECT_EQ(!reach.runs.empty(), row.runs);
    // Users of the result index the vector with these numbers, so one past the end would be an
    // out-of-bounds access.
    for (size_t i : reach.runs) EXPECT_LT(i, argv.size());
  }
}

// Covers what stands before the subcommand. The flags in front of `-c` show that they do not
// consume the following word. In `--namespace -c` the `-c` is a value, so nothing runs, and in
// `git log -- -c x` it comes after the subcommand, where git's own table no longer applies.
TEST(CommandReach, GitOwnOptions) {
  Check({
      {"git -c core.hooksPath=/x/hooks commit -m x", {}, {}, true},
      {"git --no-pager -c core.pager=/x/p log", {}, {}, true},
      {"git -P --literal-pathspecs -c x.y=z status", {}, {}, true},
      {"git --config-env=core.pager=EVIL log", {}, {}, true},
      {"git --config-env core.pager=EVIL log", {}, {}, true},
      {"git --exec-path=/x/bin log", {}, {}, true},
      {"git -C /other status", {}, {}, true},
      {"git --git-dir /other/.git log", {}, {}, true},
      {"git --work-tree=/other status", {}, {}, true},
      {"git --namespace -c log", {}, {}, false},  // the namespace's name
      {"git --no-pager log --oneline", {}, {}, false},
      {"git log -- -c x", {}, {}, false},
  });
}

// Many rows use subcommands without a table, such as reflog and stash, to show that `--output` is
// caught everywhere after the subcommand but not before it. `--o` is enough for log because no
// other option there begins so. In `-ko/dir` the unknown `k` is passed over and `o` takes the
// rest. The clone rows expect the target folder alone, never the URL, while worktree add also
// reports the commit name `main`.
TEST(CommandReach, GitWrites) {
  Check({
      {"git log -1 --format=%B --output=/home/u/.bashrc", {"/home/u/.bashrc"}, {}, false},
      {"git log --output /o", {"/o"}, {}, false},
      {"git log --outp=/o", {"/o"}, {}, false},
      {"git log --o /o", {"/o"}, {}, false},
      {"git shortlog --output=/o", {"/o"}, {}, false},
      {"git reflog --output=/o", {"/o"}, {}, false},
      {"git whatchanged --output=/o", {"/o"}, {}, false},
      {"git diff-tree -p HEAD --output=/o", {"/o"}, {}, false},
      {"git diff-files --output=/o", {"/o"}, {}, false},
      {"git diff-index HEAD --output=/o", {"/o"}, {}, false},
      {"git range-diff a...b --output=/o", {"/o"}, {}, false},
      {"git stash show -p --output /o", {"/o"}, {}, false},
      {"git '--output'=/o diff", {}, {}, false},  // not an option of git's own
      {"git diff --output=out.txt", {"out.txt"}, {}, false},
      {"git archive -o /o.tar HEAD", {"/o.tar"}, {}, false},
      {"git archive -o/o.tar HEAD", {"/o.tar"}, {}, false},
      {"git archive --outp=/o.tar HEAD", {"/o.tar"}, {}, false},
      {"git format-patch -o /dir HEAD~1", {"/dir"}, {}, false},
      {"git format-patch -ko/dir HEAD~1", {"/dir"}, {}, false},
      {"git format-patch --output-dir /dir -1", {"/dir"}, {}, false},
      {"git apply --unsafe-paths --directory=/x p.diff", {"/x"}, {"p.diff"}, false},
      {"git apply --dir /x p.diff", {"/x"}, {"p.diff"}, false},
      {"git worktree add /x/wt", {"/x/wt"}, {}, false},
      {"git worktree add -b topic ../wt main", {"../wt", "main"}, {}, false},
      {"git worktree list", {}, {}, false},
      {"git init /x/repo", {"/x/repo"}, {}, false},
      {"git init --separate-git-dir=/x/gd sub", {"/x/gd", "sub"}, {}, false},
      {"git clone https://h/r.git /x/r", {"/x/r"}, {}, false},
      {"git clone -b main --depth 1 https://h/r.git ../r", {"../r"}, {}, false},
      {"git bundle create /x/b.bundle --all", {"/x/b.bundle"}, {}, false},
      {"git config --file=/x/cfg a.b c", {"/x/cfg"}, {}, false},
      {"git config -f /x/cfg --list", {"/x/cfg"}, {}, false},
      {"git checkout-index -a --prefix=/x/", {"/x/"}, {}, false},
      {"git fast-export --export-marks=/x/m --all", {"/x/m"}, {}, false},
      {"git bugreport -o /x", {"/x"}, {}, false},
      {"git merge-file -p a b c", {"a", "b", "c"}, {}, false},
  });
}

// `--fi` fits both `file` and `fixup` in the commit table; a read ranks above a plain value, so
// `/s` must be reported. `-aF /s` finds the option at the end of a group, its value being the next
// word. `git add` has no table of its own and gets `--pathspec-from-file` from the common one.
TEST(CommandReach, GitReads) {
  Check({
      {"git commit --allow-empty -F /h/.zedod/.credentials.json",
       {},
       {"/h/.zedod/.credentials.json"},
       false},
      {"git commit -F/s", {}, {"/s"}, false},
      {"git commit -aF /s", {}, {"/s"}, false},
      {"git commit --fi=/s", {}, {"/s"}, false},
      {"git commit -m -F", {}, {}, false},  // the message
      {"git commit --template /s", {}, {"/s"}, false},
      {"git tag -a v1 -F /s", {}, {"/s"}, false},
      {"git notes add -F /s", {}, {"/s"}, false},
      {"git merge -F /s topic", {}, {"/s"}, false},
      {"git add --pathspec-from-file=/s", {}, {"/s"}, false},
      {"git commit -m x", {}, {}, false},
  });
}

// The rows expecting false matter as much as the others: `-C` and `-c` are git's own options
// before the subcommand, but after log, diff or commit they run nothing. In `clone -qu 'touch /x'
// /r` the command is the value of `u`, which leaves `/r` as the first positional and so no write.
// The `--exec` rows for push and archive rest on the common table, as those two have no such
// entry.
TEST(CommandReach, GitRuns) {
  Check({
      {"git clone -u 'touch /x' /r d", {"d"}, {}, true},
      {"git clone -qu 'touch /x' /r", {}, {}, true},
      {"git clone --upload-pack='touch /x' /r", {}, {}, true},
      {"git clone --upl 'touch /x' /r", {}, {}, true},
      {"git clone --template=/x/tpl /r", {}, {}, true},
      {"git clone --temp /x/tpl /r", {}, {}, true},
      {"git clone -c core.hooksPath=/x /r", {}, {}, true},
      {"git clone --config=core.hooksPath=/x /r", {}, {}, true},
      {"git init --template /x", {}, {}, true},
      {"git grep -O'touch /x' foo", {}, {}, true},
      {"git grep -iO/x/p foo", {}, {}, true},
      {"git grep --open-files-in-pager=/x/p foo", {}, {}, true},
      {"git grep --open=/x/p foo", {}, {}, true},
      {"git grep -e -O foo", {}, {}, false},  // the pattern
      {"git difftool -x /x/p HEAD", {}, {}, true},
      {"git difftool --extcmd=/x/p", {}, {}, true},
      {"git difftool -yx/x/p", {}, {}, true},
      {"git fetch --upload-pack=/x/p origin", {}, {}, true},
      {"git ls-remote --upload-pack /x/p origin", {}, {}, true},
      {"git push --receive-pack=/x/p origin", {}, {}, true},
      {"git push --exec=/x/p origin", {}, {}, true},
      {"git archive --exec=/x/p --remote=o HEAD", {}, {}, true},
      {"git rebase -x 'make test' main", {}, {}, true},
      {"git rebase --exec=/x/p main", {}, {}, true},
      {"git bisect run /x/p", {}, {}, true},
      {"git submodule --quiet foreach 'touch /x'", {}, {}, true},
      {"git filter-branch --tree-filter 'touch /x' HEAD", {}, {}, true},
      {"git send-email --sendmail-cmd=/x/p a.patch", {}, {}, true},
      {"git log -C", {}, {}, false},
      {"git diff -c", {}, {}, false},
      {"git commit -c HEAD", {}, {}, false},
      {"git status --short", {}, {}, false},
      {"git rebase main -- -x", {}, {}, false},
  });
}

// Some expectations depend on the mode of the command. With tar the archive is read on extraction
// and written on creation, `-P` adds `/` as written, and members after `-C /h` are joined to it,
// giving `/h/.ssh`. An archive named `h:/a.tar` counts as a run unless `--force-local` is given.
// `find -delete` writes its starting points, and mv writes its source as well as its target. `npm
// --pr` is too short to stand for `--prefix`, which needs three letters.
TEST(CommandReach, OtherPrograms) {
  Check({
      // find
      {"find . -name x -exec touch /x \\;", {}, {}, true},
      {"find . -execdir /x/p {} +", {}, {}, true},
      {"find . -ok rm {} \\;", {}, {}, true},
      {"find . -okdir rm {} \\;", {}, {}, true},
      {"find . -fprint /h/.bashrc", {"/h/.bashrc"}, {}, false},
      {"find . -fprintf /o %p -fls /p", {"/o", "/p"}, {}, false},
      {"find -L /tmp /var -delete", {"/tmp", "/var"}, {}, false},
      {"find . -newer /s -name x", {}, {"/s"}, false},
      {"find . -files0-from /s", {}, {"/s"}, false},
      {"find . -name '*.c' -print", {}, {}, false},
      // sort
      {"sort -o /h/.bashrc in", {"/h/.bashrc"}, {"in"}, false},
      {"sort -ro/o in", {"/o"}, {"in"}, false},
      {"sort --output=/o", {"/o"}, {}, false},
      {"sort --out /o", {"/o"}, {}, false},
      {"sort --o=/o", {"/o"}, {}, false},
      {"sort --files0-from=/s", {}, {"/s"}, false},
      {"sort --compress-program=/x/p in", {}, {"in"}, true},
      {"sort --compress=/x/p", {}, {}, true},
      {"sort -T /x in", {"/x"}, {"in"}, false},
      {"sort -k 2 -t , in", {}, {"in"}, false},
      {"sort -- -o", {}, {"-o"}, false},
      // tar
      {"tar -x -f a.tar -C /x", {"/x"}, {"a.tar"}, false},
      {"tar -xvf a.tar -C/x", {"/x"}, {"a.tar"}, false},
      {"tar xvfC a.tar /x", {"/x"}, {"a.tar"}, false},
      {"tar --extract --file=a.tar --directory=/x", {"/x"}, {"a.tar"}, false},
      {"tar --extract --file a.tar --dir /x", {"/x"}, {"a.tar"}, false},
      {"tar -xPf a.tar", {"/"}, {"a.tar"}, false},
      {"tar -czf /x/o.tgz src", {"/x/o.tgz"}, {"src"}, false},
      {"tar -czf o.tgz -C /h .ssh", {"o.tgz"}, {"/h", "/h/.ssh"}, false},
      {"tar -xf a.tar --to-command='touch /x'", {}, {"a.tar"}, true},
      {"tar -x --use-compress-program=/x/p -f a.tar", {}, {"a.tar"}, true},
      {"tar -xIp -f a.tar", {}, {"a.tar"}, true},
      {"tar -cf h:/a.tar src", {"h:/a.tar"}, {"src"}, true},
      {"tar --force-local -cf h:/a.tar src", {"h:/a.tar"}, {"src"}, false},
      {"tar --checkpoint=10 -tf a.tar", {}, {"a.tar"}, false},
      {"tar --checkpoint-action=exec=/x/p -cf a.tar s", {"a.tar"}, {"s"}, true},
      {"tar -tf a.tar", {}, {"a.tar"}, false},
      // encoders, copiers and the rest
      {"base64 /s", {}, {"/s"}, false},
      {"basenc --base64 -w0 /s", {}, {"/s"}, false},
      {"base32 -- -s", {}, {"-s"}, false},
      {"xxd /s /o", {"/o"}, {}, false},
      {"tee -a /o /p", {"/o", "/p"}, {}, false},
      {"cp -r a b /x", {"/x"}, {}, false},
      {"cp -t /x a b", {"/x"}, {}, false},
      {"mv a /x", {"a", "/x"}, {}, false},
      {"ln -sf /s /x/l", {"/x/l"}, {}, false},
      {"touch -r /s /x", {"/x"}, {"/s"}, false},
      {"rm -rf /x", {"/x"}, {}, false},
      {"sed -i.bak s/a/b/ /x", {"/x"}, {}, false},
      {"sed -ni -e p /x", {"/x"}, {}, false},
      {"sed -n p /x", {}, {}, false},
      {"dd if=/s of=/x bs=1", {"/x"}, {"/s"}, false},
      {"curl -o /x https://h", {"/x"}, {}, false},
      {"curl -sSLo/x https://h", {"/x"}, {}, false},
      {"curl -K /x/cfg https://h", {}, {}, true},
      {"wget -qO /x https://h", {"/x"}, {}, false},
      {"wget -e 'robots=off' https://h", {}, {}, true},
      {"split -l 10 in /x/part", {"/x/part"}, {}, false},
      {"split --filter='sh /x' in", {}, {}, true},
      // package managers and build tools
      {"npm test --prefix /other", {}, {}, true},
      {"npm test --Script_Shell=/x", {}, {}, true},
      {"npm test --pr", {}, {}, false},
      {"make test CC=/x/p", {}, {}, true},
      {"go test -exec=/x/p ./...", {}, {}, true},
      {"cargo test -Zunstable", {}, {}, true},
      // unknown programs and nothing at all
      {"cat /s", {}, {}, false},
      {"/usr/bin/sort -o /o", {"/o"}, {}, false},
  });
}

// Input no program would take apart the same way: no crash, and nothing lost.
TEST(CommandReach, HostileInput) {
  // Long enough to show up a fixed buffer, a length limit or recursion per letter.
  const std::string long_value(100000, 'a');
  // Holds options whose value is missing at the end, empty words, a long option with an empty name
  // (`--=x`) and bytes that are not text. The explicit lengths 5 and 13 keep the NUL inside the
  // string; without them the literal would end there.
  const std::vector<std::vector<std::string>> vectors = {
      {},
      {""},
      {"git"},
      {"git", "-c"},
      {"git", "-C"},
      {"git", "--git-dir"},
      {"git", "clone", "-u"},
      {"git", "clone", "--"},
      {"tar"},
      {"tar", ""},
      {"tar", "xf"},
      {"tar", "-"},
      {"find", "-D"},
      {"find", ".", "-fprint"},
      {"sort", "-"},
      {"sort", "--=x"},
      {"sort", "--"},
      {"git", std::string("log\0x", 5), "--output=/o"},
      {"git", "log", std::string("--output=/o\0x", 13)},
      {"git", "log", "--output=\xff\xfe"},
      {"sort", "-o" + long_value},
      {"sort", "-" + long_value},
      {"git", "clone", "-" + long_value + "u", "x"},
  };
  // The results are dropped on purpose: this loop only asks that each call returns, which pays off
  // most when run under a sanitizer.
  for (const auto& argv : vectors) (void)CommandReach(argv);
  // Bytes that are not valid UTF-8 must come back unchanged, because a path may hold them and the
  // path check needs the real name.
  EXPECT_EQ(CommandReach(std::vector<std::string>{"git", "log", "--output=\xff\xfe"}).writes,
            std::vector<std::string>{"\xff\xfe"});
  // The attached value must arrive whole; a shortened path would be judged in place of the one
  // written.
  EXPECT_EQ(CommandReach(std::vector<std::string>{"sort", "-o" + long_value}).writes,
            std::vector<std::string>{long_value});
  // The `u` sits behind 100000 unknown letters of the same group, so the parser has to walk the
  // group to its end before it finds the option that takes `x`.
  EXPECT_FALSE(CommandReach(std::vector<std::string>{"git", "clone", "-" + long_value + "u", "x"})
                   .runs.empty());
  // Puts the one option that matters behind 20000 harmless ones, so a cap on the number of words
  // examined would lose the write.
  std::vector<std::string> wide = {"git", "log"};
  for (int i = 0; i < 20000; ++i) wide.push_back("--oneline");
  wide.push_back("--output=/o");
  EXPECT_EQ(CommandReach(wide).writes, std::vector<std::string>{"/o"});
}

}  // namespace
}  // namespace zedod::permission::bashperm
