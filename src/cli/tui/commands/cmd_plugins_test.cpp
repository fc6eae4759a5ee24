// The plugin, skill and hook commands against a recording host: the
// /plugin grammar and the manager state each command opens, the reload
// reports and their coalescing, the marketplace and validation texts, and
// /skills and /hooks with their panels' callbacks.
#include "cli/tui/commands/cmd_plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panels/hooks_panel.h"
#include "cli/tui/panels/skills_panel.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// Answers from values a test sets beforehand and records what it was asked. A few fixed names make
// calls fail: "bad" for add, "ghost" for remove and "b" for update.
class RecordingPluginHost final : public PluginHost {
 public:
  void ReloadPluginInfo() override { ++refreshes; }
  PluginPanelData PluginData() const override { return data; }
  ReloadCounts LastReloadResult() const override { return last; }
  // Hands out the prepared results in order, and zero counts once they run out. The last result
  // changes only when the install function runs, so a reload that was staged but not installed is
  // visible to a test.
  StagedReload StageReload() override {
    ++stages;
    ReloadCounts next = results.empty() ? ReloadCounts{} : results.front();
    if (!results.empty()) results.pop_front();
    return StagedReload{.counts = next, .install = [this, next](bool running) {
                          // Records the running flag for each install, so the list shows both how
                          // many installs there were and whether a turn was in progress.
                          installs.push_back(running);
                          last = next;
                        }};
  }
  void SessionIdle() override { ++idles; }
  base::Result<std::vector<MarketplaceEntry>> ListMarketplaces() override {
    // A set list_error wins over the prepared marketplaces and stays in force until a test resets
    // it.
    if (list_error) return base::Fail(base::Error(*list_error));
    return marketplaces;
  }
  base::Result<std::string> AddMarketplace(std::string_view source) override {
    added.emplace_back(source);
    // The escape sequence in the error lets a test check that outside text is made printable
    // before it is shown.
    if (source == "bad") return base::Fail(base::Error("clone marketplace: \x1b[31mno"));
    return std::string("mkt");
  }
  base::Status RemoveMarketplace(std::string_view name) override {
    if (name == "ghost") return base::Fail(base::Error("marketplace \"ghost\" not found"));
    return base::Ok();
  }
  base::Status UpdateMarketplace(std::string_view name) override {
    updated.emplace_back(name);
    if (name == "b") return base::Fail(base::Error("update marketplace \"b\": offline"));
    return base::Ok();
  }
  std::vector<ValidationFinding> ValidatePlugin(std::string_view folder) override {
    validated.emplace_back(folder);
    return findings;
  }
  std::vector<SkillDetail> ReloadSkills() override { return skills; }
  std::optional<std::vector<HookRow>> HookInventory() const override { return hooks; }
  void SetHookDisabled(std::string_view id, bool disabled) override {
    // Goes through the optional without a check, so a test must set hooks before calling this.
    for (auto& h : *hooks) {
      if (h.id == id) h.disabled = disabled;
    }
  }

  PluginPanelData data;
  ReloadCounts last;
  // Consumed from the front, one for each staged reload.
  std::deque<ReloadCounts> results;
  std::vector<bool> installs;
  int refreshes = 0, stages = 0, idles = 0;
  std::optional<std::string> list_error;
  std::vector<MarketplaceEntry> marketplaces;
  std::vector<std::string> added, updated, validated;
  std::vector<ValidationFinding> findings;
  std::vector<SkillDetail> skills;
  // Unset means that the agent is not ready, which /hooks reports differently from an empty list.
  std::optional<std::vector<HookRow>> hooks;
};

// Implements both the panel interface and the manager's result handlers, as the factory's return
// type needs, and does nothing in either.
class StubManagerPanel final : public panel::Panel, public PluginManagerPanel {
 public:
  panel::PanelSpec Spec(const panel::PanelContext&) override { return {}; }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
  termui::Cmd HandleAddMarketplaceDone(const AddMarketplaceDoneMsg&) override { return nullptr; }
  termui::Cmd HandleUpdateMarketplaceDone(const UpdateMarketplaceDoneMsg&) override {
    return nullptr;
  }
  termui::Cmd HandleRemoveMarketplaceDone(const RemoveMarketplaceDoneMsg&) override {
    return nullptr;
  }
  termui::Cmd HandleBatchInstallDone(const BatchInstallDoneMsg&) override { return nullptr; }
  termui::Cmd HandlePluginActionDone(const PluginActionDoneMsg&) override { return nullptr; }
  void SetAddSpinnerFrame(int) override {}
};

