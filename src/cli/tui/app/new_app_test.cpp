// NewApp over a temporary home and project and the loopback gateway: the
// session id of a new and a resumed session, bypass refused by the settings,
// the masked API key, the edit-last-queued key setting, the compactor and its summarizer's limit, the built-in
// sub-agents per version, MCP servers disabled by name or left unstarted in
// an untrusted folder, private memory folders, a hostile resumed title, and
// the cron scheduler started once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "cli/auth/credentials.h"
#include "cli/tui/app/app_test_support.h"
#include "mcp/manager.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

class NewAppTest : public AppFixture {};

TEST_F(NewAppTest, ANewSessionGetsAFreshIdAndAResumeKeepsItsOwn) {
  auto fresh = Make(Options());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(std::regex_match(fresh->SessionID(), std::regex("[0-9a-f]{32}")))
      << fresh->SessionID();
  auto starts = tracker->Named("session_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].props["is_resume"], false);
  fresh->Close();

  struct Case {
    const char* name;
    const char* log;  // nullptr: no log at all
  };
  for (const Case& c : {Case{"missing", nullptr}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(32, 'a');
    if (c.log != nullptr) {
      // The session log lives under the project's folder in the home.
      for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
        if (e.path().filename() == "sessions") WriteFile(e.path().string() + "/" + id + ".jsonl", c.log);
      }
    }
    AppOptions o = Options();
    o.resume_id = id;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->SessionID(), id);
    EXPECT_TRUE(app->Messages().empty());
    EXPECT_EQ(app->SessionTitle(), "");
    EXPECT_EQ(tracker->Named("session_start").back().props["is_resume"], true);
    app->Close();
  }
}

TEST_F(NewAppTest, BypassIsRefusedWhenTheSettingsDisableIt) {
  struct Case {
    bool disabled;
    core::InputMode want;
  };
  for (const Case& c : {Case{false, core::InputMode::kBypass}, Case{true, core::InputMode::kAuto}}) {
    SCOPED_TRACE(c.disabled);
    WriteFile(home() + "/.zedod/settings.json",
              c.disabled ? R"({"permissions":{"disableBypassPermissionsMode":"disable"}})" : "{}");
    AppOptions o = Options();
    o.bypass = true;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(NewModel(*app)->input_mode, c.want);
    // The request is reported as given.
    EXPECT_EQ(tracker->Named("session_start").back().props["skip_permissions"], true);
    app->Close();
  }
}

TEST_F(NewAppTest, TheCommandLineModeReplacesTheSettingsMode) {
  struct Case {
    const char* mode;
    bool skip;           // --dangerously-skip-permissions as well
    bool bypass_banned;  // the settings disable bypass mode
    const char* engine_mode;
    core::InputMode want;
  };
  const Case cases[] = {
      {"", false, false, "acceptEdits", core::InputMode::kAuto},  // the settings' own
      {"default", false, false, "default", core::InputMode::kDefault},
      {"auto", false, false, "auto", core::InputMode::kAuto},
      {"acceptEdits", false, false, "acceptEdits", core::InputMode::kAuto},
      {"plan", false, false, "plan", core::InputMode::kPlan},
      {"bypassPermissions", false, false, "bypassPermissions", core::InputMode::kBypass},
      {"bypassPermissions", false, true, "acceptEdits", core::InputMode::kAuto},
      {"default", true, false, "bypassPermissions", core::InputMode::kBypass},
      {"plan", true, true, "acceptEdits", core::InputMode::kAuto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.skip ? " skip" : "") + (c.bypass_banned ? " banned" : ""));
    WriteFile(home() + "/.zedod/settings.json",
              c.bypass_banned ? R"({"permissions":{"defaultMode":"acceptEdits",)"
                                R"("disableBypassPermissionsMode":"disable"}})"
                              : R"({"permissions":{"defaultMode":"acceptEdits"}})");
    AppOptions o = Options();
    o.permission_mode = c.mode;
    o.bypass = c.skip;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->PermissionContext().mode, c.engine_mode);
    EXPECT_EQ(NewModel(*app)->input_mode, c.want);
    app->Close();
  }
}

TEST_F(NewAppTest, AnAPIKeyIsShownOnlyThroughTheMask) {
  struct Case {
    std::string key;
  };
  for (const Case& c : {Case{"abcde"}, Case{"sk-0123456789abcdefghijklmnopqrstuvwxyz0123"}}) {
    AppOptions o = Options();
    o.auth = auth::AuthResult{.mode = auth::Mode::kAPIKey,
                              .token_source = [] { return base::Result<std::string>("k"); },
                              .api_key_source = "ZEDOD_API_KEY",
                              .api_key = c.key};
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app->APIKeyMode());
    EXPECT_EQ(app->APIKeyDisplay(), "API Key: " + auth::MaskAPIKey(c.key));
    // A short key is never shown whole.
    EXPECT_EQ(app->APIKeyDisplay().find(c.key), std::string::npos);
    app->Close();
  }
  auto login = Make(Options());
  EXPECT_FALSE(login->APIKeyMode());
  EXPECT_EQ(login->APIKeyDisplay(), "");
  login->Close();
}

