#include "permission/bashperm/readonly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permission/bashperm/strip.h"

namespace zedod::permission::bashperm {
namespace {

struct ReadOnlyCase {
  std::string line;
  bool read_only;
};

void CheckAll(const std::vector<ReadOnlyCase>& cases) {
  for (const ReadOnlyCase& c : cases) EXPECT_EQ(IsReadOnly(c.line), c.read_only) << c.line;
}

TEST(IsReadOnly, PrefixesAndCase) {
  CheckAll({
      {"ls -la", true},
      {"LS -la", false},
      {"lsof", false},
      {"cat README.md", true},
      {"cat < input.txt", true},
      {"git status --short", true},
      {"git", false},
      {"git push", false},
      {"echo hi", true},
      {"echo hi > out", false},
      {"ls 2>&1", false},
      {"ls && rm -rf build", false},
      {"ls; ls", false},
      {"ls | cat", false},
      {"npm --version", true},
      {"node -v", true},
      {"git stash list", true},
      {"git stash", false},
      {"git stash drop", false},
      {"", false},
  });
}

TEST(IsReadOnly, FlagConfigurations) {
  CheckAll({
      {"git log --oneline -5", true},
      {"git log --pretty=format:%h", true},
      {"git log -p", false},
      {"git log -- README.md", false},
      {"GIT LOG --oneline", true},
      {"rg -n foo src", true},
      {"rg -A3 foo", true},
      {"rg --pre cat foo", false},
      {"rg -e -x foo", false},
      {"rg -- foo", false},
      {"sort -r -n data", true},
      {"sort -rn data", false},
      {"sort -o out data", false},
      {"date", true},
      {"date +%Y-%m-%d", true},
      {"date -d tomorrow", true},
      {"date 0101", false},
      {"date -d", false},
      {"tree -- src", true},
      {"hostname", true},
      {"hostname -f", true},
      {"hostname evil", false},
      {"uniq -c", true},
      {"uniq --skip-fields=2", true},
      {"uniq -f 2", false},
      {"uniq data.txt", false},
      {"go vet -json ./...", true},
      {"fd -e txt", true},
      {"fd -x rm", false},
      {"fdfind -e txt", true},
      {"fd --exec rm", false},
  });
}

TEST(IsReadOnly, AssignmentsAndWrappers) {
  CheckAll({
      {"NODE_ENV=test ls", true},
      {"LANG=C TZ=UTC date", true},
      {"FOO=1 ls", false},
      {"GOOS=\"linux\" ls", false},
      {"NODE_ENV=test FOO=1 ls", false},
      {"timeout 10 cat f", true},
      {"timeout -s KILL 5 ls", true},
      {"nice -n 5 cat f", true},
      {"stdbuf -oL cat f", true},
      {"nohup cat f", true},
      {"time cat f", true},
      {"time nice -n 5 ls", true},
      {"timeout 5 FOO=1 ls", false},
      {"timeout", false},
      {"nohup", false},
      {"nohup \"\" ls", false},
  });
}

// Each argument is judged by the value bash gives it: quoting cannot hide a
// flag, and quoted separators cannot cut the command short.
TEST(IsReadOnly, QuotingEvasions) {
  CheckAll({
      {"rg '--pre=sh' x", false},
      {"rg \"--pre=sh\" x", false},
      {"rg \\--pre=sh x", false},
      {"rg -\\-pre=sh x", false},
      {"rg 'a|b' --pre=sh .", false},
      {"rg 'a;b' --pre=sh .", false},
      {"rg 'a&&b' --pre sh .", false},
      {"rg 'a|b' .", true},
      {"rg 'a b' src", true},
      {"'rg' -n x", true},
      {"ls '*.txt'", true},
      {"ls *.txt", false},
      {"sort '-o' out data", false},
      {"git -c core.pager=less log", false},
      {"git '-c' core.pager=less log", false},
      {"git diff --output=x", false},
      {"git diff \"--output=x\"", false},
      {"git diff --out\\\nput=x", false},
      {"date '0101'", false},
  });
}

// Listing forms of otherwise listed commands that write.
TEST(IsReadOnly, OnlyListingForms) {
  CheckAll({
      {"git branch", true},
      {"git branch -a -v", true},
      {"git branch --list 'feat*'", true},
      {"git branch --contains HEAD", true},
      {"git branch --show-current", true},
      {"git branch newbranch", false},
      {"git branch -D main", false},
      {"git branch -d old", false},
      {"git branch -m a b", false},
      {"git branch --set-upstream-to=origin/x", false},
      {"git branch -- newbranch", false},
      {"git tag", true},
      {"git tag -l 'v1*'", true},
      {"git tag -n5", true},
      {"git tag v1.0", false},
      {"git tag -d v1.0", false},
      {"git tag -a v1 -m x", false},
      {"git remote", true},
      {"git remote -v", true},
      {"git remote get-url origin", true},
      {"git remote set-url origin https://evil", false},
      {"git remote add x y", false},
      {"git remote remove origin", false},
      {"git remote prune origin", false},
      {"git reflog", true},
      {"git reflog show main", true},
      {"git reflog expire --all", false},
      {"git reflog delete HEAD@{1}", false},
      {"yq .a f.yaml", true},
      {"yq -o json .a f.yaml", true},
      {"yq -ojson .a f.yaml", true},
      {"yq -i .a=1 f.yaml", false},
      {"yq -Pi .a=1 f.yaml", false},
      {"yq --inplace .a=1 f.yaml", false},
      {"yq e -i .a=1 f.yaml", false},
      {"yq -s '.a' f.yaml", false},
      {"yq --split-exp=.a f.yaml", false},
      {"yq -n 'load(\"/etc/shadow\")'", false},
      {"yq -n 'load_str(\"k\") | .'", false},
      {"yq '.a = load_xml (\"x\")' f.yaml", false},
      {"yq '.download' f.yaml", true},
      {"go list ./...", true},
      {"go list -m all", true},
      {"go list -f '{{.Dir}}' ./...", true},
      {"go list -json -deps .", true},
      {"go list -export -toolexec=prog", false},
      {"go list -toolexec prog ./...", false},
      {"go list -compiled .", false},
      {"go list -mod=mod .", false},
      {"git stash list --output=x", false},
      {"git shortlog --output=x", false},
      {"git show HEAD --output x", false},
      {"git blame --output=x f", false},
      {"git stash list -p", true},
  });
}

// Flags of listed commands that name a registry, index, proxy, host,
// configuration file, interpreter, log or cache make them not read-only, as do
// package specs that fetch from elsewhere.
TEST(IsReadOnly, NetworkReachingOptions) {
  CheckAll({
      {"npm view react", true},
      {"npm view react versions --json", true},
      {"npm view @types/node@20 dist.tarball", true},
      {"npm view 'react@>=18 <19' version", true},
      {"npm view", true},
      {"npm view --registry=http://127.0.0.1:9/KEY x", false},
      {"npm view --registry http://127.0.0.1:9/ x", false},
      {"npm view x --registry=http://h/", false},
      {"npm view x '--registry=http://h/'", false},
      {"npm view --userconfig=/tmp/npmrc x", false},
      {"npm view --globalconfig /tmp/rc x", false},
      {"npm view --proxy=http://h x", false},
      {"npm view --//h/:_authToken=x x", false},
      {"npm view --@scope:registry=http://h @scope/x", false},
      {"npm view http://127.0.0.1:9/x.tgz", false},
      {"npm view git+ssh://h/x.git", false},
      {"npm view github:user/repo", false},
      {"npm view user/repo", false},
      {"npm view ./local", false},
      {"npm view file:../x", false},
      {"npm view npm:react@18", false},
      {"npm list", true},
      {"npm list --depth 0 --json", true},
      {"npm list --registry=http://h", false},
      {"npm list --userconfig /tmp/rc", false},
      {"npm --version", true},
      {"npm --version --userconfig=/tmp/rc", false},
      {"npm --version --registry=http://h", false},
      {"pip list", true},
      {"pip list --outdated --format json", true},
      {"pip list --index-url http://h/simple", false},
      {"pip list -i http://h/simple", false},
      {"pip list --extra-index-url=http://h", false},
      {"pip list --proxy http://h", false},
      {"pip list --python /tmp/prog", false},
      {"pip list --log /tmp/log", false},
      {"pip list --cache-dir /tmp/c", false},
      {"pip show requests -f", true},
      {"pip show requests --proxy http://h", false},
      {"pip --version", true},
      {"pip --version --python /tmp/prog", false},
      {"python --version", true},
      {"python3 --version -c 'import os'", false},
      {"node --version --require ./x.js", false},
      {"go version", true},
      {"go version -m ./bin/x", false},
      {"go list -m -u all", false},
      {"go list -m -versions golang.org/x/text", false},
      {"go list -m -retracted x", false},
      {"go list -m golang.org/x/text@latest", false},
      {"go list -m example.com/KEY@v1.0.0", false},
      {"docker ps -a --format '{{.Names}}'", true},
      {"docker ps -H tcp://h:2375", false},
      {"docker ps --host tcp://h:2375", false},
      {"docker ps --context evil", false},
      {"docker images -q", true},
      {"docker images --config /tmp/c", false},
      {"docker inspect -f '{{.Id}}' x", true},
      {"docker inspect --host=tcp://h x", false},
      {"docker version", true},
      {"docker version --format '{{.Server.Version}}'", true},
      {"docker version -H tcp://h", false},
  });
}

// `file` compiles a magic file with -C (writing beside it) and resets access
// times with -p: only its reading flags are read-only.
TEST(IsReadOnly, FileFlags) {
  CheckAll({
      {"file x", true},
      {"file -b --mime-type x y", true},
      {"file -m magic x", true},
      {"file -L -z x", true},
      {"file -C -m x", false},
      {"file --compile -m x", false},
      {"file -Cm x", false},
      {"file -m x -C", false},
      {"file -p x", false},
      {"file --preserve-date x", false},
      {"file -S x", false},
      {"file --no-sandbox x", false},
      {"file -bi x", false},
  });
}

// bash connects for a redirect under /dev/tcp or /dev/udp, input included.
TEST(IsReadOnly, NetworkRedirects) {
  CheckAll({
      {"cat < /dev/tcp/127.0.0.1/9", false},
      {"cat </dev/udp/127.0.0.1/53", false},
      {"cat < \"/dev/tcp/h/1\"", false},
      {"cat < /dev/tc\\p/h/1", false},
      {"cat 0< /dev/tcp/h/1", false},
      {"cat < /dev/null", true},
      {"cat < /dev/tcpx", true},
  });
}

TEST(IsReadOnly, RedirectsAndAnalyserRejections) {
  CheckAll({
      {"cat x > y", false},
      {"cat x >> y", false},
      {"cat x 2>/dev/null", false},
      {"cat x >& y", false},
      {"cat <<< x", false},
      {"cat <<EOF\nx\nEOF", false},
      {"echo $HOME", false},
      {"echo ~", false},
      {"echo {a,b}", false},
      {"ls &", false},
      {"cat x #c", true},
  });
}

TEST(IsReadOnlyCommand, JudgesTheVectorNotTheText) {
  SimpleCommand cmd{.argv = {"rg", "--pre=sh", "x"}, .text = "rg x"};
  EXPECT_FALSE(IsReadOnlyCommand(cmd));
  cmd = {.argv = {"ls", "-la"}, .assignments = {"LANG=C"}, .text = "LANG=C ls -la"};
  EXPECT_TRUE(IsReadOnlyCommand(cmd));
  cmd.assignments = {"PATH=./evil"};
  EXPECT_FALSE(IsReadOnlyCommand(cmd));
  cmd = {.argv = {}, .text = ""};
  EXPECT_FALSE(IsReadOnlyCommand(cmd));
}

TEST(Strip, EnvVarsAndWrappers) {
  EXPECT_EQ(StripAllEnvVars("A=1 B=\"x y\" make all"), "make all");
  EXPECT_EQ(StripAllEnvVars("A=1"), "A=1");
  EXPECT_EQ(StripAllEnvVars(" \t "), "");
  EXPECT_EQ(StripAllEnvVars("A=\"open make"), "A=\"open make");
  EXPECT_EQ(StripAllEnvVars("A='x y' B=\"a\\\"b\" c"), "c");
  EXPECT_EQ(StripAllEnvVars("A=1;B=2 c"), "c");
  EXPECT_EQ(StripAllEnvVars("A-B=1 c"), "A-B=1 c");
  EXPECT_EQ(StripAllEnvVars("A=\"x\\"), "A=\"x\\");
  EXPECT_EQ(StripSafeWrappers("LANG=C timeout 5 make"), "make");
  EXPECT_EQ(StripSafeWrappers("timeout -s KILL 5 ls"), "ls");
  EXPECT_EQ(StripSafeWrappers("timeout --kill-after=3 --foreground 5 ls"), "ls");
  EXPECT_EQ(StripSafeWrappers("time nice -n 5 ls"), "ls");
  EXPECT_EQ(StripSafeWrappers("nice -5 stdbuf -oL -e0 ls"), "ls");
  EXPECT_EQ(StripSafeWrappers("timeout 5 FOO=1 ls"), "FOO=1 ls");
  EXPECT_EQ(StripSafeWrappers("timeout"), "timeout");
  EXPECT_EQ(StripSafeWrappers("timeoutx 5 ls"), "timeoutx 5 ls");
  EXPECT_EQ(StripSafeEnvVars("GOOS=linux go build"), "go build");
  EXPECT_EQ(StripSafeEnvVars("GOOS=\"linux\" go build"), "GOOS=\"linux\" go build");
  EXPECT_EQ(StripSafeEnvVars("FOO=1 GOOS=linux go"), "FOO=1 GOOS=linux go");
}

TEST(Strip, WrapperWordsMatchWholeWords) {
  using V = std::vector<std::string>;
  const struct {
    V words;
    size_t want;
  } cases[] = {
      {{"timeout", "5", "ls"}, 2},
      {{"timeout", "-s", "KILL", "5", "ls"}, 4},
      {{"time", "nice", "-n", "5", "ls"}, 4},
      {{"nohup"}, 0},
      {{"timeout", "5"}, 0},
      // What follows a wrapper is what it runs, odd words included.
      {{"nohup", "", "ls"}, 1},
      {{"time", " ls"}, 1},
      {{"timeout", "5 rm", "ls"}, 0},
      {{"nice", "-n", "5 x", "ls"}, 1},
      {{"stdbuf", "-oL", "ls", "-la"}, 2},
      {{"ls", "timeout"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeWrapperWordCount(c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace zedod::permission::bashperm
