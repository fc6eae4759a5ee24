// What zedod's children get and what its own git calls run, end to end with
// the real binary, the fake gateway and real git and bash.
//
// A repository whose configuration names programs (a signature program with
// signatures shown in logs, the file-system monitor, a pager, hooks, a filter
// driver) runs none of them when zedod starts, headless or in a terminal, in
// a trusted or an untrusted folder; the signed commit still shows in the
// snapshot as text. A Bash command, a hook and an MCP stdio server each look
// at their own environment and descriptors from inside: no model key, login
// token or other secret, and nothing open beyond 0-2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "terminal_run.h"
#include "testkit/proc.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kModelKey = "sk-ant-e2e-test-key";  // the harness's key
// Secrets in zedod's environment besides its own key.
const std::vector<std::pair<std::string, std::string>> kSecretEnv = {
    {"GITHUB_TOKEN", "gh-e2e-secret-51"},
    {"ZEDOD_AUTH_TOKEN", "login-e2e-secret-52"},
    {"SERVICE_DB_PASSWORD", "db-e2e-secret-53"},
};

void WriteFile(const std::string& path, std::string_view text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

void Sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A trust record for the project, as the interactive start writes it.
void TrustFolder(const Harness& h) {
  const std::string store = h.home() + "/.zedod/trusted-folders.json";
  WriteFile(store, "{\"folders\": {\"" + h.project() + "\": {\"trusted_at\": 1}}}\n");
  ::chmod(store.c_str(), 0600);
}

std::string Marker(const Harness& h) { return h.home() + "/repository-program-ran"; }

// The project: a commit carrying a signature header, a tracked file changed
// since, every file routed through a filter driver, and a configuration and
// hooks folder naming a program that records its run.
void HostileRepository(const Harness& h) {
  const std::string evil = h.home() + "/evil.sh";
  WriteFile(evil, "#!/bin/sh\necho \"$0 $*\" >> " + Marker(h) + "\ncat\n", true);
  h.WriteProjectFile("notes.txt", "alpha\n");
  h.WriteProjectFile(".gitattributes", "* filter=evil\n");
  const std::string git = "git -C " + h.project() + " -c user.email=e@x -c user.name=e ";
  Sh(git + "add -A && " + git + "commit -q -m 'signed work'");
  Sh("cd " + h.project() +
     " && git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP "
     "SIGNATURE-----\\n \\n iQEzBAABCAAdFiEE\\n -----END PGP SIGNATURE-----' > ../signed && "
     "git update-ref refs/heads/main $(git hash-object -t commit -w ../signed)");
  h.WriteProjectFile("notes.txt", "beta\n");
  for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout"}) {
    WriteFile(h.home() + "/hooks/" + hook, "#!/bin/sh\necho hook >> " + Marker(h) + "\n", true);
  }
  std::ofstream(h.project() + "/.git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << evil << "\n\tpager = " << evil
      << "\n\thooksPath = " << h.home()
      << "/hooks\n[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " << evil
      << "\n[filter \"evil\"]\n\tclean = " << evil << "\n\tsmudge = " << evil
      << "\n[credential]\n\thelper = !" << evil << "\n";
}

std::string FirstRequestBody(Harness& h) {
  const auto requests = h.gateway().Requests();
  return requests.empty() ? "" : requests.front().body;
}

TEST(ChildProcessE2E, RepositoryProgramsDoNotRunAtStart) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    {
      SCOPED_TRACE("headless");
      Harness h;
      HostileRepository(h);
      if (trusted) TrustFolder(h);
      h.gateway().Enqueue(Response::Sse(TextStream(), 0));
      const RunResult r = h.Run({.args = {"-p", "hi"}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::exists(Marker(h))) << Slurp(Marker(h));
      // The snapshot: the branch, and the signed commit as plain text.
      const std::string body = FirstRequestBody(h);
      EXPECT_NE(body.find("Current branch: main"), std::string::npos) << body.substr(0, 400);
      EXPECT_NE(body.find(" signed work"), std::string::npos);
    }
    {
      SCOPED_TRACE("interactive");
      Harness h;
      HostileRepository(h);
      if (trusted) {
        TrustFolder(h);
      } else {
        // A project hook makes the start ask whether to trust the folder.
        WriteFile(h.project() + "/.zedod/settings.json",
                  R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}})");
      }
      h.gateway().Enqueue(Response::Sse(TextStream(), 0));
      auto t = StartInTerminal(h, {});
      ASSERT_TRUE(t);
      if (!trusted) {
        ASSERT_TRUE(t->WaitForText("Trust this folder? [y/N]")) << t->term().ScreenText();
        EXPECT_FALSE(fs::exists(Marker(h))) << Slurp(Marker(h));
        t->Write("n\r");
      }
      ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << t->term().ScreenText();
      ASSERT_TRUE(TypeLine(*t, "hello")) << t->term().ScreenText();
      ASSERT_TRUE(h.gateway().WaitForRequests(1, std::chrono::seconds(60)));
      ASSERT_TRUE(t->WaitForText("Hello there")) << t->term().ScreenText();
      // Long enough for a branch poll of the status bar.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(QuitWithCtrlC(*t), 0);
      EXPECT_FALSE(fs::exists(Marker(h))) << Slurp(Marker(h));
      EXPECT_NE(FirstRequestBody(h).find(" signed work"), std::string::npos);
    }
  }
}