TEST_F(NewAppTest, TheEditLastQueuedKeyComesFromTheSettings) {
  struct Case {
    std::string file;
    std::string want;
  };
  for (const Case& c : {Case{R"({"input":{"editLastQueuedKey":" ALT+Up "}})", " ALT+Up "},
                        Case{R"({"input":{"editLastQueuedKey":"OFF"}})", "OFF"},
                        Case{"{}", ""}}) {
    SCOPED_TRACE(c.file);
    WriteFile(home() + "/.zedod/settings.json", c.file);
    auto app = Make(Options());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->EditLastQueuedKey(), c.want);
    app->Close();
  }
}

TEST_F(NewAppTest, TheContextWindowDecidesTheCompactor) {
  struct Case {
    int64_t flag;
    int want_window;
  };
  for (const Case& c : {Case{0, 1000000}, Case{-5, 1000000}, Case{50000, 50000}}) {
    SCOPED_TRACE(c.flag);
    AppOptions o = Options();
    o.context_window = c.flag;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->ContextWindow(), c.want_window);
    EXPECT_TRUE(app->HasCompactor());
    // The start model's output limit lies above 19,999.
    EXPECT_EQ(app->SummarizerMaxTokens(), 20000);
    app->Close();
  }
}

TEST_F(NewAppTest, DevAndPreviewBuildsOfferTheExploreShadow) {
  struct Case {
    const char* version;
    std::vector<std::string> want;
  };
  const std::vector<std::string> two = {"Explore", "general-purpose"};
  const std::vector<std::string> three = {"Explore", "general-purpose", "Explore-shadow"};
  for (const Case& c :
       {Case{"dev", three}, Case{"preview-7", three}, Case{"1.2.3", two}, Case{"devel", two}}) {
    SCOPED_TRACE(c.version);
    AppOptions o = Options();
    o.version = c.version;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->AgentDefNames(), c.want);
    app->Close();
  }
}

TEST_F(NewAppTest, ADisabledServerIsListedButNeverStarted) {
  const std::string marker = cwd() + "/started";
  WriteFile(home() + "/.zedod/settings.json",
            R"({"mcpServers":{"srv":{"command":"/bin/sh","args":["-c","touch )" + marker +
                R"("]}},"disabledMcpServers":["srv"]})");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->McpManager(), nullptr);
  EXPECT_EQ(app->McpManager()->Status(),
            (std::map<std::string, std::string>{{"srv", std::string(mcp::kStatusDisabled)}}));
  EXPECT_TRUE(app->McpStartupSkips().empty());  // disabled by the user: no failure
  app->Close();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(NewAppTest, AnUntrustedFolderStartsNoneOfItsOwnServers) {
  const std::string marker = cwd() + "/started";
  WriteFile(cwd() + "/.mcp.json", R"({"mcpServers":{"proj":{"command":"/bin/sh","args":["-c","touch )" +
                                      marker + R"("]}}})");
  AppOptions o = Options();
  o.folder_trust = config::FolderTrust::kUntrusted;
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->McpManager(), nullptr);
  EXPECT_EQ(app->McpManager()->Status().at("proj"), std::string(mcp::kStatusDisabled));
  EXPECT_NE(app->McpManager()->ServerError("proj").find("not trusted"), std::string::npos);
  // Listed among the servers the start-up notice names, with that reason.
  const auto& skips = app->McpStartupSkips();
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].name, "proj");
  EXPECT_NE(skips[0].error.find("not trusted"), std::string::npos);
  app->Close();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A folder's own skills and sub-agents (skills can carry hooks) come only
// with the user's trust.
TEST_F(NewAppTest, AFoldersOwnSkillsAndAgentsNeedItsTrust) {
  WriteFile(cwd() + "/.zedod/skills/proj-skill/SKILL.md",
            "---\nname: proj-skill\ndescription: d\n---\nbody\n");
  WriteFile(cwd() + "/.zedod/agents/proj-agent.md",
            "---\nname: proj-agent\ndescription: d\n---\nbody\n");
  for (const auto trust : {config::FolderTrust::kTrusted, config::FolderTrust::kUntrusted}) {
    const bool trusted = trust == config::FolderTrust::kTrusted;
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    AppOptions o = Options();
    o.folder_trust = trust;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->FindSkill("proj-skill").has_value(), trusted);
    const auto names = app->AgentDefNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "proj-agent") != names.end(), trusted);
    app->Close();
  }
}

