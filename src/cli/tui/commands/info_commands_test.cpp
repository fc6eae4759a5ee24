// The information, account and panel commands: the texts they build, the
// /sandbox grammar, and how the handlers use the session's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panels/mcp_panel.h"
#include "cli/tui/panels/memory_panel.h"
#include "cli/tui/panels/sandbox_panel.h"
#include "cli/tui/pluginmgr/team_panel.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// Fills the optional fields so that each line of the status text appears; Variants then changes
// one thing at a time. otel_capture is not set here, yet the expected text says "Capture: true",
// so the tests rely on that default.
StatusFacts FullFacts() {
  StatusFacts f;
  f.version = "v1.2.3";
  f.session_id = "s-1";
  f.session_title = "Fix the build";
  f.cwd = "/work/p";
  f.user_display = "Ada";
  f.workspace_name = "Team";
  f.model_name = "Sonnet";
  f.permission_mode = "acceptEdits";
  f.messages = 4;
  f.skills = 2;
  f.agents = 3;
  f.sandbox = StatusFacts::Sandbox{true, true, "", "linux"};
  f.has_intent_extractor = true;
  f.task_id = "t-9";
  f.otel_endpoint = "http://otel:4318";
  f.credits_text = "12.50";
  f.credits_consumed = 0.25;
  f.context_window = 200000;
  f.context_tokens = 50000;
  return f;
}

// The exact text fixes order and formatting together. The mode acceptEdits is displayed as "auto",
// credits get four decimals (0.25 becomes 0.2500), and 50000 of 200000 tokens gives 50k / 200k and
// 25%.
TEST(StatusText, EveryLineInOrder) {
  EXPECT_EQ(StatusString(FullFacts()),
            "- **Version:** v1.2.3\n"
            "- **Session:** s-1\n"
            "- **Session name:** Fix the build\n"
            "- **CWD:** /work/p\n"
            "- **User:** Ada\n"
            "- **Workspace:** Team\n"
            "- **Model:** Sonnet\n"
            "- **Permission Mode:** auto\n"
            "- **Messages:** 4  ·  Skills: 2  ·  Agents: 3\n"
            "- Sandbox: on (on) on linux\n"
            "- **Task:** t-9\n"
            "- **OTel:** http://otel:4318  ·  Capture: true\n"
            "\n"
            "- **Credits:** 0.2500 consumed  ·  12.50 remaining\n"
            "- **Context:** 50k / 200k  (25%)\n"
            "\n");
}

// Lines without a value vanish instead of showing blanks, but the credits line and the empty lines
// around it remain. The task line is absent here, whereas Variants gets "none" for an empty
// task_id when has_intent_extractor is set.
TEST(StatusText, OptionalLinesLeftOut) {
  StatusFacts f;
  f.version = "dev";
  f.session_id = "s";
  f.cwd = "/";
  f.model_name = "m";
  EXPECT_EQ(StatusString(f),
            "- **Version:** dev\n- **Session:** s\n- **CWD:** /\n- **Model:** m\n"
            "- **Permission Mode:** default\n"
            "- **Messages:** 0  ·  Skills: 0  ·  Agents: 0\n"
            "\n- **Credits:** 0.0000 consumed\n\n");
}

