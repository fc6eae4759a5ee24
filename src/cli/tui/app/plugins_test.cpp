// The session's plugin side over a temporary home with a local-folder
// marketplace of three plugins: the reload's counts before and after a plugin
// is enabled and user skills appear, the light refresh's rejected dotfile
// entry, the marketplace services and validation, the hook switch, the
// hooks a reload hands the agent, a server added to the settings, MCP
// tools of a reload made during a turn, and the watcher under a burst of
// rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "cli/localenv/filesystem.h"
#include "cli/pluginio/install.h"
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/app/ui_test_util.h"
#include "cli/tui/core/service_msgs.h"
#include "platform/termui/commands.h"
#include "testkit/mcp_everything.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

class AppPluginsTest : public AppFixture {
 protected:
  // The marketplace "mkt": alpha (one command, one hook) and beta (a
  // dotfile entry that is refused).
  std::string Marketplace() {
    const std::string folder = dir_ / "mkt";
    WriteFile(folder + "/.zedod-plugin/marketplace.json",
              R"({"name":"mkt","plugins":[{"name":"alpha","source":"./p/alpha"},)"
              R"({"name":"beta","source":"./p/beta"},{"name":"gamma","source":"./p/gamma"}]})");
    WriteFile(
        folder + "/p/alpha/.zedod-plugin/plugin.json",
        R"({"name":"alpha","version":"1.0.0","description":"Formats","author":{"name":"A"}})");
    WriteFile(folder + "/p/alpha/commands/x.md", "---\ndescription: X\n---\nDo x");
    WriteFile(folder + "/p/alpha/commands/readme.txt", "not a command");
    WriteFile(
        folder + "/p/alpha/hooks/hooks.json",
        R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"true"}]}]}})");
    WriteFile(folder + "/p/beta/.zedod-plugin/plugin.json",
              R"({"name":"beta","requires_dotfiles":[".ssh/id_rsa"]})");
    // gamma: the MCP reference server.
    WriteFile(folder + "/p/gamma/.zedod-plugin/plugin.json", R"({"name":"gamma"})");
    base::json::Json mcp = {
        {"mcpServers",
         {{"e", {{"command", "node"}, {"args", {testkit::EverythingScript(), "stdio"}}}}}}};
    WriteFile(folder + "/p/gamma/.mcp.json", mcp.dump());
    return folder;
  }
  void InstallAndEnable(const std::vector<std::string>& ids) {
    const pluginio::PluginStore store{
        .dir = home() + "/.zedod/plugins",
        .env = config::Env{.fs = std::make_shared<localenv::FS>(), .home_dir = home()},
        .work_dir = cwd()};
    std::string enabled;
    for (const std::string& id : ids) {
      auto installed = pluginio::Install(base::Context::Background(), store, id, "user", "");
      ASSERT_TRUE(installed) << id << ": " << installed.error().What();
      enabled += std::string(enabled.empty() ? "" : ",") + "\"" + id + "\":true";
    }
    WriteFile(home() + "/.zedod/settings.json", "{\"enabledPlugins\":{" + enabled + "}}\n");
  }
};