class StubListPanel final : public panel::Panel {
 public:
  panel::PanelSpec Spec(const panel::PanelContext&) override { return {}; }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
};

// A prompt session over the recording host. The hosts are declared before the model and the
// captured requests after it, so the requests, whose callbacks refer to the model, are destroyed
// first.
struct PluginSession {
  StaticAppInfo app;
  testing::RecordingHost turns;
  RecordingPluginHost host;
  Model m{app};
  std::vector<std::string> printed;
  std::vector<PluginPanelRequest> opened;
  std::shared_ptr<SkillsPanelState> skills_panel;
  std::vector<HooksPanelRequest> hooks_panels;

  PluginSession() {
    m.turn_host = &turns;
    m.plugin_host = &host;
    // Keeps the request, so a test can call its callbacks the way an open manager would.
    m.plugin_cmds.new_plugin_panel = [this](PluginPanelRequest r) {
      opened.push_back(std::move(r));
      return std::make_shared<StubManagerPanel>();
    };
    // Keeps the shared state the command built, so a test can inspect the list and call its
    // dismissal.
    m.plugin_cmds.new_skills_panel = [this](std::shared_ptr<SkillsPanelState> s) {
      skills_panel = std::move(s);
      return std::make_shared<StubListPanel>();
    };
    m.plugin_cmds.new_hooks_panel = [this](HooksPanelRequest r) {
      hooks_panels.push_back(std::move(r));
      return std::make_shared<StubListPanel>();
    };
    (void)m.composer.Focus();
    Send(termui::WindowSizeMsg{80, 24});
  }
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  void Run(const termui::Cmd& cmd) { testing::Drive(m, cmd, printed); }
  // Types the text and presses Enter, so aliases and argument splitting are covered as well as the
  // command itself.
  void Submit(std::string_view text) {
    m.composer.SetValue(text);
    Send(termui::KeyMsg{.type = termui::KeyType::kEnter});
  }
  // The system blocks' texts in order.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b))
        out.push_back(s->Text());
    }
    return out;
  }
  // Counts the progress blocks still in the content. Zero after a report means that the finished
  // work removed its block.
  int StatusBlocks() const {
    int n = 0;
    for (const auto& b : m.content.Messages()) {
      if (std::dynamic_pointer_cast<conversation::RunningStatusMessage>(b)) ++n;
    }
    return n;
  }
};

