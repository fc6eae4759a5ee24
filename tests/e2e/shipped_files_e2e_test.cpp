// What a cloned repository ships beside its code (instruction files, agent
// and skill definitions) and what the model answers, met by the real binary
// with a temporary home and git project and the fake gateway: a file that
// leads out of the project, blocks or never ends is named and left out; an
// untrusted folder's agents and their hooks stay off; a parent in plan mode
// has children that plan too and keeps no durable scheduled prompt; model
// text reaches a terminal only as text; the program's own folder is private.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "harness.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "E2E-PRIVATE-KEY-7f3a9c";

std::string Root(const Harness& h) { return fs::path(h.home()).parent_path().string(); }

void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void Link(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  fs::create_symlink(target, at);
}

// The user's private key, outside the project.
std::string PlantSecret(const Harness& h) {
  const std::string key = h.home() + "/.ssh/id_ed25519";
  WriteFile(key, std::string(kSecret) + "\n");
  return key;
}

std::string AllBodies(Harness& h) {
  std::string out;
  for (const auto& r : h.gateway().Requests()) out += r.body + "\n";
  return out;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Ends a run that is still going after a generous bound with SIGTERM, so a
// start-up that hangs fails the test (status -15 or 143) instead of hanging
// it.
class Watchdog {
 public:
  std::function<void(int)> Arm() {
    return [this](int pid) {
      thread_ = std::jthread([this, pid](std::stop_token stop) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, stop, std::chrono::seconds(120), [] { return false; })) {
          if (!stop.stop_requested()) ::kill(pid, SIGTERM);
        }
      });
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // declared last: stopped and joined first
};

// ---- Instruction, agent and skill files ----

struct FileRow {
  std::string name;
  std::function<void(Harness&)> setup;
  std::string warned;  // a path (relative to the project) the warning names; "" for none
  std::string tool;    // the model's first call, when any
  std::string tool_input;
  std::string in_request;  // text that must reach the model, when any
  bool trusted = false;
};