TEST_F(AppPluginsTest, ReloadCountsAnEnabledPluginAndUserSkills) {
  const std::string folder = Marketplace();
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  const core::ReloadCounts start = app->LastReloadResult();
  EXPECT_EQ(start.plugins, 0);

  // Nothing changed: the reload's counts are the start's.
  core::StagedReload same = app->StageReload();
  EXPECT_EQ(core::FormatReloadDiff(start, same.counts), "");

  auto added = app->AddMarketplace(folder);
  ASSERT_TRUE(added) << added.error().What();
  EXPECT_EQ(*added, "mkt");
  ASSERT_NO_FATAL_FAILURE(InstallAndEnable({"alpha@mkt"}));
  core::StagedReload staged = app->StageReload();
  EXPECT_EQ(core::FormatReloadDiff(start, staged.counts), "+1 plugin · +1 hook · +1 command");
  // Computed, not yet the session's.
  EXPECT_FALSE(app->LookupPluginCommand("x").match.has_value());
  staged.install(false);
  EXPECT_EQ(app->LastReloadResult(), staged.counts);
  ASSERT_TRUE(app->LookupPluginCommand("x").match.has_value());
  EXPECT_EQ(app->LookupPluginCommand("x").match->name, "alpha:x");
  const core::PluginPanelData data = app->PluginData();
  ASSERT_EQ(data.plugins.size(), 1u);
  EXPECT_EQ(data.plugins[0].source, "alpha@mkt");
  EXPECT_EQ(data.plugins[0].command_names, (std::vector<std::string>{"x"}));
  EXPECT_EQ(data.plugins[0].hook_summary, (std::vector<core::HookEntry>{{"PreToolUse", 1}}));

  for (int i = 0; i < 5; ++i) {
    WriteFile(home() + "/.zedod/skills/s" + std::to_string(i) + "/SKILL.md",
              "---\nname: s" + std::to_string(i) + "\ndescription: d\n---\nbody");
  }
  core::StagedReload skills = app->StageReload();
  EXPECT_EQ(core::FormatReloadDiff(staged.counts, skills.counts), "+5 skill");
  skills.install(true);
  app->SessionIdle();
  EXPECT_EQ(app->ReloadSkills().size(), static_cast<size_t>(skills.counts.skills));
  app->Close();
}

TEST_F(AppPluginsTest, LightRefreshReportsARefusedDotfileEntry) {
  const std::string folder = Marketplace();
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->AddMarketplace(folder));
  ASSERT_NO_FATAL_FAILURE(InstallAndEnable({"alpha@mkt", "beta@mkt"}));
  app->ReloadPluginInfo();
  const core::PluginPanelData data = app->PluginData();
  EXPECT_EQ(data.plugins.size(), 2u);
  ASSERT_EQ(data.errors.size(), 1u);
  EXPECT_EQ(data.errors[0].type, "unsupported-manifest-field");
  EXPECT_EQ(data.errors[0].plugin_id, "beta@mkt");
  EXPECT_TRUE(
      data.errors[0].message.starts_with(R"(requires_dotfiles entry ".ssh/id_rsa" rejected: )"))
      << data.errors[0].message;
  app->Close();
}

TEST_F(AppPluginsTest, MarketplacesAndValidation) {
  const std::string folder = Marketplace();
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  auto empty = app->ListMarketplaces();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(app->AddMarketplace(folder));
  auto listed = app->ListMarketplaces();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "mkt");
  EXPECT_EQ((*listed)[0].source, folder);
  EXPECT_TRUE(app->UpdateMarketplace("mkt"));  // a local folder is left as it is
  EXPECT_FALSE(app->UpdateMarketplace("nope"));

  ASSERT_NO_FATAL_FAILURE(InstallAndEnable({"alpha@mkt"}));
  ASSERT_TRUE(app->RemoveMarketplace("mkt"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/p/alpha/commands/x.md"));  // the folder stays
  EXPECT_TRUE(app->ListMarketplaces()->empty());
  auto again = app->RemoveMarketplace("mkt");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().What().find("not found"), std::string::npos);

  for (const auto& f : app->ValidatePlugin(folder + "/p/alpha")) {
    ADD_FAILURE() << f.level << ": " << f.message;
  }
  const auto missing = app->ValidatePlugin(folder + "/nope");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, "warning");
  EXPECT_EQ(missing[0].message, "no plugin.json manifest found");
  app->Close();
}