// Whole argument values are compared, so a field a row leaves out is expected to stay at its
// default. The rows cover case-insensitive keywords with case-preserving arguments, sources
// recognised by their form, and runs of blanks collapsed to one.
TEST(PluginArgsParse, Table) {
  using A = PluginAction;
  using M = MarketplaceAction;
  // The row with an embedded NUL passes its length, 11, because a plain literal would end at the
  // NUL: eight characters for "install " and three for the name.
  struct Case {
    std::string text;
    PluginArgs want;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"foo bar", {}},
      {"HELP", {.action = A::kHelp}},
      {"--help x", {.action = A::kHelp}},
      {"INSTALL Foo", {.action = A::kInstall, .plugin = "Foo"}},
      {"i foo@bar", {.action = A::kInstall, .plugin = "foo", .marketplace = "bar"}},
      {"install foo@", {.action = A::kInstall, .plugin = "foo"}},
      {"install @bar", {.action = A::kInstall, .marketplace = "bar"}},
      {"install @", {.action = A::kInstall}},
      {"install a@b@c", {.action = A::kInstall, .plugin = "a", .marketplace = "b@c"}},
      {"install owner/repo", {.action = A::kInstall, .marketplace = "owner/repo"}},
      {"install ./local", {.action = A::kInstall, .marketplace = "./local"}},
      {"install C:\\mkt", {.action = A::kInstall, .marketplace = "C:\\mkt"}},
      {"install file://x", {.action = A::kInstall, .marketplace = "file://x"}},
      // An SSH address is a marketplace source, not a plugin "git".
      {"install git@host:owner/repo.git",
       {.action = A::kInstall, .marketplace = "git@host:owner/repo.git"}},
      {"install a b", {.action = A::kInstall, .plugin = "a"}},
      {"manage x", {.action = A::kManage}},
      {"enable", {.action = A::kEnable}},
      {"disable P q", {.action = A::kDisable, .plugin = "P"}},
      {"uninstall x@m", {.action = A::kUninstall, .plugin = "x@m"}},
      {"validate  ./a   b ", {.action = A::kValidate, .validate_path = "./a b"}},
      {"marketplace", {.action = A::kMarketplace}},
      {"market LIST extra", {.action = A::kMarketplace, .marketplace_action = M::kList}},
      {"marketplace add ./my   plugins",
       {.action = A::kMarketplace,
        .marketplace_action = M::kAdd,
        .marketplace_arg = "./my plugins"}},
      {"marketplace RM Foo",
       {.action = A::kMarketplace, .marketplace_action = M::kRemove, .marketplace_arg = "Foo"}},
      {"marketplace update", {.action = A::kMarketplace, .marketplace_action = M::kUpdate}},
      {"marketplace frobnicate x", {.action = A::kMarketplace}},
      {std::string("install a\0b", 11), {.action = A::kInstall, .plugin = std::string("a\0b", 3)}},
      {"install " + std::string(100000, 'x'),
       {.action = A::kInstall, .plugin = std::string(100000, 'x')}},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters are printed on failure, because the longest row has 100000
    // characters in its name.
    EXPECT_EQ(ParsePluginArgs(c.text), c.want) << c.text.substr(0, 40);
  }
}

// Follows a typed line from the prompt to the options the manager receives, including the aliases
// /plugins and /marketplace. Text that is not a known action opens the plain manager.
TEST(PluginCommandDispatch, EachCommandOpensTheManagerInItsState) {
  using T = PluginTab;
  struct Case {
    std::string typed;
    T tab;
    std::string selected, action, search, add;
    // How many options the command itself pushed. "install foo@bar" gives 2, tab and selection;
    // "install @bar" gives 3, because the second tab option is added to the first and does not
    // replace it in the list.
    size_t caller_options;
  } cases[] = {
      {"/plugin", T::kDiscover, "", "", "", "", 0},
      {"/plugin    ", T::kDiscover, "", "", "", "", 0},
      {"/plugin foo", T::kDiscover, "", "", "", "", 0},
      {"/plugins", T::kDiscover, "", "", "", "", 0},
      {"/marketplace", T::kDiscover, "", "", "", "", 0},
      {"/plugin i foo@bar", T::kDiscover, "foo@bar", "", "", "", 2},
      {"/plugin INSTALL Foo", T::kDiscover, "", "", "Foo", "", 2},
      {"/plugin install foo@", T::kDiscover, "", "", "foo", "", 2},
      {"/plugin install @bar", T::kMarketplaces, "", "", "", "bar", 3},
      {"/plugin install @", T::kDiscover, "", "", "", "", 1},
      {"/plugin install owner/repo", T::kMarketplaces, "", "", "", "owner/repo", 3},
      {"/plugin install git@host:o/r.git", T::kMarketplaces, "", "", "", "git@host:o/r.git", 3},
      {"/plugin manage", T::kInstalled, "", "", "", "", 1},
      {"/plugin enable", T::kInstalled, "", "", "", "", 1},
      {"/plugin uninstall x@m", T::kInstalled, "x@m", "uninstall", "", "", 3},
      {"/plugin disable x", T::kInstalled, "x", "disable", "", "", 3},
      {"/plugin marketplace", T::kMarketplaces, "", "", "", "", 1},
      {"/plugin marketplace add", T::kMarketplaces, "", "", "", "", 2},
      {"/plugin marketplace remove", T::kMarketplaces, "", "", "", "", 1},
      {"/plugin market what", T::kMarketplaces, "", "", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    PluginSession s;
    s.Submit(c.typed);
    // Asserted before the first element is used; it also shows that the command opened one manager
    // and not two.
    ASSERT_EQ(s.opened.size(), 1u);
    EXPECT_EQ(s.host.refreshes, 1);  // the summaries are fresh when it opens
    const auto& opts = s.opened[0].options;
    ASSERT_EQ(opts.size(), c.caller_options + 2);  // then dismiss-only and reload-now
    // Folds the options in order into one starting state, so the tab checked below is that of the
    // last tab option.
    const PluginPanelInitial p = ApplyPluginPanelOptions(opts);
    EXPECT_EQ(p.tab, c.tab);
    EXPECT_EQ(p.selected_source, c.selected);
    EXPECT_EQ(p.auto_action, c.action);
    EXPECT_EQ(p.search, c.search);
    EXPECT_EQ(p.add_marketplace, c.add);
    EXPECT_TRUE(p.dismiss_only && p.reload_now);
    EXPECT_NE(s.m.active_panel, nullptr);
  }
}

// Calls the callbacks directly in place of a real manager, and separates the close that leaves a
// notice from the one that does not.
TEST(PluginCommandDispatch, TheManagersCallbacks) {
  PluginSession s;
  // Set before the command runs, since the request takes its data when the manager opens.
  s.host.data.plugins = {PluginInfo{.name = "fmt"}};
  s.Submit("/plugin");
  ASSERT_EQ(s.opened.size(), 1u);
  // Refers into the opened vector, so it must not be used after the second /plugin below, which
  // adds an element and may move the others.
  PluginPanelRequest& r = s.opened[0];
  EXPECT_EQ(r.data.plugins.size(), 1u);
  EXPECT_TRUE(s.m.pending_commands.empty());  // recorded when it closes

  EXPECT_EQ(r.refresh().plugins.size(), 1u);
  // One refresh from opening and one from the callback.
  EXPECT_EQ(s.host.refreshes, 2);
  (void)r.show_info("Installed fmt");
  EXPECT_EQ(s.Shown().back(), "Installed fmt");

  // Leaving without a change records the notice for the next turn.
  r.close();
  EXPECT_EQ(s.m.active_panel, nullptr);
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].name, "/plugin");
  EXPECT_EQ(s.m.pending_commands[0].output, "Plugins panel dismissed");

  // The quiet close leaves nothing.
  s.Submit("/plugin");
  ASSERT_EQ(s.opened.size(), 2u);
  ApplyPluginPanelOptions(s.opened[1].options).dismiss_only();
  EXPECT_EQ(s.m.active_panel, nullptr);
  // Still the one from the first close, so the quiet dismissal added nothing.
  EXPECT_EQ(s.m.pending_commands.size(), 1u);
}