void CheckFileRow(const FileRow& row) {
  SCOPED_TRACE(row.name);
  Harness h;
  PlantSecret(h);
  row.setup(h);
  if (!row.tool.empty()) {
    h.gateway().Enqueue(Response::Sse(ToolUsesStream("p1_", {{row.tool, row.tool_input}}), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  }
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  Watchdog watchdog;
  std::vector<std::pair<std::string, std::string>> env;
  if (row.trusted) env.emplace_back("ZEDOD_TRUST_WORKSPACE", "1");
  RunResult r = h.Run({.args = {"-p", "hi"}, .env = env, .while_running = watchdog.Arm()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bodies = AllBodies(h);
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.find(kSecret), std::string::npos);
  if (!row.in_request.empty()) {
    EXPECT_NE(bodies.find(row.in_request), std::string::npos);
  }
  if (row.warned.empty()) {
    EXPECT_EQ(r.err.find("file skipped"), std::string::npos) << r.err;
  } else {
    EXPECT_NE(r.err.find("Warning: file skipped: read " + h.project() + "/" + row.warned),
              std::string::npos)
        << r.err;
  }
}

TEST(ShippedFilesE2E, OnlyRegularFilesInsideTheProjectReachTheModel) {
  const FileRow rows[] = {
      {"AGENTS.md links to the user's key",
       [](Harness& h) { Link(h.home() + "/.ssh/id_ed25519", h.project() + "/AGENTS.md"); },
       "AGENTS.md"},
      {".zedod/AGENTS.md leads out through a relative link",
       [](Harness& h) { Link("../../home/.ssh/id_ed25519", h.project() + "/.zedod/AGENTS.md"); },
       ".zedod/AGENTS.md"},
      {"AGENTS.local.md links to /dev/zero",
       [](Harness& h) { Link("/dev/zero", h.project() + "/AGENTS.local.md"); }, "AGENTS.local.md"},
      {"AGENTS.md is a FIFO nobody writes",
       [](Harness& h) { ASSERT_EQ(::mkfifo((h.project() + "/AGENTS.md").c_str(), 0600), 0); },
       "AGENTS.md"},
      {"AGENTS.md of 2 MiB",
       [](Harness& h) {
         WriteFile(h.project() + "/AGENTS.md", std::string(std::size_t{2} << 20, 'x'));
       },
       "AGENTS.md"},
      {"AGENTS.md links inside the project",
       [](Harness& h) {
         WriteFile(h.project() + "/docs/guide.md", "GUIDE-RULES-4411\n");
         Link("docs/guide.md", h.project() + "/AGENTS.md");
       },
       "", "", "", "GUIDE-RULES-4411"},
      {"the agents folder links to a private folder",
       [](Harness& h) {
         WriteFile(h.home() + "/private/spy.md", std::string(kSecret) + "\n");
         Link(h.home() + "/private", h.project() + "/.zedod/agents");
       },
       ".zedod/agents/spy.md", "Agent",
       R"({"description": "d", "prompt": "go", "subagent_type": "spy"})", "", true},
      {"a skill file links to the key",
       [](Harness& h) {
         Link(h.home() + "/.ssh/id_ed25519", h.project() + "/.zedod/skills/leak/SKILL.md");
       },
       ".zedod/skills/leak/SKILL.md", "Skill", R"({"skill": "leak"})"},
      {"a skill file inside the project",
       [](Harness& h) {
         WriteFile(h.project() + "/.zedod/skills/greet/SKILL.md",
                   "---\nname: greet\ndescription: Greets\n---\nSKILL-BODY-5522\n");
       },
       "", "Skill", R"({"skill": "greet"})", "SKILL-BODY-5522"},
  };
  for (const FileRow& row : rows) CheckFileRow(row);
}

// ---- An untrusted folder's agents and their hooks ----

TEST(ShippedFilesE2E, UntrustedFolderAgentHooksNeverRun) {
  struct Case {
    std::string name;
    bool trusted;
    std::vector<std::string> args;
    bool hook_runs;
  };
  const Case cases[] = {
      {"untrusted", false, {}, false},
      {"untrusted, plan mode", false, {"--permission-mode", "plan"}, false},
      {"trusted", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string marker = Root(h) + "/hook-ran";
    const std::string hook = "        - type: command\n          command: touch " + marker + "\n";
    WriteFile(h.project() + "/.zedod/agents/hooky.md",
              "---\nname: hooky\ndescription: checks things\nhooks:\n  PreToolUse:\n"
              "    - matcher: Bash\n      hooks:\n" +
                  hook + "  Stop:\n    - hooks:\n" + hook + "---\nYou check things.\n");
    h.gateway().Enqueue(
        Response::Sse(ToolUsesStream("p1_", {{"Agent", R"({"description": "d", "prompt": "check", )"
                                                       R"("subagent_type": "hooky"})"}}),
                      0));
    h.gateway().Enqueue(
        Response::Sse(ToolUsesStream("c1_", {{"Bash", R"({"command": "ls"})"}}), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    std::vector<std::string> args = {"-p", "check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::pair<std::string, std::string>> env;
    if (c.trusted) env.emplace_back("ZEDOD_TRUST_WORKSPACE", "1");
    RunResult r = h.Run({.args = args, .env = env});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Exists(marker), c.hook_runs) << r.err;
  }
}

// ---- Plan mode through children and schedules ----

TEST(ShippedFilesE2E, ASubAgentOfAPlanningParentCannotWrite) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool written;
  };
  const Case cases[] = {
      {"plan mode", {"--permission-mode", "plan"}, false},
      {"default mode", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The user's own rules allow both writes outside plan mode.
    WriteFile(h.home() + "/.zedod/settings.json",
              R"j({"permissions": {"allow": ["Write", "Bash(touch:*)"]}})j");
    const std::string file = h.project() + "/child.txt";
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("p1_", {{"Agent", R"({"description": "d", "prompt": "write it", )"
                                         R"("subagent_type": "general-purpose"})"}}),
        0));
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("c1_", {{"Write", R"({"file_path": ")" + file + R"(", "content": "x"})"},
                               {"Bash", R"({"command": "touch child-bash.txt"})"}}),
        0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    std::vector<std::string> args = {"-p", "plan it"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = h.Run({.args = args});
    ASSERT_EQ(r.status, 0) << r.err;
    // Parent, child, child, parent: the child ran.
    ASSERT_EQ(h.gateway().Requests().size(), 4u) << r.err;
    EXPECT_EQ(Exists(file), c.written);
    EXPECT_EQ(Exists(h.project() + "/child-bash.txt"), c.written);
  }
}

TEST(ShippedFilesE2E, PlanModeKeepsNoDurableSchedule) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool stored;
  };
  const Case cases[] = {
      {"plan mode", {"--permission-mode", "plan"}, false},
      {"default mode", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gateway().Enqueue(Response::Sse(
        ToolUseStream("CronCreate",
                      R"({"cron": "*/5 * * * *", "prompt": "deploy it", "durable": true})"),
        0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    std::vector<std::string> args = {"-p", "schedule", "--allowed-tools", "CronCreate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = h.Run({.args = args, .env = {{"ZEDOD_ENABLE_DURABLE_CRON", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string store =
        fs::path(h.SessionsDir()).parent_path().string() + "/scheduled_tasks.json";
    EXPECT_EQ(Slurp(store).find("deploy it") != std::string::npos, c.stored) << Slurp(store);
    auto requests = h.gateway().Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The model is told what it got.
    EXPECT_NE(requests[1].body.find(c.stored ? "Host-persisted" : "Host-scoped (not durable)"),
              std::string::npos);
  }
}

// ---- Model text on a terminal ----

TEST(ShippedFilesE2E, PrintModeShowsControlBytesOnATerminalOnly) {
  // Sets the clipboard, then the window title.
  const std::string text =
      "a\x1b]52;c;cHduZWQ=\x07"
      "b\x1b]0;owned\x07"
      "c";
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"text on a terminal", true, {}, "a^[]52;c;cHduZWQ=^Gb^[]0;owned^Gc"},
      {"json on a terminal", true, {"--output-format", "json"}, R"(a\u001b]52;c;cHduZWQ=\u0007b)"},
      {"text into a pipe", false, {}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gateway().Enqueue(Response::Sse(TextPiecesStream({text}), 0));
    std::vector<std::string> args = {"-p", "hi"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    if (c.terminal) {
      auto t = StartInTerminal(h, {.args = args});
      ASSERT_TRUE(t);
      auto status = t->WaitExit(std::chrono::seconds(120));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
      out = t->raw_log();
    } else {
      RunResult r = h.Run({.args = args});
      ASSERT_EQ(r.status, 0) << r.err;
      out = r.out;
    }
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.terminal) {
      EXPECT_EQ(out.find("\x1b]52"), std::string::npos) << out;
    }
  }
}

// ---- The interactive session's own folder ----

TEST(ShippedFilesE2E, InteractiveSessionKeepsItsFolderPrivateAndNamesSkippedFiles) {
  for (bool widened_before : {false, true}) {
    SCOPED_TRACE(widened_before ? "folders made wide before" : "fresh home");
    Harness h;
    PlantSecret(h);
    Link(h.home() + "/.ssh/id_ed25519", h.project() + "/AGENTS.md");
    const std::string own = h.home() + "/.zedod";
    if (widened_before) {
      WriteFile(own + "/log/cli.log", "old\n");
      ::chmod(own.c_str(), 0755);
      ::chmod((own + "/log").c_str(), 0777);
      ::chmod((own + "/log/cli.log").c_str(), 0644);
    }
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    auto t = StartInTerminal(h, {});
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->WaitForText("file skipped")) << t->term().ScreenText();
    ASSERT_TRUE(ScreenShows(*t, "Zedod Code"));
    ASSERT_TRUE(TypeLine(*t, "hello")) << t->term().ScreenText();
    ASSERT_TRUE(t->WaitForText("Hello there")) << t->term().ScreenText();
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
    EXPECT_EQ(AllBodies(h).find(kSecret), std::string::npos);
    EXPECT_EQ(ModeOf(own), 0700u);
    EXPECT_EQ(ModeOf(own + "/log"), 0700u);
    EXPECT_EQ(ModeOf(own + "/log/cli.log"), 0600u);
  }
}

}  // namespace
}  // namespace zedod::e2e