TEST_F(AppPluginsTest, AHookSwitchedOffForTheSession) {
  WriteFile(home() + "/.zedod/settings.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  auto hooks = app->HookInventory();
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ((*hooks)[0].event, "Stop");
  EXPECT_EQ((*hooks)[0].command, "echo done");
  EXPECT_FALSE((*hooks)[0].disabled);
  app->SetHookDisabled((*hooks)[0].id, true);
  EXPECT_TRUE(app->HookInventory()->at(0).disabled);
  app->SetHookDisabled((*hooks)[0].id, false);
  EXPECT_FALSE(app->HookInventory()->at(0).disabled);
  app->Close();
}

// A reload hands the agent the hooks it found: hooks written to the settings
// mid-session join, a plugin switched off takes its handler along, a
// switched-off id stays off, "disableAllHooks" empties the set, and in an
// untrusted folder the project's own hooks stay out. The count is of the
// set the agent runs.
TEST_F(AppPluginsTest, AReloadReplacesTheHooksTheAgentRuns) {
  const std::string folder = Marketplace();
  for (const auto trust : {config::FolderTrust::kTrusted, config::FolderTrust::kUntrusted}) {
    const bool trusted = trust == config::FolderTrust::kTrusted;
    SCOPED_TRACE(trusted);
    std::filesystem::remove_all(home() + "/.zedod");
    std::filesystem::remove_all(cwd() + "/.zedod");
    AppOptions o = Options();
    o.folder_trust = trust;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->AddMarketplace(folder));
    ASSERT_NO_FATAL_FAILURE(InstallAndEnable({"alpha@mkt"}));
    auto rows = [&app] { return app->HookInventory().value_or(std::vector<core::HookRow>{}); };
    auto commands = [&rows] {
      std::vector<std::string> out;
      for (const core::HookRow& r : rows()) out.push_back(r.command);
      return out;
    };
    ASSERT_TRUE(app->HookInventory());
    EXPECT_TRUE(commands().empty());

    // The plugin enabled and two hooks written: the user's and the project's.
    const std::string user_hook =
        R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo user"}]}]})";
    WriteFile(home() + "/.zedod/settings.json",
              R"({"enabledPlugins":{"alpha@mkt":true},)" + user_hook + "}");
    WriteFile(cwd() + "/.zedod/settings.json",
              R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo project"}]}]}})");
    core::StagedReload on = app->StageReload();
    EXPECT_TRUE(commands().empty());  // computed, not yet installed
    on.install(false);
    const std::vector<std::string> want =
        trusted ? std::vector<std::string>{"true", "echo user", "echo project"}
                : std::vector<std::string>{"true", "echo user"};
    std::vector<std::string> got = commands();
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
    EXPECT_EQ(on.counts.hooks, static_cast<int>(want.size()));
    EXPECT_EQ(app->LastReloadResult().hooks, static_cast<int>(want.size()));

    // The user's hook switched off for the session; the plugin disabled.
    for (const core::HookRow& r : rows()) {
      if (r.command == "echo user") app->SetHookDisabled(r.id, true);
    }
    WriteFile(home() + "/.zedod/settings.json",
              R"({"enabledPlugins":{"alpha@mkt":false},)" + user_hook + "}");
    core::StagedReload off = app->StageReload();
    off.install(false);
    EXPECT_EQ(core::FormatReloadDiff(on.counts, off.counts), "-1 plugin · -1 hook · -1 command");
    got = commands();
    EXPECT_EQ(std::count(got.begin(), got.end(), "true"), 0);
    for (const core::HookRow& r : rows()) {
      EXPECT_EQ(r.disabled, r.command == "echo user") << r.command;
    }

    // Every hook switched off by the user's settings.
    WriteFile(home() + "/.zedod/settings.json",
              R"({"disableAllHooks":true,"enabledPlugins":{"alpha@mkt":true},)" + user_hook + "}");
    core::StagedReload none = app->StageReload();
    none.install(false);
    EXPECT_EQ(none.counts.hooks, 0);
    EXPECT_TRUE(commands().empty());
    app->Close();
  }
}