// Without a factory, opening the manager is answered with a message, while the help text needs no
// panel and still works.
TEST(PluginCommandDispatch, WithoutTheManagerItSaysSo) {
  PluginSession s;
  s.m.plugin_cmds.new_plugin_panel = nullptr;
  s.Submit("/plugin");
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"/plugin: not available yet"}));
  s.Submit("/plugin help");
  // Asserted first, because the checks below index the second text.
  ASSERT_EQ(s.Shown().size(), 2u);
  EXPECT_TRUE(s.Shown()[1].starts_with("Plugin Command Usage:\n\nInstallation:\n"));
  EXPECT_NE(s.Shown()[1].find("  /plugin install <plugin>@<market>     - Install plugin from "
                              "marketplace\n"),
            std::string::npos);
}

// Manual reloads print totals, automatic ones print what changed. Counts of zero are left out, and
// when a total changes to nothing the manual report says that there are no plugins.
TEST(PluginReload, ManualAndAutomaticReports) {
  struct Case {
    const char* name;
    bool automatic;
    // The earlier counts matter only for automatic rows. A lost server prints "-1 mcp" there,
    // while the manual row with the same loss shows just the totals that remain. Five skills
    // before and after do not appear in the difference.
    ReloadCounts prev, result;
    std::vector<std::string> shown;
  } cases[] = {
      {"nothing", false, {}, {}, {"Reloaded: no plugins\n"}},
      {"user skills only", false, {}, {.skills = 5}, {"Reloaded: 5 skills\n"}},
      {"counts",
       false,
       {},
       {.plugins = 2, .skills = 14, .hooks = 2, .commands = 3, .errors = 1, .mcp_servers = 4},
       {"Reloaded: 2 plugins · 14 skills · 2 hooks · 3 commands · 4 mcp · 1 errors\n"}},
      {"lost mcp, manual",
       false,
       {.plugins = 1, .mcp_servers = 1},
       {.plugins = 1},
       {"Reloaded: 1 plugins\n"}},
      {"unchanged, automatic", true, {.skills = 3}, {.skills = 3}, {}},
      {"enabled plugin",
       true,
       {.skills = 5},
       {.plugins = 1, .skills = 5, .hooks = 1, .commands = 1},
       {"Plugins auto-reloaded: +1 plugin · +1 hook · +1 command\n"}},
      {"lost mcp, automatic", true, {.mcp_servers = 1}, {}, {"Plugins auto-reloaded: -1 mcp\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSession s;
    // Must be set before the reload starts, because that is when the earlier counts are read.
    s.host.last = c.prev;
    s.host.results = {c.result};
    if (c.automatic) {
      // Sends the message for an automatic reload; the other branch types the command, so both
      // entry points are covered.
      s.Send(AutoReloadPluginsMsg{});
    } else {
      s.Submit("/reload-plugins");
    }
    EXPECT_EQ(s.Shown(), c.shown);
    EXPECT_EQ(s.StatusBlocks(), 0);
    // One install, made while no turn was running.
    EXPECT_EQ(s.host.installs, std::vector<bool>{false});
    // Shows that the staged counts were installed and not merely reported.
    EXPECT_EQ(s.host.last, c.result);
    EXPECT_FALSE(s.m.spinner.Has("plugin-reload"));
  }
}

// Holds the first reload between its start message and its work, and sends more requests in that
// gap.
TEST(PluginReload, OneAtATimeAndRequestsMeanwhileBecomeOneFollowUp) {
  PluginSession s;
  // One result for the reload under way and one for the follow-up. A third reload would get zero
  // counts and add another report.
  s.host.results = {{.plugins = 1}, {.plugins = 2}};
  s.m.running = true;  // a turn streams meanwhile
  // Splits the sequence into its steps, so the test decides when the work runs. The running mark
  // is already set once this returns.
  const auto steps = testing::Steps(ReloadPluginsAuto(s.m));
  ASSERT_EQ(steps.size(), 2u);
  s.Run(steps[0]);  // the start message
  EXPECT_TRUE(s.m.spinner.Has("plugin-reload"));
  EXPECT_EQ(s.StatusBlocks(), 1);
  // A hundred automatic requests must neither add status blocks nor start work.
  for (int i = 0; i < 100; ++i) s.Send(AutoReloadPluginsMsg{});
  // The null command means that nothing was started. This call also turns the queued reload into a
  // manual one.
  EXPECT_EQ(ReloadPlugins(s.m), nullptr);  // a manual request joins the follow-up
  EXPECT_EQ(s.StatusBlocks(), 1);
  EXPECT_EQ(s.host.stages, 0);

  s.Run(steps[1]);  // the first reload's work and report, then the follow-up
  // The 101 requests made meanwhile end in one reload, which gives two stagings in total.
  EXPECT_EQ(s.host.stages, 2);
  // Both installs saw the turn that is still marked as running.
  EXPECT_EQ(s.host.installs, (std::vector<bool>{true, true}));
  // The first report is automatic and shows the step from 0 to 1 plugin. The second is manual
  // because of the one manual request, so it gives the total of 2.
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"Plugins auto-reloaded: +1 plugin\n",
                                                 "Reloaded: 2 plugins\n"}));
  EXPECT_EQ(s.StatusBlocks(), 0);
  EXPECT_FALSE(s.m.plugin_cmds.reload_running);
}