TEST_F(NewAppTest, MemoryFoldersAreTheUsersAlone) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  for (const std::string& dir : {app->MemoryGlobalDir(), app->MemoryProjectDir()}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(localenv::testing::ModeOf(dir), 0700u);
  }
  app->Close();
}

// Standard output captured into a file while alive.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(NewAppTest, AResumedTitleReachesTheTerminalOnlySanitised) {
  const std::string id = std::string(32, 'b');
  // A first session makes the project folder; its log then gets the title.
  auto first = Make(Options());
  first->Close();
  std::string sessions;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
    if (e.path().filename() == "sessions") sessions = e.path().string();
  }
  if (sessions.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(home() + "/.zedod/projects")) {
      sessions = e.path().string() + "/sessions";
    }
  }
  ASSERT_FALSE(sessions.empty());
  WriteFile(sessions + "/" + id + ".jsonl",
            R"({"type":"session-title","title":"ok\u0007\u001b]52;c;aGk=\u0007\u001b[2Jend"})"
            "\n");
  const std::string out = dir_ / "stdout";
  {
    CapturedStdout capture(out);
    AppOptions o = Options();
    o.resume_id = id;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->SessionTitle().find("end"), std::string::npos);
    app->Close();
  }
  const std::string written = localenv::testing::Slurp(out);
  ASSERT_TRUE(written.starts_with("\x1b]0;")) << written;
  // One sequence: one BEL at its end, no other control byte.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\a'), 1);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\x1b'), 1);
  EXPECT_TRUE(written.ends_with('\a'));
}

TEST_F(NewAppTest, TheCronSchedulerStartsOnce) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->CronStarted());
  app->StartCronScheduler();
  EXPECT_TRUE(app->CronStarted());
  app->StartCronScheduler();  // nothing more
  EXPECT_TRUE(app->CronStarted());
  app->Close();
}

TEST_F(NewAppTest, TheUIModelGetsEverySeamOfTheSession) {
  struct Case {
    const char* name;
    std::string anthropic_key;
    std::string worktree;
  };
  for (const Case& c : {Case{"account", "", ""}, Case{"direct", "sk-ant-direct", cwd()}}) {
    SCOPED_TRACE(c.name);
    AppOptions o = Options();
    o.anthropic_api_key = c.anthropic_key;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    app->SetWorktreePath(c.worktree);
    auto m = NewModel(*app);
    EXPECT_EQ(m->turn_host, app.get());
    EXPECT_EQ(m->services, app.get());
    EXPECT_EQ(m->info, app.get());
    EXPECT_EQ(m->prompts, &app->Prompts());
    EXPECT_EQ(m->shell, &app->Shell());
    EXPECT_NE(m->clock, nullptr);
    EXPECT_EQ(m->model_name, app->ModelName());
    // The direct Anthropic mode has no account workspace to choose.
    EXPECT_EQ(m->workspace_host != nullptr, c.anthropic_key.empty());
    EXPECT_EQ(m->worktree != nullptr, !c.worktree.empty());
    app->Close();
  }
}

TEST_F(NewAppTest, AnAppNeverClosedStillEndsItsThreads) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  app->StartCronScheduler();
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"then-the-start-failed"}}));
  app.reset();  // no Close: no summary, and nothing left running on the agent
  EXPECT_TRUE(tracker->Named("session_summary").empty());
}

TEST_F(NewAppTest, TheStartModelAndEffortFollowThePreferences) {
  struct Case {
    const char* name;
    std::string model_pref;   // empty: none
    std::string effort_pref;  // thinking_efforts.json; empty: none
    std::string want_model;
    std::string want_effort;
  };
  const std::string first = provider::GetAvailableModelConfigs().front().name;
  const std::string other = "openai/gpt-5.5";
  const std::string other_default = provider::DefaultThinkingEffortFor(other);
  const std::vector<Case> cases = {
      {"none", "", "", first, provider::DefaultThinkingEffortFor(first)},
      {"picked", other, "", other, other_default},
      {"unknown model", "vendor/gone", "", first, provider::DefaultThinkingEffortFor(first)},
      {"stored effort", other, R"({"openai/gpt-5.5":"low"})", other, "low"},
      {"unsupported effort", other, R"({"openai/gpt-5.5":"nonsense"})", other, other_default},
      {"broken file", other, "{not json", other, other_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home() + "/.zedod/model");
    std::filesystem::remove(home() + "/.zedod/thinking_efforts.json");
    if (!c.model_pref.empty()) WriteFile(home() + "/.zedod/model", c.model_pref + "\n");
    if (!c.effort_pref.empty()) WriteFile(home() + "/.zedod/thinking_efforts.json", c.effort_pref);
    auto app = Make(Options());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->ModelID(), c.want_model);
    EXPECT_EQ(app->ThinkingEffort(), c.want_effort);
    app->Close();
  }
}

}  // namespace
}  // namespace zedod::cli::tui::app