// A reload during a turn: the turn keeps its tool set; the plugin's MCP
// tools reach the agent once it ended, and the next turn offers them.
TEST_F(AppPluginsTest, McpToolsOfAReloadDuringATurnWaitForItsEnd) {
  ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
  std::atomic<bool> release{false};
  std::atomic<bool> streaming{false};
  {
    std::lock_guard lock(mu_);
    handler = [&release, &streaming](const fakegateway::RecordedRequest& r) {
      if (r.body.find("streaming-turn") != std::string::npos) {
        streaming = true;
        for (int i = 0; i < 6000 && !release.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      return fakegateway::Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  const std::string folder = Marketplace();
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->AddMarketplace(folder));
  ASSERT_NO_FATAL_FAILURE(InstallAndEnable({"gamma@mkt"}));
  auto mcp_tools = [&app] {
    int n = 0;
    for (const std::string& name : app->Agent().ToolNames()) n += name.starts_with("mcp__");
    return n;
  };

  std::optional<base::Status> result;
  std::jthread turn([&] { result = app->RunTurn({message::TextBlock{"streaming-turn"}}); });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_on_exit{release};
  for (int i = 0; i < 6000 && !streaming.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(streaming.load());
  core::StagedReload staged;
  std::thread worker([&] { staged = app->StageReload(); });
  worker.join();
  EXPECT_EQ(staged.counts.mcp_servers, 1);
  staged.install(true);
  EXPECT_EQ(mcp_tools(), 0);
  release = true;
  turn.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(mcp_tools(), 0);
  app->SessionIdle();
  EXPECT_GT(mcp_tools(), 0);

  ASSERT_TRUE(app->RunTurn({message::TextBlock{"next-turn"}}));
  bool offered = false;
  for (const auto& r : gateway_.Requests()) {
    offered = offered || (r.body.find("next-turn") != std::string::npos &&
                          r.body.find("\"mcp__") != std::string::npos);
  }
  EXPECT_TRUE(offered);

  // The plugin switched off: its connected server is gone.
  WriteFile(home() + "/.zedod/settings.json", "{}\n");
  core::StagedReload off = app->StageReload();
  EXPECT_NE(core::FormatReloadDiff(staged.counts, off.counts).find("-1 mcp"), std::string::npos);
  off.install(false);
  EXPECT_EQ(mcp_tools(), 0);
  app->Close();
}

// A server written to the user's settings mid-session (as `zedod mcp add`
// does): the reload connects and counts it, and the /mcp panel can
// reconnect it afterwards.
TEST_F(AppPluginsTest, AServerAddedMidSessionIsCountedAndCanBeReconnected) {
  ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ReconnectMcp("ev"), "no MCP manager");
  base::json::Json settings = {
      {"mcpServers",
       {{"ev", {{"command", "node"}, {"args", {testkit::EverythingScript(), "stdio"}}}}}}};
  WriteFile(home() + "/.zedod/settings.json", settings.dump());
  core::StagedReload staged = app->StageReload();
  EXPECT_EQ(staged.counts.mcp_servers, 1);
  EXPECT_NE(core::FormatReloadCounts(staged.counts).find("1 mcp"), std::string::npos);
  staged.install(false);
  EXPECT_EQ(app->ReconnectMcp("ev"), "");
  EXPECT_EQ(app->ReconnectMcp("nope"), "server not found in config");
  app->Close();
}

// The watcher over a running program: a settings file rewritten 100 times
// within a second asks for at most two reloads; nothing is asked once it
// is stopped.
TEST_F(AppPluginsTest, ManyRewritesWithinASecondAskForAtMostTwoReloads) {
  testing::Watchdog watchdog("ManyRewritesWithinASecondAskForAtMostTwoReloads");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  std::atomic<int> asked{0};
  testing::RecordingModel model;
  model.on = [&](const platform::termui::Msg& m) -> platform::termui::Cmd {
    if (m.Is<core::AutoReloadPluginsMsg>()) ++asked;
    return nullptr;
  };
  testing::DiscardOutput out;
  platform::termui::Program program(model, testing::NoTerminal(&out));
  app->SetProgram(program);
  app->StartHotReload();
  std::thread ui([&] { (void)program.Run(); });
  const std::string settings = home() + "/.zedod/settings.json";
  WriteFile(settings, "{}\n");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::ofstream(settings, std::ios::binary | std::ios::trunc)
        << "{\"enabledPlugins\":{\"p" << i << "@m\":true}}\n";
  }
  // Polls once a second: a burst within one second spans at most two
  // polls (more only on a machine too slow to write it in a second).
  const auto spent = std::chrono::steady_clock::now() - start;
  const int allowed = 1 + static_cast<int>(std::chrono::ceil<std::chrono::seconds>(spent).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  app->StopHotReload();
  const int seen = asked.load();
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, std::max(allowed, 2));
  WriteFile(settings, "{}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(asked.load(), seen);
  program.Quit();
  ui.join();
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