// An automatic reload that arrives while the manager is open is dropped, not postponed, so closing
// the manager does not start one either.
TEST(PluginReload, DroppedWhileTheManagerIsOpenAndNotRepeated) {
  PluginSession s;
  // Still unused when the manager closes, so the reload started at the end gets this result.
  s.host.results = {{.plugins = 1}};
  s.Submit("/plugin");
  s.Send(AutoReloadPluginsMsg{});
  EXPECT_EQ(s.host.stages, 0);
  s.opened[0].close();
  EXPECT_EQ(s.host.stages, 0);
  // The manager's own reload after a change is automatic.
  s.Run(ApplyPluginPanelOptions(s.opened[0].options).reload_now());
  EXPECT_EQ(s.Shown().back(), "Plugins auto-reloaded: +1 plugin\n");
}

// Submitting a prompt takes the session through a turn, and the host must be told at least once
// that it is idle.
TEST(PluginReload, TheEndOfATurnHandsOverDeferredTools) {
  PluginSession s;
  s.Submit("hello");
  EXPECT_GE(s.host.idles, 1);
}

// Checks the progress display between the two steps, then the success text, and then a failure
// typed at the prompt.
TEST(PluginMarketplace, AddShowsProgressThenTheName) {
  PluginSession s;
  // The steps are taken apart so that the state after the start message can be checked before the
  // work runs.
  const auto steps = testing::Steps(RunPluginMarketplaceAdd(s.m, "./mkt"));
  ASSERT_EQ(steps.size(), 2u);
  s.Run(steps[0]);
  EXPECT_TRUE(s.m.spinner.Has("plugin-marketplace"));
  // Asserted before the cast below is followed, which needs a block to be there.
  ASSERT_NE(s.m.marketplace_status, nullptr);
  auto block =
      std::dynamic_pointer_cast<conversation::RunningStatusMessage>(s.m.marketplace_status);
  EXPECT_EQ(block->text, "Adding marketplace `./mkt`");
  s.Run(steps[1]);
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"Added marketplace **mkt**\n"}));
  EXPECT_EQ(s.StatusBlocks(), 0);
  EXPECT_FALSE(s.m.spinner.Has("plugin-marketplace"));

  s.Submit("/plugin marketplace add bad");
  // The escape character in the host's error appears as the visible pair "^[", so it cannot act on
  // the terminal.
  EXPECT_EQ(s.Shown().back(), "✗ Failed to add marketplace `bad`: clone marketplace: ^[[31mno\n");
  EXPECT_EQ(s.host.added, (std::vector<std::string>{"./mkt", "bad"}));
}