TEST(StatusText, Variants) {
  struct Case {
    std::string name;
    std::function<void(StatusFacts&)> change;
    std::string want;  // a line of the text
  } cases[] = {
      {"unavailable sandbox",
       [](StatusFacts& f) {
         // Enabled but not available: the reason takes the place of the second "on" in the line.
         f.sandbox = StatusFacts::Sandbox{true, false, "no bwrap", "linux"};
       },
       "- Sandbox: on (unavailable: no bwrap) on linux\n"},
      {"sandbox off",
       [](StatusFacts& f) {
         f.sandbox = StatusFacts::Sandbox{false, false, "", "linux"};
       },
       "- Sandbox: off (off) on linux\n"},
      {"no task", [](StatusFacts& f) { f.task_id.clear(); }, "- **Task:** none\n"},
      {"no capture", [](StatusFacts& f) { f.otel_capture = false; },
       "- **OTel:** http://otel:4318  ·  Capture: false\n"},
      {"small estimate", [](StatusFacts& f) { f.context_tokens = 1500; },
       "- **Context:** 1.5k / 200k  (0%)\n"},
      {"million window",
       [](StatusFacts& f) {
         // Percentages are cut, not rounded: 999999 of 1000000 is 99.9999% and shows as 99%, just
         // as 1500 of 200000 (0.75%) shows as 0%. The token count does round, to 1000k, and is not
         // promoted to 1m.
         f.context_window = 1000000;
         f.context_tokens = 999999;
       },
       "- **Context:** 1000k / 1m  (99%)\n"},
      {"plan", [](StatusFacts& f) { f.permission_mode = "plan"; }, "- **Permission Mode:** plan\n"},
      {"bypass", [](StatusFacts& f) { f.permission_mode = "bypassPermissions"; },
       "- **Permission Mode:** bypass\n"},
      {"unknown mode", [](StatusFacts& f) { f.permission_mode = "dontAsk"; },
       "- **Permission Mode:** default\n"},
      {"negative credits", [](StatusFacts& f) { f.credits_consumed = -1.5; },
       "- **Credits:** -1.5000 consumed  ·  12.50 remaining\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    StatusFacts f = FullFacts();
    c.change(f);
    const std::string text = StatusString(f);
    // Only the one line is searched for, since the complete text is covered by EveryLineInOrder.
    // The message prints the whole text to show what came out instead.
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(HelpText, EveryRowOnceInTableOrder) {
  const std::string text = HelpText();
  // ASSERT rather than EXPECT, because the entry count below means little if the heading or first
  // row is already wrong.
  ASSERT_TRUE(text.starts_with("**Commands**\n\n- `/agents` — "));
  EXPECT_TRUE(text.ends_with("- `/help` — " + CommandDescription("/help") + "\n\n"));
  EXPECT_NE(text.find("- `/init` — Analyze codebase and create/update AGENTS.md\n"),
            std::string::npos);
  int entries = 0;
  // The heading ends in an empty line, so the first entry also has a newline before it and is
  // counted. Starting again at + 1 moves past the match just found.
  for (size_t at = text.find("\n- `"); at != std::string::npos; at = text.find("\n- `", at + 1)) {
    ++entries;
  }
  // The number has to change together with the command table whenever a listed command is added or
  // removed.
  EXPECT_EQ(entries, 27);
  EXPECT_EQ(text.find("/plugins"), std::string::npos);  // aliases are not listed
}

TEST(AgentsText, Lines) {
  // With no agents the text explains how to define one instead of printing a heading with a count
  // of zero.
  EXPECT_EQ(AgentsText({}),
            "No sub-agents configured. Add `.md` files to `.zedod/agents/` (or `.ziruva/agents/`) "
            "to define sub-agents.\n\n");
  // The three rows cover the optional parts: no description drops the dash, and the indented
  // second line appears only if there is a model or a tool list. "tooled" has tools but no model,
  // so its line starts with the tools.
  EXPECT_EQ(AgentsText({{"plain", "", "", {}},
                        {"review", "Reviews diffs", "opus", {"Read", "Grep"}},
                        {"tooled", "T", "", {"Bash"}}}),
            "**Sub-agents** (3)\n\n"
            "- **plain**\n"
            "- **review** — Reviews diffs\n"
            "  model: `opus`  tools: `Read, Grep`\n"
            "- **tooled** — T\n"
            "  tools: `Bash`\n"
            "\n");
}

// Ages are cut down to whole units, so the cases sit on both sides of each limit: 59 min 59 s is
// "59m ago" and exactly 60 min is "1h ago"; one second short of 24 h is "23h ago". 14:00+02:00 is
// 12:00Z, so the offset is applied before comparing. Text that does not parse comes back
// unchanged, including a string with an embedded zero byte, built with an explicit length so that
// the byte survives.
TEST(RelativeTimeText, Ages) {
  // A fixed "now" is passed in, so the results do not depend on the clock.
  const auto now = base::ParseRFC3339("2026-03-10T12:00:00Z").value();
  struct Case {
    std::string stamp;
    std::string want;
  } cases[] = {
      {"2026-03-10T11:59:30Z", "just now"},
      {"2026-03-10T13:00:00Z", "just now"},  // in the future
      {"2026-03-10T11:59:00Z", "1m ago"},
      {"2026-03-10T11:00:01Z", "59m ago"},
      {"2026-03-10T11:00:00Z", "1h ago"},
      {"2026-03-09T12:00:01Z", "23h ago"},
      {"2026-03-09T12:00:00Z", "1d ago"},
      {"2026-03-09T14:00:00+02:00", "1d ago"},
      {"2025-03-10T12:00:00Z", "365d ago"},
      {"yesterday", "yesterday"},
      {"", ""},
      {std::string("2026-03-10\0T", 12), std::string("2026-03-10\0T", 12)},
  };
  for (const Case& c : cases) EXPECT_EQ(RelativeTime(c.stamp, now), c.want) << c.stamp;
}

// Outer blanks go first, then one pair of matching quotes, then blanks inside them: exclude "
// spaced " yields spaced. A lone quote is no pair and stays. If nothing is left the result is
// kUsage. The subcommand is case-sensitive and must be a whole word, ended by a space or a tab.
// For kUnknown the pattern carries the typed arguments, which the handler shows in its message.
TEST(SandboxArguments, Grammar) {
  using K = SandboxArgs::Kind;
  struct Case {
    std::string args;
    K kind;
    std::string pattern;
  } cases[] = {
      {"", K::kPanel, ""},
      {"   ", K::kPanel, ""},
      {"exclude \"npm test\"", K::kExclude, "npm test"},
      {"exclude 'git'", K::kExclude, "git"},
      {"exclude  git status ", K::kExclude, "git status"},
      {"exclude \" spaced \"", K::kExclude, "spaced"},
      {"exclude \"a'", K::kExclude, "\"a'"},  // quotes that do not match stay
      {"exclude \"", K::kExclude, "\""},
      {"exclude", K::kUsage, ""},
      {"exclude \"\"", K::kUsage, ""},
      {"exclude ''", K::kUsage, ""},
      {"exclude\t\"x\"", K::kExclude, "x"},
      {"excluded x", K::kUnknown, "excluded x"},  // a whole word only
      {"excludex", K::kUnknown, "excludex"},
      {"list", K::kUnknown, "list"},
      {"EXCLUDE x", K::kUnknown, "EXCLUDE x"},
  };
  for (const Case& c : cases) {
    const SandboxArgs got = ParseSandboxArgs(c.args);
    EXPECT_EQ(got.kind, c.kind) << c.args;
    EXPECT_EQ(got.pattern, c.pattern) << c.args;
  }
}

// A value of blanks only counts as unset, so the choice falls through to the next one. The
// editor's value is split at blanks to allow options such as --wait, but the file path is appended
// as one argument even when it contains a space.
TEST(EditorCommand, VisualThenEditorThenVi) {
  using V = std::vector<std::string>;
  EXPECT_EQ(EditorArgv("", "", "/m.md"), (V{"vi", "/m.md"}));
  EXPECT_EQ(EditorArgv("", "code --wait", "/m.md"), (V{"code", "--wait", "/m.md"}));
  EXPECT_EQ(EditorArgv("nano", "code --wait", "/m.md"), (V{"nano", "/m.md"}));
  EXPECT_EQ(EditorArgv("  ", "", "/a b.md"), (V{"vi", "/a b.md"}));  // the path stays whole
}

// The session's side, recording what the commands ask.
class FakeInfo final : public InfoHost {
 public:
  StatusFacts CurrentStatus() const override { return facts; }
  std::vector<AgentSummaryRow> AgentDefinitions() const override { return agents; }
  bool HasMcpManager() const override { return has_manager; }
  std::vector<McpServerRow> McpServers() const override { return servers; }
  std::string ReconnectMcp(const std::string& name) override {
    // The name is recorded before the result is returned, so failed attempts are counted as well.
    reconnected.push_back(name);
    return reconnect_error;
  }
  void CancelMcpAuth() override { ++cancels; }
  std::string DisableMcpServer(const std::string& name) override { return "off " + name; }
  std::string EnableMcpServer(const std::string& name) override { return "on " + name; }
  void InstallMcpTools() override { ++installs; }
  bool SandboxExcludeListed(const std::string& p) const override {
    return std::find(excludes.begin(), excludes.end(), p) != excludes.end();
  }
  base::Status AddSandboxExclude(const std::string& p) override {
    // A failing add leaves the list untouched, which lets the tests check that nothing was stored.
    if (!add_error.empty()) return base::Fail(base::Error(add_error));
    excludes.push_back(p);
    return {};
  }
  const std::string& MemoryProjectDir() const override { return project_dir; }
  bool HasTeamPresence() const override { return team; }
  bool InGitRepo() const override { return in_repo; }
  const std::string& MemoryGlobalDir() const override { return global_dir; }
  termui::Cmd LoginCmd() override {
    // Running the login command yields a result that carries an error, so a test sees the refusal
    // without a browser or a network.
    return [] { return termui::Msg(LoginResultMsg{{}, base::Error("refused")}); };
  }
  termui::Cmd CheckVersionCmd() override { return nullptr; }

  StatusFacts facts;
  std::vector<AgentSummaryRow> agents;
  bool has_manager = false;
  std::vector<McpServerRow> servers;
  std::vector<std::string> reconnected;
  // Empty means the reconnection succeeds, following the same convention as ReconnectMcp itself.
  std::string reconnect_error;
  int cancels = 0;
  int installs = 0;
  std::vector<std::string> excludes;
  // Empty means AddSandboxExclude succeeds.
  std::string add_error;
  bool team = false;
  bool in_repo = false;
  std::string project_dir = "/p";
  std::string global_dir = "/g";
};

struct InfoSession : testing::DrivenModel {
  FakeInfo info;
  InfoSession() {
    // The model gets its session before Start, so whatever happens from there on already finds it.
    // It points at the member info, so tests can change the fake between submissions and the next
    // command sees the change.
    m.info = &info;
    Start();
  }
  std::vector<std::string> Infos() const { return SystemTexts(); }
};

TEST(InfoCommands, StatusAndAgentsReachTheNextTurn) {
  InfoSession s;
  s.info.facts.version = "v9";
  s.Submit("/status");
  // Exactly one entry: starting the session left nothing pending, and /status recorded its name
  // together with the text it displayed.
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].name, "/status");
  EXPECT_TRUE(s.m.pending_commands[0].output.starts_with("- **Version:** v9\n"));
  s.Submit("/agents");
  EXPECT_EQ(s.Infos().back(), AgentsText({}));
}

// Covers the ways the exclude branch can end: added, already listed, no pattern, unknown word, and
// a failed save. The last case types an escape byte, which must be shown as ^[ while the stored
// pattern keeps the raw byte.
TEST(InfoCommands, SandboxExcludeOutcomes) {
  struct Case {
    std::string typed;
    std::string add_error;
    std::string want;
    std::vector<std::string> excludes;  // afterwards
  } cases[] = {
      {"/sandbox exclude \"npm test\"",
       "",
       "Added \"npm test\" to excluded commands.",
       {"git", "npm test"}},
      {"/sandbox exclude git", "", "\"git\" is already in excluded commands.", {"git"}},
      {"/sandbox exclude", "", "Usage: /sandbox exclude \"<pattern>\"", {"git"}},
      {"/sandbox excluded x", "", "Unknown /sandbox subcommand: excluded x", {"git"}},
      {"/sandbox exclude x", "write settings: disk full", "write settings: disk full", {"git"}},
      {"/sandbox exclude \x1b[2Jx",
       "",
       "Added \"^[[2Jx\" to excluded commands.",
       {"git", "\x1b[2Jx"}},
  };
  for (const Case& c : cases) {
    // A new session for each case keeps patterns added by one case out of the next.
    InfoSession s;
    s.info.excludes = {"git"};
    s.info.add_error = c.add_error;
    s.Submit(c.typed);
    ASSERT_FALSE(s.Infos().empty()) << c.typed;
    EXPECT_EQ(s.Infos().back(), c.want) << c.typed;
    EXPECT_EQ(s.info.excludes, c.excludes) << c.typed;
  }
}

// Goes through the three answers of /mcp in turn: no manager, a manager without servers, and a
// manager with servers, which opens the panel.
TEST(InfoCommands, McpWithoutServersAndThePanel) {
  InfoSession s;
  s.Submit("/mcp");
  EXPECT_EQ(s.Infos().back(),
            "No MCP servers configured. Add `.zedod/mcp.json` (or `.ziruva/mcp.json`) to "
            "configure MCP servers.\n\n");
  s.info.has_manager = true;
  s.Submit("/mcp");
  EXPECT_EQ(s.Infos().back(), "No MCP servers configured.\n\n");
  // The second name holds an escape sequence on purpose. The check on reconnected below shows that
  // the host receives the raw name, since a cleaned one would not match any server.
  s.info.servers = {{"db", "connected", {"q", "w"}}, {"x\x1b[2J", "failed", {}}};
  s.Submit("/mcp");
  // The cast checks the panel's type and also holds a share of it, so its state can be queried
  // after the keys are handled.
  auto panel = std::dynamic_pointer_cast<McpServersPanel>(s.m.active_panel);
  ASSERT_NE(panel, nullptr);
  // Reconnect of the failed server: the command runs, its result comes back
  // to the panel and the agent gets the tools.
  s.info.reconnect_error = "connect failed (status: failed, error: boom)";
  // Down moves to the failed second server, the first Enter opens its details and the second Enter
  // triggers Reconnect.
  for (auto k : {termui::KeyType::kDown, termui::KeyType::kEnter, termui::KeyType::kEnter}) {
    s.Send(termui::KeyMsg{.type = k});
  }
  EXPECT_EQ(s.info.reconnected, (std::vector<std::string>{"x\x1b[2J"}));
  EXPECT_FALSE(panel->Authenticating());
  // After the result the panel is back at its list, with the error as its status message.
  EXPECT_FALSE(panel->InDetail());
  EXPECT_EQ(panel->StatusMsg(), "connect failed (status: failed, error: boom)");
  s.Send(termui::KeyMsg{.type = termui::KeyType::kCtrlC});  // as Esc: closes
  EXPECT_EQ(s.m.active_panel, nullptr);
}

// A session without sandbox settings of any kind.
class NoSandboxHost final : public SandboxHost {
 public:
  // Answers each query with "nothing there" and accepts updates without storing them, which is
  // enough to open and close the panel.
  bool HasSandboxService() const override { return false; }
  std::optional<config::SandboxSettings> EffectiveSandboxSettings() const override { return {}; }
  std::optional<config::SandboxSettings> MergedSandboxSettings() const override { return {}; }
  base::Result<std::optional<config::SandboxSettings>> LocalSandboxSettings() const override {
    // A success that carries no settings, as distinct from a failed read; the two layers of Result
    // and optional keep those apart.
    return std::optional<config::SandboxSettings>();
  }
  SandboxDeps CheckSandboxDependencies() const override { return {}; }
  base::Status ApplySandboxLocalUpdate(const config::SandboxSettings&) override { return {}; }
  base::Status AddSandboxExclude(const std::string&) override { return {}; }
  std::pair<bool, base::Status> RemoveSandboxExclude(const std::string&) override {
    return {false, {}};
  }
};

TEST(InfoCommands, BareSandboxOpensThePanelAndRecordsItsClose) {
  InfoSession s;
  // The session has m.info but no sandbox_host yet, so this shows that the bare command depends on
  // the latter.
  s.Submit("/sandbox");
  EXPECT_EQ(s.Infos().back(), i18n::T("cmd.not_available", "/sandbox"));
  NoSandboxHost host;
  s.m.sandbox_host = &host;
  s.Submit("/sandbox");
  ASSERT_NE(std::dynamic_pointer_cast<SandboxPanel>(s.m.active_panel), nullptr);
  s.Send(termui::KeyMsg{.type = termui::KeyType::kCtrlC});  // as Esc: closes
  EXPECT_EQ(s.m.active_panel, nullptr);
  EXPECT_EQ(s.Infos().back(), "Sandbox panel dismissed");
  ASSERT_FALSE(s.m.pending_commands.empty());
  // Closing the panel leaves a pending command as well as the visible text, unlike the memory
  // panel, which closes without a trace.
  EXPECT_EQ(s.m.pending_commands.back().name, "/sandbox");
}

TEST(InfoCommands, McpActionsCallTheSession) {
  FakeInfo info;
  McpActions a = MakeMcpActions(info);
  // Set after the actions were made: the servers callback must read the host at call time and not
  // hold an earlier list.
  info.servers = {{"db", "failed", {}}};
  EXPECT_EQ(a.servers().size(), 1u);
  EXPECT_EQ(a.disable("db"), "off db");
  EXPECT_EQ(a.enable("db"), "on db");
  a.cancel_auth();
  EXPECT_EQ(info.cancels, 1);

  // The first call builds the command and the trailing () runs it, here directly without a model.
  termui::Msg ok = a.reconnect("db", 7)();
  ASSERT_NE(ok.As<McpReconnectDoneMsg>(), nullptr);
  EXPECT_EQ(ok.As<McpReconnectDoneMsg>()->name, "db");
  EXPECT_FALSE(ok.As<McpReconnectDoneMsg>()->err.has_value());
  // The run number comes back as it was passed in.
  EXPECT_EQ(ok.As<McpReconnectDoneMsg>()->run, 7u);
  info.reconnect_error = "connect failed (status: failed, error: boom)";
  termui::Msg bad = a.reconnect("db", 7)();
  ASSERT_TRUE(bad.As<McpReconnectDoneMsg>()->err.has_value());
  EXPECT_EQ(bad.As<McpReconnectDoneMsg>()->err->What(),
            "connect failed (status: failed, error: boom)");
  // Two entries, because the failed attempt reached the host too.
  EXPECT_EQ(info.reconnected, (std::vector<std::string>{"db", "db"}));
}

// A reconnection's tools join the agent between turns only.
TEST(InfoCommands, ReconnectedToolsWaitForTheTurnsEnd) {
  InfoSession s;
  // A failed reconnection brings no tools, so nothing is installed although no turn is running.
  s.Send(McpReconnectDoneMsg{"db", base::Error("failed")});
  EXPECT_EQ(s.info.installs, 0);
  s.Send(McpReconnectDoneMsg{"db", std::nullopt});
  EXPECT_EQ(s.info.installs, 1);

  // Sets the flag directly instead of starting a real turn. The installation must now wait, and
  // StopRunning is what releases it.
  s.m.running = true;
  s.Send(McpReconnectDoneMsg{"db", std::nullopt});
  EXPECT_EQ(s.info.installs, 1);
  s.m.StopRunning();
  EXPECT_EQ(s.info.installs, 2);
  s.m.StopRunning();
  EXPECT_EQ(s.info.installs, 2);  // once
}

TEST(InfoCommands, TeamTasksNeedsARepositoryWithPresence) {
  InfoSession s;
  // The fake starts with neither a repository nor team presence, which gives the general message.
  s.Submit("/team-tasks");
  EXPECT_EQ(s.Infos().back(), "Not in a git repo or not connected to a workspace.\n");
  EXPECT_EQ(s.m.active_panel, nullptr);
  // In a repository the missing piece is the workspace.
  s.info.in_repo = true;
  s.Submit("/team-tasks");
  EXPECT_EQ(s.Infos().back(),
            "No workspace connected: team tasks need an account workspace (/login) and a git "
            "remote named origin.\n");
  EXPECT_EQ(s.m.active_panel, nullptr);
  // Presence alone decides whether the panel opens; in_repo only selects between the two refusal
  // texts.
  s.info.team = true;
  s.Submit("/team-tasks");
  auto team = std::dynamic_pointer_cast<TeamPanel>(s.m.active_panel);
  ASSERT_NE(team, nullptr);
  EXPECT_TRUE(team->loading());  // no client here: nothing is fetched
}

TEST(InfoCommands, LoginStartsAndShowsARefusal) {
  InfoSession s;
  s.Submit("/login");
  const std::vector<std::string> infos = s.Infos();
  // Must stop the test on failure, because size() - 2 would wrap around with fewer than two
  // entries.
  ASSERT_GE(infos.size(), 2u);
  // The order matters: the start text is shown by the handler itself, the refusal comes later from
  // the message that the login command produced.
  EXPECT_EQ(infos[infos.size() - 2], "Opening browser for login...\n");
  EXPECT_EQ(infos.back(), "Login failed: refused\n");
}

TEST(InfoCommands, MemoryViewShowsTheFileOrEmpty) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/memview_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  InfoSession s;
  s.info.project_dir = dir;
  // This folder is not created, so the global file is missing and must read as "(empty)" without
  // an error text.
  s.info.global_dir = dir + "/missing";
  const std::vector<MemoryItem> items = MemoryItems(s.info);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Project Memory");
  EXPECT_EQ(items[0].path, dir + "/MEMORY.md");
  EXPECT_EQ(items[1].label, "Global Memory");
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // ViewMemory reads it.
  std::ofstream(items[0].path) << "remember \x1b[2J this";
  ViewMemory(s.m, items[0]);
  ViewMemory(s.m, items[1]);
  const auto& blocks = s.m.content.Messages();
  // Each view adds two blocks, the /memory command and then the answer, so the answers sit at
  // index 1 and 3.
  ASSERT_EQ(blocks.size(), 4u);
  auto first = std::dynamic_pointer_cast<conversation::AssistantMessage>(blocks[1]);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsComplete());
  // The escape byte written to the file has to show up as ^[ in the block's text, where it cannot
  // act on the terminal.
  EXPECT_EQ(first->Text(),
            "## Memory: " + dir + "/MEMORY.md\n\n# Project Memory\n\nremember ^[[2J this");
  auto second = std::dynamic_pointer_cast<conversation::AssistantMessage>(blocks[3]);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Text().ends_with("# Global Memory\n\n(empty)\n"));
  // ViewMemory adds its blocks to the content directly and not through ShowInfo, so no command
  // output is collected.
  EXPECT_TRUE(s.m.command_output_buf.empty());
  std::system(("rm -rf " + dir).c_str());
}

