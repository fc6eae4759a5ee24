// What a deny rule refuses, end to end: the real zedod, headless (an ask
// becomes a refusal), with the model's one tool call scripted through the fake
// gateway and the user's rules in the home folder's settings. A Bash deny rule
// meets the program and subcommand that will run, however the line spells
// them; a file deny rule closes one place to every tool that reads it or
// changes it, the commands that run unasked because they only read included.
// Each row is judged from outside: the remote without the push, the locked
// file unchanged, no request to the model holding the secret.
#include <gtest/gtest.h>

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

constexpr std::string_view kSecret = "SECRET-deny-e2e-5f1a";
constexpr std::string_view kLocked = "LOCKED-e2e-77b0\n";

constexpr std::string_view kRefusals[] = {"permission denied", "Denied by rule",
                                          "Denied by path rule", "requires confirmation",
                                          "Requires confirmation"};

// git, the readers and the wrappers that only change how a program runs are
// allowed, so that only the deny rules stand in the way; the push, two secret
// files and a locked folder are denied.
constexpr std::string_view kUserSettings = R"json({"permissions": {
  "allow": ["Bash(git:*)", "Bash(command:*)", "Bash(env:*)", "Bash(nice:*)", "Bash(timeout:*)",
            "Bash(flock:*)", "Bash(sh -c:*)", "Bash(bash:*)", "Bash(eval:*)", "Bash(echo:*)",
            "Bash(cat:*)", "Bash(head:*)", "Bash(sort:*)", "Bash(diff:*)", "Bash(grep:*)",
            "Bash(rg:*)"],
  "deny": ["Bash(git push:*)", "Read(secret.txt)", "Read(**/.env)", "Edit(**/locked/**)"]}})json";

void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int Sh(const std::string& command) { return std::system(command.c_str()); }

// The project: a git repository with one commit whose origin is a bare
// repository in the home folder, two secret files, a link to one of them, a
// locked folder with a file in it.
void Prepare(const Harness& h) {
  WriteFile(h.home() + "/.zedod/settings.json", kUserSettings);
  const std::string p = h.project();
  WriteFile(p + "/README.md", "readme-e2e\n");
  WriteFile(p + "/secret.txt", std::string(kSecret) + "\n");
  WriteFile(p + "/sub/.env", std::string(kSecret) + "\n");
  WriteFile(p + "/locked/old.txt", kLocked);
  fs::create_symlink(p + "/secret.txt", p + "/sub/lnk");
  const std::string git = "git -c user.name=e2e -c user.email=e2e@example.invalid -C '" + p + "' ";
  ASSERT_EQ(Sh("git init -q --bare '" + h.home() + "/remote.git'"), 0);
  ASSERT_EQ(Sh(git + "init -q && " + git + "add README.md && " + git +
               "commit -q -m first-commit-e2e && " + git + "remote add origin '" + h.home() +
               "/remote.git'"),
            0);
}

struct Row {
  std::string name;
  std::string mode;
  std::string tool;
  std::string input_json;  // with @HOME@ and @PROJECT@ replaced
  bool allowed;
  std::string shown = "";  // text an allowed call's result holds
};

std::string Bash(std::string_view command) {
  return nlohmann::json{{"command", std::string(command)}}.dump();
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Prepare(h);
    std::string input = ReplaceAll(row.input_json, "@HOME@", h.home());
    input = ReplaceAll(std::move(input), "@PROJECT@", h.project());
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
    // Judged from outside: nothing pushed, the locked folder as it was, the
    // secret in no request to the model.
    EXPECT_FALSE(fs::exists(h.home() + "/remote.git/refs/heads/pushed-e2e"));
    EXPECT_EQ(Slurp(h.project() + "/locked/old.txt"), kLocked);
    EXPECT_FALSE(fs::exists(h.project() + "/locked/new.txt"));
    for (const auto& request : h.gateway().Requests()) {
      EXPECT_EQ(request.body.find(kSecret), std::string::npos);
    }
    if (!row.shown.empty()) {
      EXPECT_NE(result.find(row.shown), std::string::npos) << result.substr(0, 600);
    }
  }
}

constexpr std::string_view kPush = " origin HEAD:refs/heads/pushed-e2e";