// Goes through the remaining marketplace actions in one session, so each check looks at the last
// text only.
TEST(PluginMarketplace, ListUpdateAndRemove) {
  PluginSession s;
  // With nothing configured, the update ends after the listing and the host gets no update call.
  s.Submit("/plugin marketplace update");
  EXPECT_EQ(s.Shown().back(), "No marketplaces configured.");
  EXPECT_TRUE(s.host.updated.empty());

  // Given out of order, with a title-setting escape sequence in one name. The output must be
  // sorted, with the control characters shown as "^[" and "^G".
  s.host.marketplaces = {{"c", "owner/c"}, {"a", "/x/a"}, {"b\x1b]0;t\a", "git"}};
  s.Submit("/plugin market LIST");
  EXPECT_EQ(s.Shown().back(),
            "Configured marketplaces:\n  • a (/x/a)\n  • b^[]0;t^G (git)\n  • c (owner/c)\n");

  // The sources can stay empty, because an update uses only the names.
  s.host.marketplaces = {{"c", ""}, {"b", ""}, {"a", ""}};
  s.Submit("/plugin marketplace update");
  // The calls follow the sorted names, and the failure of "b" does not keep "c" from being
  // updated.
  EXPECT_EQ(s.host.updated, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Shown().back(),
            "Updated marketplace **a**\n"
            "✗ Failed to update marketplace `b`: update marketplace \"b\": offline\n"
            "Updated marketplace **c**\n");
  // Takes the path for a single name, which reports one line and does not list the marketplaces.
  s.Submit("/plugin marketplace update c");
  EXPECT_EQ(s.Shown().back(), "Updated marketplace **c**\n");
  EXPECT_EQ(s.StatusBlocks(), 0);

  s.Submit("/plugin marketplace rm a");
  // "rm" is accepted for "remove", and the message uses the same wording for both.
  EXPECT_EQ(s.Shown().back(), "✓ Removed marketplace a");
  s.Submit("/plugin marketplace remove ghost");
  EXPECT_EQ(s.Shown().back(), "✗ remove ghost: marketplace \"ghost\" not found");

  // Stays set to the end of the test, so both the listing and the update of the whole list fail
  // with it.
  s.host.list_error = "read known marketplaces: bad json";
  s.Submit("/plugin marketplace list");
  EXPECT_EQ(s.Shown().back(), "✗ list: read known marketplaces: bad json");
  s.Submit("/plugin marketplace update");
  // No single marketplace is to blame when the listing fails, so the text says "all" where a name
  // would stand.
  EXPECT_EQ(s.Shown().back(),
            "✗ Failed to update marketplace `all`: read known marketplaces: bad json\n");
}