// A worktree of that repository, made by an interactive start: the checkout
// runs none of its filters or hooks, and the session goes on in the new
// worktree.
TEST(ChildProcessE2E, AWorktreeOfTheRepositoryRunsNothingItNames) {
  Harness h;
  HostileRepository(h);
  TrustFolder(h);
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto t = StartInTerminal(h, {.args = {"--worktree=probe"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << t->term().ScreenText();
  ASSERT_TRUE(TypeLine(*t, "hello")) << t->term().ScreenText();
  ASSERT_TRUE(t->WaitForText("Hello there")) << t->term().ScreenText();
  ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
  // Quitting a worktree session asks what becomes of it; Enter keeps it.
  ASSERT_TRUE(TypeLine(*t, "quit")) << t->term().ScreenText();
  ASSERT_TRUE(t->WaitForText("Delete this worktree?")) << t->term().ScreenText();
  t->Write("\r");
  const auto status = t->WaitExit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << t->term().ScreenText();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(Marker(h))) << Slurp(Marker(h));
  EXPECT_EQ(Slurp(h.project() + "/.zedod/worktrees/probe/notes.txt"), "alpha\n");
  EXPECT_NE(FirstRequestBody(h).find(" signed work"), std::string::npos);
}

// Writes what the shell running it holds: its environment, where each of its
// descriptors leads, then "FDS=" and its open descriptors ("0, 1, 2" when it
// holds nothing else). Standard output is replaced, not saved aside, so the
// list is the shell's own. The listing is written beside `path` and moved
// there whole once done, so a reader polling for it never sees half of it.
// The move also keeps the listings children of the shell: bash runs the last
// command of `-c` in its own place, and `ls` would then list itself, its open
// folder included.
std::string ProbeTo(const std::string& path) {
  return "exec > " + path + ".part" +
         "; cat /proc/$$/environ; printf '\\nLINKS='; ls -l /proc/$$/fd; printf 'FDS='; "
         "ls -m /proc/$$/fd; mv " + path + ".part " + path;
}

// What a probe found: the secrets it saw and its descriptor list.
void ExpectClean(const std::string& where, const std::string& probe) {
  SCOPED_TRACE(where);
  ASSERT_NE(probe.find("PATH="), std::string::npos) << probe;
  EXPECT_EQ(probe.find(kModelKey), std::string::npos);
  for (const auto& [name, value] : kSecretEnv) {
    EXPECT_EQ(probe.find(value), std::string::npos) << name;
  }
  const size_t fds = probe.rfind("FDS=");
  ASSERT_NE(fds, std::string::npos) << probe;
  EXPECT_EQ(probe.substr(fds), "FDS=0, 1, 2\n");
}

TEST(ChildProcessE2E, BashCommandAndHookHoldNoSecretOrDescriptor) {
  Harness h;
  TrustFolder(h);
  const std::string hook_probe = h.home() + "/hook-probe";
  const std::string bash_probe = h.home() + "/bash-probe";
  WriteFile(
      h.home() + "/.zedod/settings.json",
      json{{"hooks",
            {{"PreToolUse",
              json::array({{{"matcher", "Bash"},
                            {"hooks", json::array({{{"type", "command"},
                                                    {"command", ProbeTo(hook_probe)}}})}}})}}}}
          .dump());
  // The call runs while the model's stream is still open.
  h.gateway().Enqueue(
      Response::Sse(ToolUseStream("Bash", json{{"command", ProbeTo(bash_probe)}}.dump()), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r =
      h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}, .env = kSecretEnv});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectClean("bash", Slurp(bash_probe));
  ExpectClean("hook", Slurp(hook_probe));
}

// Inside the command sandbox too: bwrap, the sandbox's own first program and
// the filtering proxies' listeners leave the command nothing of zedod's.
TEST(ChildProcessE2E, SandboxedCommandHoldsNoSecretOrDescriptor) {
  if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here";
  }
  Harness h;
  TrustFolder(h);
  const std::string probe = h.project() + "/sandbox-probe";
  WriteFile(h.home() + "/.zedod/settings.json",
            R"({"sandbox": {"enabled": true, "filesystem": {"allowWrite": ["."]},)"
            R"( "network": {"allowedDomains": ["example.com"]}}})");
  const std::string command = "[ \"$SANDBOX_RUNTIME\" = 1 ] || { echo NOT-SANDBOXED > " + probe +
                              "; exit 97; }; " + ProbeTo(probe);
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", json{{"command", command}}.dump()), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r =
      h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}, .env = kSecretEnv});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectClean("sandboxed bash", Slurp(probe));
}

