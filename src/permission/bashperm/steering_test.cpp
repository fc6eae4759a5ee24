#include "permission/bashperm/steering.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::permission::bashperm {
namespace {

TEST(SteersBeyond, Table) {
  struct Case {
    std::string command;
    bool steers;
  };
  const Case cases[] = {
      // npm: another package, another shell or program, another configuration.
      {"npm test --prefix /other/pkg", true},
      {"npm test --prefix=/other/pkg", true},
      {"npm test -C /other/pkg", true},
      {"npm test --script-shell=/other/prog", true},
      {"npm test --script_shell /other/prog", true},
      {"npm test --Script-Shell=/other/prog", true},
      {"npm test --script-s=/other/prog", true},
      {"npm test '--prefix' /other", true},
      {"npm test --pre\\fix=/other", true},
      {"npm test \"--userconfig=/x/rc\"", true},
      {"npm test --node-options=--require=/x/evil.js", true},
      {"npm run build --global", true},
      {"timeout 5 npm test --prefix /other", true},
      {"NODE_ENV=test npm test --prefix /other", true},
      {"/usr/bin/npm test --prefix /other", true},
      {"npm test", false},
      {"npm test --silent", false},
      {"npm test -- --prefix /other", false},  // the script's own arguments
      {"npm run lint -- --fix", false},
      {"npm test --pr", false},  // too short to name one option
      // The other package managers.
      {"pnpm test --dir /other", true},
      {"pnpm -C /other test", true},
      {"pnpm test -w", true},
      {"pnpm test --config.script-shell=/x", true},
      {"pnpm test --reporter=silent", false},
      {"yarn test --cwd /other", true},
      {"yarn --use-yarnrc /x/rc test", true},
      {"yarn test --watch", false},
      {"bun test --cwd /other", true},
      {"bun run --preload /x/evil.ts build", true},
      {"bun test -r /x/evil.ts", true},
      {"bun test --watch", false},
      // Build tools.
      {"make -C /other test", true},
      {"make --directory=/other", true},
      {"make --dir=/other", true},
      {"make -sC /other", true},
      {"make -f /other/Makefile", true},
      {"make test CC=/other/prog", true},
      {"make test -- SHELL=/other/prog", true},
      {"make -j4 test", false},
      {"make -k test", false},
      {"cargo test --manifest-path /other/Cargo.toml", true},
      {"cargo test --config target.x86_64-unknown-linux-gnu.runner=/x", true},
      {"cargo -C /other build", true},
      {"cargo test --release -- --nocapture", false},
      {"go test -exec /other/prog ./...", true},
      {"go test --exec=/other/prog ./...", true},
      {"go build -toolexec=/other/prog", true},
      {"go -C /other test ./...", true},
      {"go test -modfile=/other/go.mod", true},
      {"go test -run TestX -count=1 ./...", false},
      {"go test -cover ./...", false},
      // git: its own options before the subcommand, and the options that
      // start a program.
      {"git -C /other status", true},
      {"git -c core.pager=/x/prog log", true},
      {"git --git-dir=/other/.git status", true},
      {"git --work-tree /other status", true},
      {"git --namespace x -C /other status", true},
      {"git rebase -x 'make test' main", true},
      {"git rebase --exec=/x/prog main", true},
      {"git fetch --upload-pack=/x/prog origin", true},
      {"git push --receive-pack=/x/prog origin", true},
      {"git clone -u /x/prog file:///r", true},
      {"git clone --templ=/x/tpl /r", true},
      {"git clone -c core.hooksPath=/x /r", true},
      {"git --no-pager -c core.pager=/x log", true},
      {"git grep -O/x/prog foo", true},
      {"git difftool -yx /x/prog", true},
      {"git bisect run /x/prog", true},
      {"find . -exec /x/prog \\;", true},
      {"sort --compress-prog=/x/prog big.txt", true},
      {"tar --to-command=/x/prog -xf a.tar", true},
      {"tar -xI/x/prog -f a.tar", true},
      {"git clone /r dest", false},
      {"git grep -e -O foo", false},
      {"find . -name x -print", false},
      {"git log -C", false},  // copy detection, not a folder
      {"git diff -c", false},
      {"git status --short", false},
      {"git commit -x", false},
      {"git log -- -C", false},
      // Programs this knows nothing about, and empty or odd input.
      {"ls -C /other", false},
      {"echo --prefix", false},
      {"", false},
      {"   ", false},
      {"npm", false},
      {std::string("npm test --prefix\0/x", 20), true},
      {"npm test " + std::string(5000, 'a') + " --prefix /x", true},
      {"npm test \xff\xfe --prefix /x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SteersBeyond(c.command, 0), c.steers) << c.command.substr(0, 80);
  }
}

// Words that the rule spelled out are the rule's business.
TEST(SteersBeyond, SpelledOutWordsAreApproved) {
  const std::string command = "npm test --prefix sub";
  EXPECT_TRUE(SteersBeyond(command, 0));
  EXPECT_TRUE(SteersBeyond(command, 9));    // "npm test "
  EXPECT_TRUE(SteersBeyond(command, 16));   // ends inside "--prefix"
  EXPECT_FALSE(SteersBeyond(command, 17));  // "npm test --prefix"
  EXPECT_FALSE(SteersBeyond(command, 100));
  EXPECT_TRUE(SteersBeyond("git -C sub status -C", 0));
  EXPECT_FALSE(SteersBeyond("git -C sub status", 7));
}

}  // namespace
}  // namespace zedod::permission::bashperm