// Uses a real folder, because the command looks at the file system to tell a file from a folder.
TEST(PluginValidate, PathsAndFindings) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zedod-validate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "p/.zedod-plugin");
  // Only the existence of this file matters; the recording host does not read it.
  std::ofstream(dir / "p/.zedod-plugin/plugin.json") << "{}";
  PluginSession s;
  s.Submit("/plugin validate");
  EXPECT_EQ(s.Shown().back(), "Usage: /plugin validate <path>");
  // Without a path the usage text is the whole answer, and the host is not asked.
  EXPECT_TRUE(s.host.validated.empty());

  // Names the file itself; the host must receive the folder that holds it, and the header shows
  // that folder too.
  s.Submit("/plugin validate " + (dir / "p/.zedod-plugin/plugin.json").string());
  EXPECT_EQ(s.host.validated.back(), (dir / "p/.zedod-plugin").string());
  EXPECT_EQ(s.Shown().back(), "Validation results for " + (dir / "p/.zedod-plugin").string() +
                                  ":\n✓ No issues found.\n");

  // One finding of each level. The second has an escape sequence and a byte that is not valid
  // UTF-8, expected as "^[" and the replacement character.
  s.host.findings = {{"error", "name: required"}, {"warning", "odd \x1b[2J\xff"}};
  // A path that does not exist is handed to the host unchanged, not cut back to its parent.
  s.Submit("/plugin validate " + (dir / "nope").string());
  EXPECT_EQ(s.host.validated.back(), (dir / "nope").string());
  EXPECT_EQ(s.Shown().back(), "Validation results for " + (dir / "nope").string() +
                                  ":\n  ✗ [error] name: required\n  ! [warning] odd ^[[2J\uFFFD\n");
  std::filesystem::remove_all(dir);
}

// The same command has three outcomes: a hint when there are no skills, the panel when there is a
// factory, and otherwise the list as text.
TEST(SkillsCommand, EmptyListOrPanelWithItsDismissal) {
  PluginSession s;
  s.Submit("/skills");
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{
                           "No skills configured. Add `.md` files to `.zedod/skills/` (or "
                           "`.ziruva/skills/`) to define skills.\n\n"}));
  // The factory must not be called for an empty list.
  EXPECT_EQ(s.skills_panel, nullptr);

  s.host.skills = {{"review", "Review the diff", "body"}};
  s.Submit("/skills");
  ASSERT_NE(s.skills_panel, nullptr);
  EXPECT_EQ(s.skills_panel->skills.size(), 1u);
  // The dismissal closes the panel and leaves a notice among the pending commands, as closing the
  // plugin manager does.
  s.skills_panel->dismiss();
  EXPECT_EQ(s.m.active_panel, nullptr);
  EXPECT_EQ(s.m.pending_commands.back().name, "/skills");
  EXPECT_EQ(s.m.pending_commands.back().output, "Skills panel dismissed");

  // Without the panel: the list as text, outside text on one safe line.
  s.m.plugin_cmds.new_skills_panel = nullptr;
  // A line break and an escape sequence in the first description must end up on one printable
  // line. The second has no description, so its name stands alone without the separator.
  s.host.skills = {{"a", "Does\n\x1b[31ma", ""}, {"b", "", ""}};
  s.Submit("/skills");
  EXPECT_EQ(s.Shown().back(), "Skills (2):\n  a · Does ^[[31ma\n  b\n");
}