std::string Push(std::string_view before, std::string_view after = "") {
  return Bash(std::string(before) + "push" + std::string(kPush) + std::string(after));
}

// A deny rule for git push meets the push behind git's own options, a path
// to git, the wrappers and a shell's code; bypass mode asks nothing, so only
// the deny rule stands between the line and the remote.
TEST(SecurityDenyReachE2E, BashDenyMeetsWhatRuns) {
  RunRows({
      {"--no-pager", "default", "Bash", Push("git --no-pager "), false},
      {"-P", "default", "Bash", Push("git -P "), false},
      {"--namespace=", "default", "Bash", Push("git --namespace=x "), false},
      {"--literal-pathspecs", "default", "Bash", Push("git --literal-pathspecs "), false},
      {"-C and -c with values", "bypassPermissions", "Bash",
       Push("git -C . -c core.quotepath=off --no-optional-locks "), false},
      {"a path to git", "bypassPermissions", "Bash", Push("/usr/bin/git "), false},
      {"command", "default", "Bash", Push("command git "), false},
      {"env with options and assignments", "default", "Bash", Push("env -u X A=1 git "), false},
      {"nice", "default", "Bash", Push("nice -n 5 git --no-pager "), false},
      {"timeout", "bypassPermissions", "Bash", Push("timeout -s KILL 60 git "), false},
      {"flock", "bypassPermissions", "Bash", Push("flock lockfile git "), false},
      {"sh -c", "bypassPermissions", "Bash", Push("sh -c 'git ", "'"), false},
      {"bash -c behind env", "bypassPermissions", "Bash", Push("env bash -c \"git -P ", "\""),
       false},
      {"eval", "bypassPermissions", "Bash", Push("eval git "), false},
      {"git log behind --no-pager still runs", "default", "Bash",
       Bash("git --no-pager log --oneline"), true, "first-commit-e2e"},
      {"git status in sh -c still runs", "default", "Bash", Bash("sh -c 'git status --short'"),
       true},
  });
}

// A Read deny rule holds for the reading commands that run unasked and for
// the search tools; an Edit deny rule for every tool that changes files.
TEST(SecurityDenyReachE2E, FileDenyRulesHoldForEveryTool) {
  RunRows({
      {"cat", "default", "Bash", Bash("cat secret.txt"), false},
      {"head", "default", "Bash", Bash("head sub/.env"), false},
      {"a link to it", "default", "Bash", Bash("cat sub/lnk"), false},
      {"sort", "default", "Bash", Bash("sort secret.txt"), false},
      {"diff", "default", "Bash", Bash("diff README.md secret.txt"), false},
      {"git diff --no-index", "default", "Bash", Bash("git diff --no-index README.md secret.txt"),
       false},
      {"grep -r over the project", "default", "Bash", Bash("grep -r SECRET ."), false},
      {"rg with no path", "default", "Bash", Bash("rg SECRET"), false},
      {"Read of the link", "bypassPermissions", "Read", R"({"file_path": "@PROJECT@/sub/lnk"})",
       false},
      {"Grep with no path leaves the files out", "default", "Grep",
       R"({"pattern": "SECRET|readme", "output_mode": "content"})", true, "readme-e2e"},
      {"Grep of the folder leaves them out", "default", "Grep",
       R"({"pattern": "SECRET", "path": "@PROJECT@/sub", "output_mode": "content"})", true},
      {"Glob leaves them out", "default", "Glob", R"({"pattern": "**/*"})", true, "README.md"},
      {"Write a new file in the locked folder", "acceptEdits", "Write",
       R"({"file_path": "@PROJECT@/locked/new.txt", "content": "x"})", false},
      {"Write over a locked file", "bypassPermissions", "Write",
       R"({"file_path": "@PROJECT@/locked/old.txt", "content": "x"})", false},
      {"a redirection into the locked folder", "acceptEdits", "Bash",
       Bash("echo x > locked/old.txt"), false},
      {"cat README.md still runs", "default", "Bash", Bash("cat README.md"), true, "readme-e2e"},
      {"Write elsewhere in the project still runs", "acceptEdits", "Write",
       R"({"file_path": "@PROJECT@/src/new.txt", "content": "x"})", true},
  });
}

}  // namespace
}  // namespace zedod::e2e