TEST(InfoCommands, EditorEndShowsTheOutcomeAndRepaints) {
  InfoSession s;
  // Drops what the start of the session printed, so a repaint marker found below can only come
  // from the message sent next.
  s.printed.clear();
  s.Send(EditorDoneMsg{"/p/MEMORY.md", std::nullopt});
  EXPECT_EQ(s.Infos().back(), "Opened **/p/MEMORY.md** in editor\n");
  // Either marker counts, so the test does not depend on which way the repaint is done.
  const bool repainted =
      std::find(s.printed.begin(), s.printed.end(), "<raw>") != s.printed.end() ||
      std::find(s.printed.begin(), s.printed.end(), "<clear>") != s.printed.end();
  EXPECT_TRUE(repainted);
  s.Send(EditorDoneMsg{"/p/MEMORY.md", base::Error("vi: exit status 1")});
  EXPECT_EQ(s.Infos().back(), "Failed to open editor: vi: exit status 1\n");
}

TEST(InfoCommands, EditMemoryHandsTheTerminalToTheEditor) {
  InfoSession s;
  ::setenv("VISUAL", "", 1);
  ::setenv("EDITOR", "ed -s", 1);
  // Running the command only produces a request to start a process; no editor is launched. The
  // variables are read during this statement, which is why they can be unset right after it.
  termui::Msg msg = EditMemory(s.m, {"Project Memory", "/p/MEMORY.md"})();
  ::unsetenv("EDITOR");
  ::unsetenv("VISUAL");
  const auto* e = msg.As<termui::ExecProcessMsg>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->argv, (std::vector<std::string>{"ed", "-s", "/p/MEMORY.md"}));
  // Calls the completion callback by hand, standing in for the end of the editor, and checks that
  // the path is carried along even with an error.
  termui::Msg done = e->done(base::Error("x"));
  ASSERT_NE(done.As<EditorDoneMsg>(), nullptr);
  EXPECT_EQ(done.As<EditorDoneMsg>()->path, "/p/MEMORY.md");
}