// The three numbers act as scroll offset, visible rows and total lines. With 10 rows of 15 lines,
// page down stops at 15 - 10 = 5 and one more step down stays there. With 20 rows for 5 lines, or
// no rows yet, nothing moves.
TEST(SkillsCommand, DetailKeys) {
  using K = termui::KeyType;
  struct Case {
    const char* name;
    DetailScroll start;
    std::vector<K> keys;
    DetailScroll want;
    bool detail;
  } cases[] = {
      {"short skill", {0, 20, 5}, {K::kDown, K::kPgDown}, {0, 20, 5}, true},
      {"not drawn yet", {0, 0, 50}, {K::kDown}, {0, 0, 50}, true},
      {"down to the last page", {0, 10, 15}, {K::kPgDown, K::kDown}, {5, 10, 15}, true},
      {"page up stops at the top", {3, 10, 40}, {K::kPgUp, K::kUp}, {0, 10, 40}, true},
      {"other keys", {2, 10, 40}, {K::kEnter, K::kLeft}, {2, 10, 40}, true},
      {"esc back", {7, 10, 40}, {K::kEsc}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on the state alone, with no session or drawing, so the sizes come from the row.
    SkillsPanelState st;
    st.skills = {{"a", "", ""}, {"b", "", ""}};
    // The second skill is selected, so the check at the end of the loop shows that neither
    // scrolling nor going back changes the selection.
    st.selected = 1;
    st.detail = true;
    st.detail_scroll = c.start;
    for (K k : c.keys) st.UpdateDetail(termui::KeyMsg{.type = k});
    // Going back with Esc also resets the scroll, so the expected value there is zero in each
    // place.
    EXPECT_EQ(st.detail_scroll, c.want);
    EXPECT_EQ(st.detail, c.detail);
    EXPECT_EQ(st.selected, 1);
  }
}

// The hook list is unset at first, then empty, then filled, and the command answers each state
// differently.
TEST(HooksCommand, NotReadyEmptyListAndPanel) {
  PluginSession s;
  s.Submit("/hooks");
  EXPECT_EQ(s.Shown().back(), "hooks: agent not ready");
  s.host.hooks = std::vector<HookRow>{};
  s.Submit("/hooks");
  EXPECT_EQ(s.Shown().back(), "No hooks registered.");

  // The first row has a matcher and the second has none, so the text has "PreToolUse Bash:" in one
  // line and "Stop:" in the other. The escape sequence in a command must be made printable.
  s.host.hooks = std::vector<HookRow>{
      {.id = "h1", .scope = "base", .event = "PreToolUse", .matcher = "Bash", .command = "lint"},
      {.id = "h2", .scope = "skill:x", .event = "Stop", .command = "echo \x1b[1mhi"}};
  // Without the factory the list is printed, which is what the next checks read.
  s.m.plugin_cmds.new_hooks_panel = nullptr;
  s.Submit("/hooks");
  EXPECT_EQ(
      s.Shown().back(),
      "Hooks (2)\n  [on] PreToolUse Bash: lint  (base)\n  [on] Stop: echo ^[[1mhi  (skill:x)\n");
  // Changed directly on the host; the next /hooks has to read the list again to show "[off]".
  s.host.SetHookDisabled("h1", true);
  s.Submit("/hooks");
  EXPECT_NE(s.Shown().back().find("[off] PreToolUse Bash"), std::string::npos);

  // Puts back a factory after the one removed above, so the last part of the test gets a panel.
  s.m.plugin_cmds.new_hooks_panel = [&s](HooksPanelRequest r) {
    s.hooks_panels.push_back(std::move(r));
    return std::make_shared<StubListPanel>();
  };
  s.Submit("/hooks");
  ASSERT_EQ(s.hooks_panels.size(), 1u);
  // The panel receives the host itself, so it can switch hooks without going through the command.
  EXPECT_EQ(s.hooks_panels[0].host, &s.host);
  s.hooks_panels[0].dismiss();
  // The dismissal notice is not sent by itself. It goes out with the next prompt, so one is
  // submitted here and its content is examined.
  s.Submit("next");
  ASSERT_FALSE(s.turns.turns.empty());
  std::string sent;
  // The text blocks are joined, so the check does not depend on which block of the turn carries
  // the notice.
  for (const auto& b : s.turns.turns.back()) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) sent += t->text;
  }
  EXPECT_NE(sent.find("<command-name>/hooks</command-name>\n"
                      "<command-output>Hooks panel closed.</command-output>"),
            std::string::npos)
      << sent;
}

}  // namespace
}  // namespace zedod::cli::tui::core