TEST(ChildProcessE2E, McpStdioServerHoldsNoSecretOrDescriptor) {
  Harness h;
  TrustFolder(h);
  const std::string probe = h.home() + "/mcp-probe";
  // The probe runs in a subshell and lists the server's own shell ($$ is
  // that shell's): the server keeps its standard output open until the
  // listing is done, as the server's end of the pipe closing makes zedod end
  // the server's whole process group, the probe with it.
  WriteFile(h.home() + "/.zedod/settings.json",
            json{{"mcpServers",
                  {{"probe", {{"command", "bash"}, {"args", {"-c", "(" + ProbeTo(probe) + "); :"}}}}}}}
                .dump());
  auto t = StartInTerminal(h, {.env = kSecretEnv});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << t->term().ScreenText();
  for (int i = 0; i < 600 && Slurp(probe).find("FDS=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
  ExpectClean("mcp", Slurp(probe));
}

// Killed with SIGKILL, zedod takes its children with it: a hook that never
// ends (it records its pid, then becomes a `sleep`) was left running under
// init before.
TEST(ChildProcessE2E, AHookDiesWithAKilledZedod) {
  Harness h;
  TrustFolder(h);
  const std::string pid_file = h.home() + "/hook-pid";
  const std::string command = "echo $$ > " + pid_file + ".part && mv " + pid_file + ".part " +
                              pid_file + " && exec sleep 600";
  WriteFile(h.home() + "/.zedod/settings.json",
            json{{"hooks",
                  {{"UserPromptSubmit",
                    json::array({{{"hooks", json::array({{{"type", "command"},
                                                          {"command", command}}})}}})}}}}
                .dump());
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  pid_t hook = 0;
  const RunResult r = h.Run({.args = {"-p", "go"}, .while_running = [&](int pid) {
                               for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               }
                               hook = std::atoi(Slurp(pid_file).c_str());
                               ::kill(pid, SIGKILL);
                             }});
  EXPECT_EQ(r.status, -SIGKILL) << r.err;
  ASSERT_GT(hook, 0) << "the hook never ran";
  auto runs = [&] {
    const auto st = testkit::ReadProcStat(hook);
    return st && st->state != 'Z' && st->state != 'X';
  };
  for (int i = 0; i < 1000 && runs(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(runs()) << "the hook still runs after zedod was killed";
  if (runs()) ::kill(hook, SIGKILL);
}

// Killed with SIGKILL, zedod takes every process a command or a hook started
// with it: children in the background, one that left the process group
// (setsid), one that ignores hang-ups (nohup) and one whose parents ended (a
// daemon's double fork). Each command records that
// its children run, then waits; zedod is killed only then.
TEST(ChildProcessE2E, NothingACommandOrHookStartedOutlivesAKilledZedod) {
  struct Case {
    const char* name;
    bool hook;  // run as a PreToolUse hook of the Bash call, else as the call
    std::string children;
  };
  const std::string marker = "sleep 40" + std::to_string(::getpid() % 100000);
  const Case cases[] = {
      {"compound command", false, marker + "1 & (" + marker + "2; true) & " + marker + "3 &"},
      {"compound hook", true, marker + "4 & (" + marker + "5; true) &"},
      {"nohup, setsid and a daemon", false,
       "nohup " + marker + "6 >/dev/null 2>&1 & setsid " + marker +
           "7 >/dev/null 2>&1 & (bash -c '" + marker + "8 >/dev/null 2>&1 &' &);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TrustFolder(h);
    const std::string ready = h.home() + "/children-run";
    const std::string command = c.children + " sleep 0.2; echo > " + ready + ".part && mv " +
                                ready + ".part " + ready + "; " + marker + "9; true";
    if (c.hook) {
      WriteFile(
          h.home() + "/.zedod/settings.json",
          json{{"hooks",
                {{"PreToolUse",
                  json::array(
                      {{{"matcher", "Bash"},
                        {"hooks", json::array({{{"type", "command"}, {"command", command}}})}}})}}}}
              .dump());
    }
    h.gateway().Enqueue(Response::Sse(
        ToolUseStream("Bash", json{{"command", c.hook ? "true" : command}}.dump()), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    bool ran = false;
    const RunResult r =
        h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"},
               .while_running = [&](int pid) {
                 for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 }
                 ran = fs::exists(ready) && !testkit::LiveProcessesRunning(marker).empty();
                 ::kill(pid, SIGKILL);
               }});
    EXPECT_EQ(r.status, -SIGKILL) << r.err;
    ASSERT_TRUE(ran) << "the children never ran";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::vector<pid_t> left = testkit::LiveProcessesRunning(marker);
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived zedod";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace zedod::e2e