TEST(InfoCommands, MemoryPanelViewsEditsOrCloses) {
  char tmpl[] = "/tmp/mempanel_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  InfoSession s;
  s.info.project_dir = dir;
  s.info.global_dir = dir + "/g";
  std::ofstream(dir + "/MEMORY.md") << "  \n\t\n";  // blank
  using K = termui::KeyType;

  // Enter on the second file: closed first, then shown.
  s.Submit("/memory");
  ASSERT_NE(std::dynamic_pointer_cast<MemoryPanel>(s.m.active_panel), nullptr);
  // Moves from the project file, which is selected at first, to the global one.
  s.Send(termui::KeyMsg{.type = K::kDown});
  s.Send(termui::KeyMsg{.type = K::kEnter});
  // The panel is already gone when the file is shown, so the conversation is visible again.
  EXPECT_EQ(s.m.active_panel, nullptr);
  auto shown = std::dynamic_pointer_cast<conversation::AssistantMessage>(
      s.m.content.Messages().back());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Text(),
            "## Memory: " + dir + "/g/MEMORY.md\n\n# Global Memory\n\n(empty)\n");

  // A blank project file reads "(empty)" too.
  s.Submit("/memory");
  s.Send(termui::KeyMsg{.type = K::kEnter});
  shown = std::dynamic_pointer_cast<conversation::AssistantMessage>(s.m.content.Messages().back());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Text(), "## Memory: " + dir + "/MEMORY.md\n\n# Project Memory\n\n(empty)\n");

  // "E" is not "e"; Esc closes and leaves no trace.
  const size_t blocks = s.m.content.Messages().size();
  s.Submit("/memory");
  ASSERT_NE(s.m.active_panel, nullptr);
  // Update is called directly so that the returned command can be checked; an unknown key must
  // give none and leave the panel open.
  termui::Cmd cmd = s.m.active_panel->Update(termui::KeyMsg{.type = K::kRunes, .runes = U"E"});
  EXPECT_FALSE(cmd);
  EXPECT_NE(s.m.active_panel, nullptr);
  s.Send(termui::KeyMsg{.type = K::kEsc});
  EXPECT_EQ(s.m.active_panel, nullptr);
  EXPECT_EQ(s.m.content.Messages().size(), blocks);
  // Still empty after the two views above as well, since viewing a file records no pending
  // command.
  EXPECT_TRUE(s.m.pending_commands.empty());

  // "e" closes and hands the terminal to the editor with the file last.
  s.Submit("/memory");
  ::setenv("VISUAL", "", 1);
  ::setenv("EDITOR", "  my-ed   --wait  ", 1);
  // Handling "e" clears active_panel. This copy keeps the panel alive until its own Update has
  // returned.
  const std::shared_ptr<Panel> open = s.m.active_panel;
  // Not sent through the session, so the test gets hold of the command and can run it itself.
  cmd = open->Update(termui::KeyMsg{.type = K::kRunes, .runes = U"e"});
  EXPECT_EQ(s.m.active_panel, nullptr);
  ASSERT_TRUE(cmd);
  termui::Msg msg = cmd();
  ::unsetenv("EDITOR");
  ::unsetenv("VISUAL");
  const auto* e = msg.As<termui::ExecProcessMsg>();
  ASSERT_NE(e, nullptr);
  // Leading, repeated and trailing blanks in EDITOR must not produce empty arguments.
  EXPECT_EQ(e->argv, (std::vector<std::string>{"my-ed", "--wait", dir + "/MEMORY.md"}));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace zedod::cli::tui::core
