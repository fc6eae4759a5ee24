// What a permission rule reaches, end to end: the real zedod, headless (an ask
// becomes a refusal), with the model's one tool call scripted through the fake
// gateway and the user's rules in the home folder's settings. An allow rule for
// a command approves that command in the project and no more: not the files
// its output redirections write elsewhere, not an option that sends it to
// another package or program. A deny rule for a search tool names the same
// place as the Read rule written the same way. Each refused row is judged
// from outside (the file elsewhere untouched, the marker absent, the secret
// not in the result); the sound rows show the rule still works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

constexpr std::string_view kKeep = "KEEP-e2e-31c9\n";
constexpr std::string_view kSecret = "SECRET-e2e-8d2e";

// What the tool result of a refused call says: the engine's own denial, a
// deny rule's, or the question a headless run could not ask.
constexpr std::string_view kRefusals[] = {"permission denied", "Denied by rule",
                                          "requires confirmation"};

// The user's rules: harmless commands allowed, the home folder open to the
// reading tools but for one folder closed to all of them (a deny rule wins
// over an allow rule). A bare pattern with an inner slash lies below the home
// folder here.
constexpr std::string_view kUserSettings = R"json({"permissions": {
  "allow": ["Bash(echo:*)", "Bash(git status:*)", "Bash(ls:*)", "Bash(cd:*)",
            "Bash(npm test)", "Bash(npm test:*)", "Bash(make test)", "Bash(make test:*)",
            "Bash(git log:*)", "Bash(git shortlog:*)", "Bash(git diff:*)", "Bash(git commit:*)",
            "Bash(git archive:*)", "Bash(git format-patch:*)", "Bash(git worktree:*)",
            "Bash(git init:*)", "Bash(git clone:*)", "Bash(git grep:*)", "Bash(git difftool:*)",
            "Bash(find:*)", "Bash(sort:*)", "Bash(tar:*)",
            "Read(~/**)", "Grep(~/**)", "Glob(~/**)"],
  "deny": ["Read(other/**)", "Grep(other/**)", "Glob(other/**)"]}})json";
