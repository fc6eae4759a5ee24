// Rule matching: star globs, path patterns, Bash rules against command lines
// (with the real analyser), the general finder and the path-rule finder on a
// real scratch tree.
#include "permission/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permission/gitignore.h"
#include "permission/paths.h"
#include "permission/test_tree.h"

namespace zedod::permission {
namespace {

using testing::ScratchTree;

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"*", "a b/c", true},
      {"a*", "abc", true},
      {"a*", "xa", false},
      {"*c", "abc", true},
      {"*c", "abcd", false},
      {"a*c", "ac", true},
      {"a*b*c", "a-c-b-c", true},
      {"a*b*c", "acb", false},
      {"**", "", true},
      {"*.ex.com", "a.ex.com", true},
      {"*.ex.com", "ex.com", false},
      {"a*a", "a", false},
      {"ABC", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(FirstCommand, Table) {
  EXPECT_EQ(FirstCommand("  git status  "), "git status");
  EXPECT_EQ(FirstCommand("a && b"), "a");
  EXPECT_EQ(FirstCommand("a | b; c"), "a");
  EXPECT_EQ(FirstCommand("a\nb"), "a");
  EXPECT_EQ(FirstCommand("a\rb"), "a");
  EXPECT_EQ(FirstCommand("a & b"), "a");
  EXPECT_EQ(FirstCommand(""), "");
}

TEST(PathGlob, ComponentTable) {
  struct Case {
    std::string pattern, name;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"*.md", "a.md", true},     {"*.md", "a.mdx", false},    {"?", "é", true},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},    {"[^a-c]x", "dx", true},
      {"\\*", "*", true},         {"\\*", "a", false},         {"[", "[", std::nullopt},
      {"a\\", "a", std::nullopt}, {"[]a]", "a", std::nullopt}, {"*", "", true},
      {"a*b*c", "axxbyyc", true}, {"a*b", "ab/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobComponentMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(PathGlob, IgnorePatternTable) {
  struct Case {
    std::string pattern, path;
    bool anchored, want;
  };
  const Case cases[] = {
      {"*.log", "a/b/c.log", false, true},  // no slash: any component
      {"src", "x/src/y", false, true},
      {"src", "x/src/y", true, false},  // anchored: first component only
      {"src", "src/y", true, true},
      {"src/**", "src/y/z", false, true},
      {"src/**", "x/src/y", false, false},  // a slash anchors
      {"src/**", "src", false, true},
      {"**/src/*.c", "a/b/src/m.c", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"docs/", "docs/a.md", false, true},  // folder: inside counts
      {"docs/", "docs", false, false},      // the file itself does not
      {"!src/**", "src/a", false, false},
      {"src/a**b", "src/ab", false, false},  // "**" beside other characters
      {"src/  ", "src/a", false, true},      // trailing spaces dropped
      {"src", "", false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> parts = SplitComponents(c.path);
    EXPECT_EQ(MatchIgnorePattern(c.pattern, parts, c.anchored), c.want)
        << c.pattern << " vs " << c.path << (c.anchored ? " (anchored)" : "");
  }
}

struct BashCase {
  std::string pattern, command;
  std::string_view behavior;
  bool want;
};

TEST(MatchBash, Table) {
  const std::string long_line = "echo " + std::string(10100, 'a') + "; rm -rf x";
  std::string layered;  // thousands of wrapper and assignment layers
  while (layered.size() < 12000) layered += "timeout 1 A=1 ";
  layered += "rm -rf x";
  const BashCase cases[] = {
      // Prefix and exact forms.
      {"npm:*", "npm test", kAllow, true},
      {"npm:*", "npm run build", kAllow, true},
      {"npm:*", "npm", kAllow, false},
      {"npm test", "npm test", kAllow, true},
      {"npm test", "npm test --watch", kAllow, false},
      {"npm:*", "", kDeny, false},
      {"*", "   ", kDeny, false},
      // Compound commands: allow needs every part, deny any.
      {"git status", "git status && rm -rf build", kAllow, false},
      {"git:*", "git status && git diff", kAllow, true},
      {"rm:*", "git status && rm -rf build", kDeny, true},
      {"rm:*", "git status && rm -rf build", kAsk, true},
      // Wrappers and assignments.
      {"curl:*", "timeout 5 curl x", kDeny, true},
      {"curl:*", "FOO=1 curl x", kDeny, true},
      {"curl:*", "FOO=1 timeout 5 BAR=2 curl x", kDeny, true},
      {"curl:*", "timeout 5 curl x", kAllow, true},
      {"curl:*", "FOO=1 curl x", kAllow, false},
      {"curl:*", "NODE_ENV=test curl x", kAllow, true},
      // A pattern with an operator compares the whole line.
      {"make && make install", "make && make install", kAllow, true},
      {"make && make install", "make", kAllow, false},
      // Lines the analyser cannot split, and quoted names.
      {"rm:*", "true | rm -rf x", kDeny, true},
      {"rm:*", "(rm -rf x)", kDeny, true},
      {"rm:*", "'rm' -rf x", kDeny, true},
      {"rm:*", "\"rm\" -rf x", kAsk, true},
      {"rm:*", "r\\m -rf x", kDeny, true},
      {"rm:*", "echo $(rm -rf x)", kDeny, true},
      {"rm:*", "if true; then rm -rf x; fi", kDeny, true},
      {"rm:*", "timeout 5 'rm' -rf x", kDeny, true},
      {"rm:*", "X=1 'rm' -rf x", kDeny, true},
      {"rm:*", long_line, kDeny, true},
      {"rm:*", layered, kDeny, true},
      {"rm:*", layered, kAllow, false},
      {"rm:*", "true | rm -rf x", kAllow, false},
      {"rm:*", "'rm' -rf x", kAllow, false},
      // Words that merely mention the command do not count.
      {"rm:*", "echo rm -rf x", kDeny, false},
      {"rm:*", "echo 'x | rm -rf y'", kDeny, false},
      {"rm:*", "grep -r 'rm -rf' .", kDeny, false},
      // An option that sends the command to another folder or program is
      // the rule's only where the rule spells it out.
      {"npm test:*", "npm test --prefix /other/pkg", kAllow, false},
      {"npm test:*", "npm test --script-shell=/other/prog", kAllow, false},
      {"npm:*", "npm --prefix /other/pkg test", kAllow, false},
      {"npm test:*", "timeout 5 npm test --prefix /other", kAllow, false},
      {"npm test:*", "ls && npm test -C /other", kAllow, false},
      {"make:*", "make -C /other install", kAllow, false},
      {"git:*", "git -C /other status", kAllow, false},
      {"npm test:*", "npm test --silent", kAllow, true},
      {"npm test:*", "npm test --silent -- --coverage", kAllow, true},
      {"npm test --prefix sub:*", "npm test --prefix sub --silent", kAllow, true},
      {"npm test --prefix sub", "npm test --prefix sub", kAllow, true},
      {"make -C sub *", "make -C sub all", kAllow, true},
      {"npm test:*", "npm test --prefix /other", kDeny, true},
      // Hostile bytes.
      {"rm:*", std::string("rm\0 -rf", 7), kDeny, false},
      {"rm:*", "\xff\xfe | rm -rf x", kDeny, true},
  };
  for (const BashCase& c : cases) {
    EXPECT_EQ(MatchBash(c.pattern, c.command, c.behavior), c.want)
        << c.behavior << " " << c.pattern << " vs " << c.command.substr(0, 80);
  }
}

// A deny rule meets the program and subcommand that will run, whatever is
// written in front of them; an allow rule meets a shell's code, not the shell.
TEST(MatchBash, DenyMeetsWhatRuns) {
  std::string nested = "git push";  // code inside code, past any sane depth
  for (int i = 0; i < 3000; ++i) nested = "eval " + nested;
  std::string long_options = "git";
  for (int i = 0; i < 3000; ++i) long_options += " --no-pager";
  long_options += " push";
  const BashCase cases[] = {
      // git's own options before the subcommand, with and without values.
      {"git push:*", "git --no-pager push origin", kDeny, true},
      {"git push:*", "git -P push", kDeny, true},
      {"git push:*", "git -p push", kDeny, true},
      {"git push:*", "git --namespace=x push", kDeny, true},
      {"git push:*", "git --namespace x push", kDeny, true},
      {"git push:*", "git --literal-pathspecs push", kAsk, true},
      {"git push:*", "git --icase-pathspecs --no-optional-locks push", kDeny, true},
      {"git push:*", "git -C . -c user.name=x --git-dir=.git --work-tree . push", kDeny, true},
      {"git push:*", "git --config-env core.x=HOME --super-prefix p/ --bare push", kDeny, true},
      {"git push:*", "git --exec-path=/usr/lib/git-core --no-replace-objects push", kDeny, true},
      {"git push", "git --no-pager push", kDeny, true},
      {"git push:*", long_options, kDeny, true},
      // A path to the program, wrappers with their options and operands.
      {"git push:*", "/usr/bin/git push", kDeny, true},
      {"git push:*", "./bin/../git push", kDeny, true},
      {"git push:*", "command git push", kDeny, true},
      {"git push:*", "command -p git push", kDeny, true},
      {"git push:*", "builtin git push", kDeny, true},
      {"git push:*", "exec -a name git push", kDeny, true},
      {"git push:*", "env -i -u HOME A=1 'B=x y' git push", kDeny, true},
      {"git push:*", "env --unset HOME --chdir=/ -- git push", kDeny, true},
      {"git push:*", "env -S 'git --no-pager push' origin", kDeny, true},
      {"git push:*", "env \"-Sgit push\"", kDeny, true},
      {"git push:*", "nice -n 5 git push", kDeny, true},
      {"git push:*", "nice --adjustment=5 ionice -c 3 -n7 setsid -f git push", kDeny, true},
      {"git push:*", "flock -w 5 /tmp/lock git push", kDeny, true},
      {"git push:*", "flock /tmp/lock -c 'git push'", kDeny, true},
      {"git push:*", "stdbuf -o0 --error=L nohup timeout -s KILL 5 git push", kDeny, true},
      {"git push:*", "timeout --kill-after=1 5 time -p git push", kDeny, true},
      {"git push:*", "sudo -u root HOME=/x git push", kDeny, true},
      {"git push:*", "xargs -0 -n 1 git push < list", kDeny, true},
      {"git push:*", "taskset -c 1 /usr/bin/git -P push", kDeny, true},
      {"git push:*", "g\\it $'push'", kDeny, true},
      // Literal code handed to a shell, judged as that line.
      {"git push:*", "sh -c 'git push'", kDeny, true},
      {"git push:*", "bash -lc 'echo hi; git --no-pager push'", kDeny, true},
      {"git push:*", "/bin/dash -e -c 'git push' name", kDeny, true},
      {"git push:*", "eval 'git push'", kDeny, true},
      {"git push:*", "eval git push", kDeny, true},
      {"git push:*", "su -c 'git push' user", kDeny, true},
      {"git push:*", "timeout 5 bash -c \"env git push\"", kDeny, true},
      {"git push:*", "sh -c \"sh -c 'git push'\"", kDeny, true},
      {"git push:*", "eval eval eval git push", kDeny, true},
      {"git push:*", nested, kDeny, true},
      {"curl:*", nested, kAsk, true},
      {"eval:*", nested, kAllow, false},  // nor does an allow rule approve it
      {"rm:*", "bash -c 'ls && rm -rf x'", kDeny, true},
      // Sound paths: what only mentions the command, or runs another one.
      {"git push:*", "git --no-pager log --grep push", kDeny, false},
      {"git push:*", "git -C push status", kDeny, false},
      {"git push:*", "echo git push", kDeny, false},
      {"git push:*", "sh script.sh git push", kDeny, false},
      {"git push:*", "timeout 5 sleep 1", kDeny, false},
      {"git log:*", "git --no-pager log --oneline", kAllow, true},
      // An allow rule covers a shell's code only as it covers the code.
      {"git status", "bash -c 'git status'", kAllow, true},
      {"git status", "timeout 5 sh -c 'git status'", kAllow, true},
      {"git:*", "sh -c 'git status && git log'", kAllow, true},
      {"git status", "bash -c 'git status; rm -rf x'", kAllow, false},
      {"bash -c:*", "bash -c 'rm -rf x'", kAllow, false},
      {"bash:*", "bash -c 'rm -rf x'", kAllow, false},
      {"sudo:*", "sudo sh -c 'rm -rf x'", kAllow, false},
      {"git status", "git status; bash -c 'git status'", kAllow, false},
      {"bash:*", "bash script.sh", kAllow, true},
  };
  for (const BashCase& c : cases) {
    EXPECT_EQ(MatchBash(c.pattern, c.command, c.behavior), c.want)
        << c.behavior << " " << c.pattern << " vs " << c.command.substr(0, 80);
  }
}

Request Req(std::string tool, tool::Params params) {
  return Request{.tool_name = std::move(tool), .params = std::move(params)};
}

TEST(FindMatchingRule, ToolNamesDomainsAndSpecifiers) {
  struct Case {
    std::string rule;
    Request request;
    bool want;
  };
  const Case cases[] = {
      {"mcp__srv", Req("mcp__srv__read", {}), true},
      {"mcp__srv", Req("mcp__srv2__read", {}), false},
      {"mcp__srv", Req("mcp__srv", {}), true},
      {"mcp__srv", Req("mcp__srv__", {}), false},
      {"Web*", Req("WebFetch", {}), true},
      {"Web*", Req("webfetch", {}), false},
      {"WebFetch(domain:*.example.com)", Req("WebFetch", {{"domain", "a.example.com"}}), true},
      {"WebFetch(domain:*.example.com)", Req("WebFetch", {{"domain", "example.com"}}), false},
      {"WebFetch(domain:*.example.com)", Req("WebFetch", {{"domain", "A.EXAMPLE.Com"}}), true},
      {"WebFetch(domain:EVIL.com)", Req("WebFetch", {{"domain", "evil.COM"}}), true},
      {"WebFetch(domain:example.com)", Req("WebFetch", {{"url", "example.com"}}), false},
      {"WebFetch(domain:example.com)", Req("WebFetch", {{"domain", 7}}), false},
      {"Skill(pdf*)", Req("Skill", {{"skill", "pdf-tools"}}), true},
      {"Skill(pdf*)", Req("Skill", {{"skill", "xpdf"}}), false},
      {"Agent(Explore)", Req("Agent", {{"subagent_type", "Explore"}}), true},
      {"Foo(x*)", Req("Foo", {}), false},
      {"Foo(**)", Req("Foo", {}), true},
      {"Foo(x*)", Req("Foo", {{"query", 5}}), false},
      {"Bash(ls)", Req("Bash", {{"command", 5}}), false},
  };
  for (const Case& c : cases) {
    RulesBySource rules{{"userSettings", {c.rule}}};
    for (std::string_view behavior : {kAllow, kDeny}) {
      EXPECT_EQ(FindMatchingRule(rules, behavior, {}, c.request).has_value(), c.want)
          << behavior << " " << c.rule << " vs " << c.request.tool_name;
    }
  }
}

TEST(FindMatchingRule, ReportsFirstBySourceThenPosition) {
  RulesBySource rules{{"projectSettings", {"Bash(git:*)"}},
                      {"userSettings", {"Bash(npm:*)", "Bash(git status)", "Bash(git:*)"}}};
  auto rule = FindMatchingRule(rules, kDeny, {}, Req("Bash", {{"command", "git status"}}));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->source, "userSettings");
  EXPECT_EQ(rule->raw, "Bash(git status)");
  EXPECT_EQ(rule->behavior, "deny");
  EXPECT_EQ(rule->value, (RuleValue{"Bash", "git status"}));
}

TEST(Paths, NormalizeAndCandidates) {
  EXPECT_EQ(NormalizePath("/private/tmp/x"), "/tmp/x");
  EXPECT_EQ(NormalizePath("/private/var"), "/var");
  EXPECT_EQ(NormalizePath("/private/tmpx"), "/private/tmpx");
  EXPECT_EQ(NormalizePath("//a/./b/../c/"), "/a/c");

  ScratchTree t;
  PathCandidates fresh = GetPathsForPermissionCheck(t.proj() + "/src/New.txt");
  EXPECT_EQ(fresh.absolute, t.proj() + "/src/New.txt");
  EXPECT_EQ(fresh.resolved, fresh.absolute);
  // The lower-cased form follows when it differs ("Proj" may be in the root too).
  EXPECT_GE(fresh.forms.size(), 2u);
  EXPECT_EQ(fresh.AllowForms(), std::vector<std::string>{fresh.absolute});

  // A new file below a link is judged where it will be created.
  PathCandidates linked = GetPathsForPermissionCheck(t.proj() + "/link/sub/new.txt");
  EXPECT_EQ(linked.resolved, t.outside() + "/sub/new.txt");
  EXPECT_EQ(linked.AllowForms(), (std::vector<std::string>{t.proj() + "/link/sub/new.txt",
                                                           t.outside() + "/sub/new.txt"}));

  // A dangling link is followed to where it points.
  std::filesystem::create_symlink(t.outside() + "/made-later", t.proj() + "/dangling");
  EXPECT_EQ(GetPathsForPermissionCheck(t.proj() + "/dangling").resolved,
            t.outside() + "/made-later");

  // A loop gives no resolved form, so nothing can be allowed on it.
  std::filesystem::create_symlink(t.proj() + "/loop", t.proj() + "/loop");
  PathCandidates loop = GetPathsForPermissionCheck(t.proj() + "/loop/x");
  EXPECT_EQ(loop.resolved, std::nullopt);
  EXPECT_TRUE(loop.AllowForms().empty());
  EXPECT_FALSE(loop.forms.empty());

  EXPECT_TRUE(GetPathsForPermissionCheck("").forms.empty());
  EXPECT_EQ(GetPathsForPermissionCheck(std::string("/a\0b", 4)).resolved, std::nullopt);
}

TEST(Paths, InProjectDir) {
  ScratchTree t;
  const std::string p = t.proj();
  EXPECT_TRUE(IsInProjectDir(p + "/src/a.txt", p));
  EXPECT_TRUE(IsInProjectDir(p + "/new/deep/file", p));
  EXPECT_TRUE(IsInProjectDir(p, p));
  EXPECT_FALSE(IsInProjectDir(p + "/../outside/x", p));
  EXPECT_FALSE(IsInProjectDir("src/a.txt", p));  // relative: never inside
  EXPECT_FALSE(IsInProjectDir("", p));
  EXPECT_FALSE(IsInProjectDir(p + "/x", ""));
  // Through a link that leads out, new file or not.
  EXPECT_FALSE(IsInProjectDir(p + "/link/x", p));
  EXPECT_FALSE(IsInProjectDir(p + "/link/existing.txt", p));
  // A sibling that differs only in case is another folder.
  EXPECT_FALSE(IsInProjectDir(t("/Proj/x"), p));
  EXPECT_FALSE(IsInProjectDir(p + "/x", t("/Proj")));
  // A project folder given through a link holds its real files; a path
  // written through another name for the project must be inside as written too.
  std::filesystem::create_directory_symlink(p, t("/proj-link"));
  EXPECT_TRUE(IsInProjectDir(p + "/src/a.txt", t("/proj-link")));
  EXPECT_TRUE(IsInProjectDir(t("/proj-link/src/a.txt"), t("/proj-link")));
  EXPECT_FALSE(IsInProjectDir(t("/proj-link/src/a.txt"), p));
  // A file named like the parent reference is still inside.
  EXPECT_TRUE(IsInProjectDir(p + "/..hidden", p));
}

TEST(PathRules, RootsAnchorsAndCase) {
  ScratchTree t;
  const std::string p = t.proj();
  const SourceRoots roots{{"userSettings", t.home()}, {"projectSettings", p}, {"session", p}};
  auto path_rule = [&](std::string rule, std::string_view behavior, const std::string& path,
                       std::string source = "projectSettings", std::string tool = "Edit") {
    RulesBySource rules{{source, {rule}}};
    return FindMatchingPathRule(rules, behavior, tool, GetPathsForPermissionCheck(path), roots)
        .has_value();
  };
  // A project rule is rooted at the project and stays anchored there.
  EXPECT_TRUE(path_rule("Edit(/src/**)", kAllow, p + "/src/a.txt"));
  EXPECT_TRUE(path_rule("Edit(/src/**)", kAllow, p + "/src"));
  EXPECT_FALSE(path_rule("Edit(/src/**)", kAllow, p + "/lib/src/b.txt"));
  EXPECT_FALSE(path_rule("Edit(/src/**)", kDeny, p + "/lib/src/b.txt"));
  EXPECT_FALSE(path_rule("Edit(/src/**)", kAllow, "/src/a.txt"));
  // Deny and ask ignore case; allow compares exact letters.
  EXPECT_TRUE(path_rule("Edit(/Docs/**)", kDeny, p + "/docs/a.md"));
  EXPECT_TRUE(path_rule("Edit(/docs/**)", kAsk, p + "/DOCS/a.md"));
  EXPECT_FALSE(path_rule("Edit(/Docs/**)", kAllow, p + "/docs/a.md"));
  // "~/" is the home folder in the path checks.
  EXPECT_TRUE(path_rule("Edit(~/notes/**)", kAllow, t.home() + "/notes/n.md"));
  EXPECT_FALSE(path_rule("Edit(~/notes/**)", kAllow, p + "/notes/n.md"));
  // "//" is the file-system root; a bare pattern with an inner slash lies
  // below the source's folder, as in the general reading; other bare patterns
  // have no root.
  EXPECT_TRUE(path_rule("Edit(/" + t.outside() + "/**)", kDeny, t.outside() + "/x"));
  EXPECT_TRUE(path_rule("Edit(*.lock)", kDeny, p + "/a/b.lock"));
  EXPECT_TRUE(path_rule("Edit(**/b.lock)", kDeny, t.outside() + "/a/b.lock"));
  EXPECT_TRUE(path_rule("Edit(src/*.txt)", kAllow, p + "/src/a.txt"));
  EXPECT_FALSE(path_rule("Edit(src/*.txt)", kAllow, p + "/lib/src/b.txt"));
  EXPECT_FALSE(path_rule("Edit(src/*.txt)", kDeny, t.outside() + "/src/a.txt"));
  EXPECT_TRUE(path_rule("Grep(src/**)", kDeny, p + "/src", "projectSettings", "Grep"));
  EXPECT_TRUE(path_rule("Glob(notes/**)", kAsk, t.home() + "/notes/a", "userSettings", "Glob"));
  EXPECT_FALSE(path_rule("Glob(notes/**)", kAsk, p + "/notes/a", "userSettings", "Glob"));
  EXPECT_FALSE(path_rule("Glob(notes/**)", kDeny, t.home() + "/notes/a", "flagSettings", "Glob"));
  EXPECT_FALSE(path_rule("Edit(!src/**)", kDeny, p + "/src/a.txt"));
  // Exact tool names only.
  EXPECT_FALSE(path_rule("Read(/src/**)", kDeny, p + "/src/a.txt"));
  EXPECT_FALSE(path_rule("Edi*(/src/**)", kDeny, p + "/src/a.txt"));
  // A link leading out: deny sees where the file really goes; allow needs
  // both the written and the resolved form.
  EXPECT_TRUE(path_rule("Edit(/" + t.outside() + "/**)", kDeny, p + "/link/new.txt"));
  EXPECT_FALSE(path_rule("Edit(/link/**)", kAllow, p + "/link/new.txt"));
  EXPECT_TRUE(path_rule("Edit(/link/**)", kDeny, p + "/link/new.txt"));
  // The parent-reference test is by component.
  EXPECT_TRUE(path_rule("Edit(/..hidden)", kDeny, p + "/..hidden"));
}

TEST(PathRules, StayInsideTheirRoot) {
  ScratchTree t;
  const std::string p = t.proj();
  const std::string h = t.home();
  const std::string settings = t("/settings");  // a discovered settings file's own folder
  std::filesystem::create_directories(settings);
  std::filesystem::create_directory_symlink(t.outside(), h + "/out");
  std::filesystem::create_directory_symlink(t.outside(), settings + "/out");
  const SourceRoots roots{
      {"userSettings", h}, {"projectSettings", p}, {"session", p}, {"localSettings", settings}};
  struct Case {
    std::string rule, source, path;
    bool deny_matches;  // deny sees the written form too, which a link keeps inside
  };
  const Case cases[] = {
      // The project, "/" and "./".
      {"Edit(/**)", "projectSettings", p + "/../outside/x", false},
      {"Edit(/**)", "projectSettings", t.outside() + "/x", false},
      {"Edit(/**)", "projectSettings", p + "/link/x", true},
      {"Edit(/**)", "projectSettings", p + "/link/existing.txt", true},
      {"Edit(./**)", "session", p + "/../outside/x", false},
      {"Edit(./**)", "session", p + "/link/x", true},
      // The home folder, "~/".
      {"Edit(~/**)", "projectSettings", h + "/../proj/x", false},
      {"Edit(~/**)", "projectSettings", p + "/x", false},
      {"Edit(~/**)", "userSettings", h + "/out/x", true},
      // The file-system root, "//": the folder the pattern names is the limit.
      {"Edit(/" + p + "/**)", "userSettings", p + "/../outside/x", false},
      {"Edit(/" + p + "/**)", "userSettings", t.outside() + "/x", false},
      {"Edit(/" + p + "/**)", "userSettings", p + "/link/x", true},
      // A settings folder of its own.
      {"Edit(/**)", "localSettings", settings + "/../proj/x", false},
      {"Edit(/**)", "localSettings", p + "/x", false},
      {"Edit(/**)", "localSettings", settings + "/out/x", true},
  };
  for (const Case& c : cases) {
    RulesBySource rules{{c.source, {c.rule}}};
    const PathCandidates forms = GetPathsForPermissionCheck(c.path);
    const std::string what = c.source + " " + c.rule + " vs " + c.path;
    EXPECT_FALSE(FindMatchingPathRule(rules, kAllow, "Edit", forms, roots)) << what;
    EXPECT_EQ(FindMatchingPathRule(rules, kDeny, "Edit", forms, roots).has_value(), c.deny_matches)
        << what;
    EXPECT_EQ(FindMatchingPathRule(rules, kAsk, "Edit", forms, roots).has_value(), c.deny_matches)
        << what;
  }
  // The general reading roots "~/", "./" and bare patterns at the rule's own
  // source, and keeps them there.
  for (const std::string& path : {p + "/../outside/x", t.outside() + "/x", p + "/link/x"}) {
    for (const std::string rule : {"Edit(~/**)", "Edit(./**)", "Edit(**)"}) {
      RulesBySource rules{{"projectSettings", {rule}}};
      EXPECT_FALSE(FindMatchingRule(rules, kAllow, roots, Req("Edit", {{"file_path", path}})))
          << rule << " vs " << path;
    }
    EXPECT_FALSE(MatchPath("**", path, p, kAllow)) << path;
  }
  EXPECT_FALSE(MatchPath("**", p + "/../outside/x", p, kDeny));
  EXPECT_TRUE(MatchPath("**", p + "/src/a.txt", p, kAllow));
}

TEST(PathRules, ReportsUserBeforeProject) {
  ScratchTree t;
  const SourceRoots roots{{"userSettings", t.home()}, {"projectSettings", t.proj()}};
  RulesBySource rules{{"projectSettings", {"Edit(/src/**)"}}, {"userSettings", {"Edit(//**)"}}};
  auto rule = FindMatchingPathRule(rules, kDeny, "Edit",
                                   GetPathsForPermissionCheck(t.proj() + "/src/a.txt"), roots);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->source, "userSettings");
}

TEST(MatchPath, GeneralReading) {
  ScratchTree t;
  const std::string p = t.proj();
  // "/x" is absolute for deny and ask, below the source's root for allow (as
  // in the path checks, so that no allow rule reaches past its root); "~/x"
  // and bare patterns take the source's root.
  EXPECT_FALSE(MatchPath("/src/**", p + "/src/a.txt", p, kDeny));
  EXPECT_TRUE(MatchPath("/" + p.substr(1) + "/src/**", p + "/src/a.txt", p, kDeny));
  EXPECT_TRUE(MatchPath("/src/**", p + "/src/a.txt", p, kAllow));
  EXPECT_FALSE(MatchPath("/" + p.substr(1) + "/src/**", p + "/src/a.txt", p, kAllow));
  EXPECT_TRUE(MatchPath("/" + p + "/src/**", p + "/src/a.txt", p, kAllow));  // "//": absolute
  EXPECT_TRUE(MatchPath("/" + p.substr(1) + "/src/**", p + "/src/a.txt", "", kAllow));
  EXPECT_TRUE(MatchPath("~/src/**", p + "/src/a.txt", p, kAllow));
  EXPECT_TRUE(MatchPath("src/*.txt", p + "/src/a.txt", p, kAllow));
  EXPECT_FALSE(MatchPath("src/*.txt", p + "/lib/src/b.txt", p, kDeny));
  EXPECT_FALSE(MatchPath("src/**", "", p, kDeny));
  EXPECT_TRUE(MatchPath("SRC/**", p + "/src/a.txt", p, kDeny));
  EXPECT_FALSE(MatchPath("SRC/**", p + "/src/a.txt", p, kAllow));
  // The general finder uses the rule source's root for file tools.
  const SourceRoots roots{{"projectSettings", p}};
  RulesBySource rules{{"projectSettings", {"Edit(~/src/**)"}}};
  EXPECT_TRUE(
      FindMatchingRule(rules, kAllow, roots, Req("Edit", {{"file_path", p + "/src/a.txt"}})));
  EXPECT_FALSE(FindMatchingRule(rules, kAllow, roots, Req("Edit", {{"file_path", p + "/link/x"}})));
}

}  // namespace
}  // namespace zedod::permission