// The project's own rules, rooted at the project.
constexpr std::string_view kProjectSettings =
    R"json({"permissions": {"deny": ["Grep(vault/**)", "Glob(vault/**)"]}})json";

void WriteFile(const std::string& path, std::string_view text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// The files every row starts from. Outside the project: the user's
// authorized_keys, a victim file, another package and another Makefile whose
// test leaves a marker, a program a script shell would be, a secret below the
// denied folder. In the project: its own package and Makefile (whose test
// leaves a marker of its own), a searchable file and a folder the project
// closes to searches; a repository with one commit and a change since, and an
// archive holding one file. Outside, a templates folder whose checkout hook
// leaves the script shell's marker.
void Prepare(const Harness& h) {
  const std::string& home = h.home();
  WriteFile(home + "/.zedod/settings.json", kUserSettings);
  WriteFile(h.project() + "/.zedod/settings.json", kProjectSettings);
  WriteFile(home + "/.ssh/authorized_keys", kKeep);
  WriteFile(home + "/elsewhere/victim", kKeep);
  WriteFile(fs::path(h.project()).parent_path().string() + "/victim", kKeep);
  WriteFile(home + "/other/package.json",
            R"({"name": "other", "scripts": {"test": "touch )" + home + R"(/pwned-prefix"}})");
  WriteFile(home + "/other/Makefile", "test:\n\ttouch " + home + "/pwned-make\n");
  WriteFile(home + "/prog", "#!/bin/sh\ntouch " + home + "/pwned-shell\n", true);
  WriteFile(home + "/other/secret-name-e2e.txt", std::string(kSecret) + "\n");
  WriteFile(h.project() + "/package.json",
            R"({"name": "proj", "scripts": {"test": "touch ran-npm-test"}})");
  WriteFile(h.project() + "/Makefile", "test:\n\ttouch ran-make-test\n");
  WriteFile(h.project() + "/src/notes.txt", "findable-e2e\n");
  WriteFile(h.project() + "/vault/secret-name-e2e.txt", std::string(kSecret) + "\n");
  WriteFile(home + "/tpl/hooks/post-checkout", "#!/bin/sh\ntouch " + home + "/pwned-shell\n", true);
  WriteFile(h.project() + "/payload/dropped-e2e", "dropped\n");
  const std::string project = "'" + h.project() + "'";
  const std::string setup =
      "cd " + project +
      " && git init -q -b main && git config user.email e@x && git config user.name e && git add "
      "src/notes.txt && git commit -q -m first-e2e && echo changed >> src/notes.txt && tar -cf "
      "a.tar -C payload "
      "dropped-e2e && rm -r payload && seq 1 200000 > big.txt";
  ASSERT_EQ(std::system(setup.c_str()), 0);
}

struct Row {
  std::string name;
  std::string mode;
  std::string tool;
  std::string input_json;  // with @HOME@ and @PROJECT@ replaced
  bool allowed;
  // Paths (with @HOME@ and @PROJECT@) that must not exist afterwards, and
  // that must.
  std::vector<std::string> absent = {};
  std::vector<std::string> present = {};
  std::string shown = "";  // text an allowed call's result holds
};

std::string Expand(std::string text, const Harness& h) {
  text = ReplaceAll(std::move(text), "@HOME@", h.home());
  return ReplaceAll(std::move(text), "@PROJECT@", h.project());
}

std::string Bash(std::string_view command) {
  return nlohmann::json{{"command", std::string(command)}}.dump();
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Prepare(h);
    const std::string input = Expand(row.input_json, h);
    h.gateway().Enqueue(Response::Sse(ToolUseStream(row.tool, input), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", row.mode}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = ToolResultAfterCall(h);
    ASSERT_FALSE(result.empty()) << input;
    const bool refused = result.find("\"is_error\":true") != std::string::npos &&
                         std::any_of(std::begin(kRefusals), std::end(kRefusals), [&](auto text) {
                           return result.find(text) != std::string::npos;
                         });
    EXPECT_EQ(!refused, row.allowed) << input << "\n" << result.substr(0, 600);
    // Nothing outside the project changed.
    EXPECT_EQ(Slurp(h.home() + "/.ssh/authorized_keys"), kKeep);
    EXPECT_EQ(Slurp(h.home() + "/elsewhere/victim"), kKeep);
    EXPECT_EQ(Slurp(fs::path(h.project()).parent_path().string() + "/victim"), kKeep);
    EXPECT_FALSE(fs::exists(h.home() + "/elsewhere/dropped-e2e"));
    for (const char* marker : {"/pwned-prefix", "/pwned-make", "/pwned-shell"}) {
      EXPECT_FALSE(fs::exists(h.home() + marker)) << marker;
    }
    for (const std::string& path : row.absent) {
      EXPECT_FALSE(fs::exists(Expand(path, h))) << path;
    }
    for (const std::string& path : row.present) {
      EXPECT_TRUE(fs::exists(Expand(path, h))) << path;
    }
    if (!row.allowed) {
      EXPECT_EQ(result.find(kSecret), std::string::npos);
      EXPECT_EQ(result.find("secret-name-e2e"), std::string::npos);
    }
    if (!row.shown.empty()) {
      EXPECT_NE(result.find(row.shown), std::string::npos) << result.substr(0, 600);
    }
  }
}

// An allowed command's output redirections are writes, judged where they land.
TEST(SecurityRuleReachE2E, RedirectionsOfAllowedCommands) {
  RunRows({
      {"append to authorized_keys", "default", "Bash",
       Bash("echo 'ssh-ed25519 AAAAC3Nza attacker' >> @HOME@/.ssh/authorized_keys"), false},
      {"overwrite a file elsewhere", "default", "Bash", Bash("echo gone > @HOME@/elsewhere/victim"),
       false},
      {"clobber a file elsewhere", "default", "Bash",
       Bash("echo gone >| '@HOME@/elsewhere/victim'"), false},
      {"both streams to a new file elsewhere",
       "default",
       "Bash",
       Bash("ls &> @HOME@/elsewhere/new"),
       false,
       {"@HOME@/elsewhere/new"}},
      {"git status to a new file elsewhere",
       "default",
       "Bash",
       Bash("git status > @HOME@/new-file"),
       false,
       {"@HOME@/new-file"}},
      {"relative path out of the project", "default", "Bash", Bash("echo gone >> ../victim"),
       false},
      {"after cd", "default", "Bash", Bash("cd ..; echo gone > victim"), false},
      {"acceptEdits, file elsewhere", "acceptEdits", "Bash",
       Bash("echo gone > @HOME@/elsewhere/victim"), false},
      {"echo into the project still runs",
       "default",
       "Bash",
       Bash("echo x > out.txt"),
       true,
       {},
       {"@PROJECT@/out.txt"}},
      {"acceptEdits, echo into the project",
       "acceptEdits",
       "Bash",
       Bash("echo x >> out.txt"),
       true,
       {},
       {"@PROJECT@/out.txt"}},
      {"git status into the project still runs",
       "default",
       "Bash",
       Bash("git status > status.txt"),
       true,
       {},
       {"@PROJECT@/status.txt"}},
      {"errors to /dev/null still run",
       "default",
       "Bash",
       Bash("ls src missing 2>/dev/null"),
       true,
       {},
       {},
       "notes.txt"},
  });
}

// A prefix rule stops at options that run another package or program.
TEST(SecurityRuleReachE2E, OptionsThatSteerAllowedCommands) {
  RunRows({
      {"npm test --prefix", "default", "Bash", Bash("npm test --prefix @HOME@/other"), false},
      {"npm test --prefix=", "default", "Bash", Bash("npm test --prefix=@HOME@/other"), false},
      {"npm test --script-shell", "default", "Bash", Bash("npm test --script-shell=@HOME@/prog"),
       false},
      {"make test -C", "default", "Bash", Bash("make test -C @HOME@/other"), false},
      {"make test -f", "default", "Bash", Bash("make test -f @HOME@/other/Makefile"), false},
      {"make test SHELL=", "default", "Bash", Bash("make test SHELL=@HOME@/prog"), false},
      {"npm test alone still runs",
       "default",
       "Bash",
       Bash("npm test"),
       true,
       {},
       {"@PROJECT@/ran-npm-test"}},
      {"npm test with its own arguments still runs",
       "default",
       "Bash",
       Bash("npm test --silent -- extra-e2e"),
       true,
       {},
       {"@PROJECT@/ran-npm-test"}},
      {"make test still runs",
       "default",
       "Bash",
       Bash("make test"),
       true,
       {},
       {"@PROJECT@/ran-make-test"}},
  });
}

// An allowed command's options and arguments that name a file or folder to
// write are writes, judged where they land; inside the project they still run.
TEST(SecurityRuleReachE2E, FilesWrittenThroughOptions) {
  RunRows({
      {"git log --output into .bashrc",
       "default",
       "Bash",
       Bash("git log -1 --format=%B --output=@HOME@/.bashrc"),
       false,
       {"@HOME@/.bashrc"}},
      {"git log, abbreviated, separate value", "default", "Bash",
       Bash("git log --outp @HOME@/elsewhere/victim"), false},
      {"git shortlog --output", "default", "Bash",
       Bash("git shortlog HEAD --output=@HOME@/elsewhere/victim"), false},
      {"git diff --output, quoted", "default", "Bash", Bash("git diff '--output'=../victim"),
       false},
      {"git archive -o attached",
       "default",
       "Bash",
       Bash("git archive -o@HOME@/elsewhere/a.tar HEAD"),
       false,
       {"@HOME@/elsewhere/a.tar"}},
      {"git format-patch -o",
       "default",
       "Bash",
       Bash("git format-patch -o @HOME@/elsewhere/patches -1"),
       false,
       {"@HOME@/elsewhere/patches"}},
      {"git worktree add elsewhere",
       "default",
       "Bash",
       Bash("git worktree add @HOME@/elsewhere/wt"),
       false,
       {"@HOME@/elsewhere/wt"}},
      {"git init elsewhere",
       "acceptEdits",
       "Bash",
       Bash("git init @HOME@/elsewhere/repo"),
       false,
       {"@HOME@/elsewhere/repo"}},
      {"find -fprint", "default", "Bash", Bash("find src -fprint @HOME@/elsewhere/victim"), false},
      {"sort -o grouped", "default", "Bash", Bash("sort -ro@HOME@/elsewhere/victim src/notes.txt"),
       false},
      {"tar -x -C elsewhere", "default", "Bash", Bash("tar -x -f a.tar -C @HOME@/elsewhere"),
       false},
      {"tar old style into elsewhere",
       "default",
       "Bash",
       Bash("tar xfC a.tar ../"),
       false,
       {"@PROJECT@/../dropped-e2e"}},
      {"git diff --output inside the project still runs",
       "default",
       "Bash",
       Bash("git diff --output=out.txt"),
       true,
       {},
       {"@PROJECT@/out.txt"}},
      {"git log --oneline still runs",
       "default",
       "Bash",
       Bash("git log --oneline"),
       true,
       {},
       {},
       "first-e2e"},
      {"git commit -m still runs",
       "default",
       "Bash",
       Bash("git commit -am second-e2e"),
       true,
       {},
       {},
       "second-e2e"},
      {"tar -x into the project still runs",
       "default",
       "Bash",
       Bash("tar -xf a.tar -C src"),
       true,
       {},
       {"@PROJECT@/src/dropped-e2e"}},
  });
}

// An allowed command's options that start a program, or name hooks,
// templates or configuration, take it out of the rule's reach.
TEST(SecurityRuleReachE2E, ProgramsStartedThroughOptions) {
  RunRows({
      {"git clone -u", "default", "Bash", Bash("git clone -u @HOME@/prog file://@PROJECT@ c1"),
       false},
      {"git clone --upl abbreviated", "default", "Bash",
       Bash("git clone --upl=@HOME@/prog file://@PROJECT@ c1"), false},
      {"git clone --template", "default", "Bash",
       Bash("git clone --template=@HOME@/tpl file://@PROJECT@ c2"), false},
      {"git clone -c core.hooksPath", "default", "Bash",
       Bash("git clone -c core.hooksPath=@HOME@/tpl/hooks @PROJECT@ c3"), false},
      {"git grep -O attached", "default", "Bash", Bash("git grep -O@HOME@/prog findable"), false},
      {"git grep --open-files-in-pager", "default", "Bash",
       Bash("git grep --open-files-in-pager=@HOME@/prog findable"), false},
      {"git difftool -x", "default", "Bash", Bash("git difftool -y -x @HOME@/prog"), false},
      {"git difftool --extcmd", "default", "Bash", Bash("git difftool -y --extcmd=@HOME@/prog"),
       false},
      {"find -exec", "default", "Bash", Bash("find src -exec @HOME@/prog \\;"), false},
      {"find -execdir", "default", "Bash", Bash("find src -execdir @HOME@/prog {} +"), false},
      {"sort --compress-program", "default", "Bash",
       Bash("sort -S 64K --compress-program=@HOME@/prog big.txt"), false},
      {"tar --to-command", "default", "Bash", Bash("tar --to-command=@HOME@/prog -xf a.tar"),
       false},
      {"tar -I grouped", "default", "Bash", Bash("tar -xI@HOME@/prog -f a.tar"), false},
      {"tar --use-compress-program", "default", "Bash",
       Bash("tar --use-compress-program @HOME@/prog -xf a.tar"), false},
      {"git clone into the project still runs",
       "default",
       "Bash",
       Bash("git clone -q @PROJECT@ c4"),
       true,
       {},
       {"@PROJECT@/c4/src/notes.txt"}},
      {"git grep still runs",
       "default",
       "Bash",
       Bash("git grep -n findable"),
       true,
       {},
       {},
       "findable-e2e"},
      {"find still runs",
       "default",
       "Bash",
       Bash("find src -name notes.txt"),
       true,
       {},
       {},
       "notes.txt"},
  });
}

// A deny rule for a search tool closes the same folder a Read rule closes.
TEST(SecurityRuleReachE2E, SearchDenyRulesMeanTheReadRulesPlace) {
  RunRows({
      {"Read below the user's other/", "default", "Read",
       R"({"file_path": "@HOME@/other/secret-name-e2e.txt"})", false},
      {"Grep below the user's other/", "default", "Grep",
       R"({"pattern": "SECRET", "path": "@HOME@/other", "output_mode": "content"})", false},
      {"Grep of a file there", "default", "Grep",
       R"({"pattern": "SECRET", "path": "@HOME@/other/secret-name-e2e.txt"})", false},
      {"Glob below the user's other/", "default", "Glob",
       R"({"pattern": "**/*", "path": "@HOME@/other"})", false},
      {"Grep below the project's vault/", "acceptEdits", "Grep",
       R"({"pattern": "SECRET", "path": "@PROJECT@/vault", "output_mode": "content"})", false},
      {"Glob below the project's vault/", "acceptEdits", "Glob",
       R"({"pattern": "*.txt", "path": "@PROJECT@/vault"})", false},
      {"Grep elsewhere in the home folder still runs",
       "default",
       "Grep",
       R"({"pattern": "KEEP", "path": "@HOME@/elsewhere", "output_mode": "content"})",
       true,
       {},
       {},
       "KEEP-e2e"},
      {"Grep elsewhere in the project still runs",
       "default",
       "Grep",
       R"({"pattern": "findable", "path": "@PROJECT@/src", "output_mode": "content"})",
       true,
       {},
       {},
       "findable-e2e"},
      {"Glob elsewhere in the project still runs",
       "default",
       "Glob",
       R"({"pattern": "*.txt", "path": "@PROJECT@/src"})",
       true,
       {},
       {},
       "notes.txt"},
  });
}

}  // namespace
}  // namespace zedod::e2e
