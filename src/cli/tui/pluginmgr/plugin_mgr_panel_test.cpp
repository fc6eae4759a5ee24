// The plugin manager over a temporary home with a local-folder marketplace
// "tools" (fmt 1.2.0, which declares user configuration, and lint): the key
// table, the options it opens with, the scrolling window, the actions and
// their reported results run against the real plugin services, the fixes
// around scopes, settings and stalled fetches, and the Marketplaces tab and
// dialogs drawn with hostile names.
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/pluginio/maintenance.h"
#include "cli/pluginio/registry.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "config/test_tree.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using panel::testing::PanelHost;

// Builds a key press for PanelHost::Send. The paste flag keeps its default, so a test that pastes
// sets it on the returned message and fills in the runes itself.
termui::KeyMsg PmKey(termui::KeyType type, std::u32string runes = {}) {
  termui::KeyMsg k;
  k.type = type;
  k.runes = std::move(runes);
  return k;
}
// One code point as a kRunes message. The same form serves command letters such as "r" and search
// text, so the panel's state decides which of the two it is.
termui::KeyMsg PmRune(char32_t r) { return PmKey(termui::KeyType::kRunes, std::u32string(1, r)); }

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// holds when the file does not exist.
std::string PmRead(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// At 30x12 the frame wraps what does not fit (the views cut nothing), so
// only the width is checked there.
void PmNarrow(panel::Panel& p) {
  // Styling is stripped before measuring, because escape sequences take bytes but no columns.
  for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(p, 30, 12))) {
    EXPECT_LE(termui::StringWidth(termui::StripAnsi(l)), 30) << l;
  }
}

// Holds the temporary home, the store under test and the log of callbacks. Panels made by Open
// capture the fixture and write to that log, so they must not outlive it; the tests keep them as
// locals.
class PluginMgrTest : public ::testing::Test {
 protected:
  // Fixes the language, since the tests compare literal English text, and writes the marketplace
  // folder to disk without registering it. A test that skips AddTools therefore starts with empty
  // registries.
  void SetUp() override {
    i18n::Set("en");
    std::filesystem::create_directories(tree_.project());
    mkt_ = tree_.root() + "/mkt";
    Write(mkt_ + "/.zedod-plugin/marketplace.json",
          R"({"name":"tools","plugins":[)"
          R"({"name":"fmt","source":"./p/fmt","version":"1.2.0","description":"Formats"},)"
          R"({"name":"lint","source":"./p/lint","description":"Lints"}]})");
    // Because of userConfig here, the single-install reports for fmt are expected to carry the
    // "Configure with" line.
    Write(mkt_ + "/p/fmt/.zedod-plugin/plugin.json",
          R"({"name":"fmt","version":"1.2.0","userConfig":{"token":{"type":"string"}}})");
    Write(mkt_ + "/p/lint/.zedod-plugin/plugin.json", R"({"name":"lint","version":"0.1.0"})");
    // A minute is ample for work on local folders. The stalled clone test puts a store with a much
    // shorter limit here before it opens its panel.
    store_ = NewStore(std::chrono::minutes(1));
  }

  static void Write(const std::string& path, const std::string& text) {
    config::testing::TempTree::Write(path, text);
  }

  // Every path hangs off the temporary tree, so the real home directory is not touched. work_dir
  // decides which project installations count, as the first test shows by using another one; limit
  // bounds a fetch.
  std::shared_ptr<const PluginManagerStore> NewStore(std::chrono::milliseconds limit) {
    config::Env env{.fs = std::make_shared<localenv::FS>(), .home_dir = tree_.home()};
    pluginio::PluginStore s{
        .dir = tree_.home() + "/.zedod/plugins", .env = env, .work_dir = tree_.project()};
    return std::make_shared<const PluginManagerStore>(std::move(s), base::Context::Background(),
                                                      limit);
  }
  // Must stay equal to the dir given in NewStore: tests read the registries from disk through this
  // path to check what the store really wrote.
  std::string PluginsDir() const { return tree_.home() + "/.zedod/plugins"; }

  // Registers the folder. The name comes from the manifest, not from the folder, which is called
  // "mkt". A failed ASSERT leaves only this helper, so the calling test still runs on.
  void AddTools() {
    auto name = store_->AddMarketplace(mkt_);
    ASSERT_TRUE(name) << name.error().What();
    ASSERT_EQ(*name, "tools");
  }

  // Builds a panel whose callbacks append to calls_, so a test can compare which ones ran and in
  // what order. The panel takes the store_ of that moment, so replace the store before calling
  // this. No refresh callback is set; a test that needs one builds its own request.
  std::shared_ptr<PluginManagerPanelImpl> Open(std::vector<PluginPanelOption> opts = {},
                                               std::vector<PluginInfo> plugins = {}) {
    PluginPanelRequest req;
    req.data.plugins = std::move(plugins);
    // Logged apart from "dismiss-only" below, so the expected lists show which of the two ways of
    // closing the panel took.
    req.close = [this] { calls_.push_back("dismiss"); };
    req.show_info = [this](std::string text) {
      calls_.push_back("info:" + text);
      return termui::Cmd();
    };
    // The two recording options go behind the caller's, which keep their own order at the front.
    opts.push_back(PluginPanelDismissOnly([this] { calls_.push_back("dismiss-only"); }));
    opts.push_back(PluginPanelReloadNow([this] {
      calls_.push_back("reload");
      return termui::Cmd();
    }));
    req.options = std::move(opts);
    return std::make_shared<PluginManagerPanelImpl>(std::move(req), store_);
  }

  // Runs the command the way the toolkit would and routes its message back.
  void Finish(PluginManagerPanelImpl& p, const termui::Cmd& cmd) {
    // An empty command means the key started no work. The command runs right here on the test's
    // thread, so once Finish returns the work is done and its result has been handled.
    ASSERT_TRUE(cmd);
    const termui::Msg msg = cmd();
    // Each kind of background work has its own message type and handler. A new kind needs a branch
    // here, or its test ends in the failure below.
    if (const auto* m = msg.As<PluginActionDoneMsg>()) {
      p.HandlePluginActionDone(*m);
    } else if (const auto* m = msg.As<AddMarketplaceDoneMsg>()) {
      p.HandleAddMarketplaceDone(*m);
    } else if (const auto* m = msg.As<UpdateMarketplaceDoneMsg>()) {
      p.HandleUpdateMarketplaceDone(*m);
    } else if (const auto* m = msg.As<RemoveMarketplaceDoneMsg>()) {
      p.HandleRemoveMarketplaceDone(*m);
    } else if (const auto* m = msg.As<BatchInstallDoneMsg>()) {
      p.HandleBatchInstallDone(*m);
    } else {
      FAIL() << "unexpected message";
    }
  }

  // Makes a row for the panel's data only; nothing is installed. The source is name@marketplace,
  // the id that the registries and the initial options use, so Row("fmt", "tools") stands for
  // "fmt@tools". A test that needs a real installation must also call store_->Install.
  static PluginInfo Row(std::string name, std::string mkt, bool enabled = true) {
    PluginInfo p;
    p.name = name;
    p.source = name + "@" + mkt;
    p.marketplace = mkt;
    p.enabled = enabled;
    return p;
  }

  // Declared first and so destroyed last, after the store that works in its directories.
  config::testing::TempTree tree_;
  std::string mkt_;
  std::shared_ptr<const PluginManagerStore> store_;
  std::vector<std::string> calls_;
};

TEST_F(PluginMgrTest, LoadsMarketplacesAndDiscoverFromTheRegistries) {
  AddTools();
  // Installed before Open, because the panel has its marketplaces and discover lists filled as
  // soon as it is constructed.
  ASSERT_TRUE(store_->Install("fmt@tools", "project"));
  auto p = Open();
  ASSERT_EQ(p->marketplaces.size(), 1u);
  EXPECT_EQ(p->marketplaces[0].name, "tools");
  EXPECT_EQ(p->marketplaces[0].source_display, mkt_);
  // Available counts what the manifest offers, installed what applies in this project. Discover
  // holds the rest: 2 - 1 leaves only lint.
  EXPECT_EQ(p->marketplaces[0].available, 2);
  EXPECT_EQ(p->marketplaces[0].installed, 1);
  ASSERT_EQ(p->discover.size(), 1u);
  EXPECT_EQ(p->discover[0].ID(), "lint@tools");

  // From another project the project installation does not apply.
  config::Env env{.fs = std::make_shared<localenv::FS>(), .home_dir = tree_.home()};
  // Shares the registry on disk and differs only in its working directory, the tree root instead
  // of the project. fmt therefore counts as not installed, and both plugins are on offer again.
  PluginManagerStore other(
      pluginio::PluginStore{.dir = PluginsDir(), .env = env, .work_dir = tree_.root()},
      base::Context::Background());
  const PluginCatalog cat = other.Load();
  EXPECT_EQ(cat.discover.size(), 2u);
  EXPECT_EQ(cat.marketplaces[0].installed, 0);

  // A missing manifest: nothing available, nothing to discover.
  std::filesystem::remove_all(mkt_);
  const PluginCatalog gone = store_->Load();
  // Deleting the folder does not unregister the marketplace, so the entry is still there to index.
  EXPECT_EQ(gone.marketplaces[0].available, 0);
  EXPECT_TRUE(gone.discover.empty());
}

TEST_F(PluginMgrTest, DatesAndSources) {
  // Leading zeros are dropped, and the date is taken as written, without conversion to UTC: 23:30
  // at -05:00 is already 1 January in UTC but must give 12/31/2024. Text that is not a valid date
  // comes back unchanged, as month 13 does.
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},
               {"2025-03-07T10:00:00Z", "3/7/2025"},
               {"2024-12-31T23:30:00-05:00", "12/31/2024"},
               {"2025-01-05T08:00:00.123Z", "1/5/2025"},
               {"yesterday", "yesterday"},
               {"2025-13-01T00:00:00Z", "2025-13-01T00:00:00Z"}};
  for (const Case& c : cases) EXPECT_EQ(FormatMarketplaceDate(c.in), c.want) << c.in;
  // Each case sets a single place, which is then what is shown; with neither repo nor path, the
  // kind of source is the last resort.
  EXPECT_EQ(MarketplaceSourceText({.source = "github", .repo = "o/r"}), "o/r");
  EXPECT_EQ(MarketplaceSourceText({.source = "git", .path = "/p"}), "/p");
  EXPECT_EQ(MarketplaceSourceText({.source = "weird"}), "weird");
}

TEST_F(PluginMgrTest, InitialOptions) {
  AddTools();
  const std::vector<PluginInfo> rows{Row("fmt", "tools"), Row("lint", "tools")};
  {
    auto p = Open({PluginPanelInitialTab(PluginTab::kDiscover),
                   PluginPanelInitialSelectedSource("lint@tools")});
    // Discover lists fmt at 0 and lint at 1, so the selected source puts the cursor on 1.
    EXPECT_EQ(p->choice, 1);
  }
  {
    // The text filters the list at once, but the search field is not open for typing.
    auto p = Open({PluginPanelInitialTab(PluginTab::kDiscover), PluginPanelInitialSearch("lin")});
    EXPECT_EQ(p->search_query, "lin");
    EXPECT_FALSE(p->search_mode);
    EXPECT_EQ(p->FilteredItemCount(), 1);
  }
  {
    // A bare name finds the row as well as the full id does. The automatic uninstall only opens
    // the confirmation for row 1; it removes nothing by itself.
    auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled),
                   PluginPanelInitialSelectedSource("lint"),
                   PluginPanelInitialAutoAction("uninstall")},
                  rows);
    EXPECT_TRUE(p->confirm_uninstall);
    EXPECT_EQ(p->confirm_uninstall_idx, 1);
  }
  {
    // Any change is left to the user: "disable" opens the detail, where the first action still
    // offers to disable.
    auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled),
                   PluginPanelInitialSelectedSource("fmt@tools"),
                   PluginPanelInitialAutoAction("disable")},
                  rows);
    EXPECT_TRUE(p->detail);
    EXPECT_EQ(p->DetailActions()[0].action, "disable");
  }
  {
    // With no matching row the automatic action is dropped. Otherwise it would fall on row 0, and
    // the user would be asked about a plugin nobody named.
    auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled),
                   PluginPanelInitialSelectedSource("nothing"),
                   PluginPanelInitialAutoAction("uninstall")},
                  rows);
    EXPECT_EQ(p->choice, 0);
    EXPECT_FALSE(p->confirm_uninstall);
    EXPECT_FALSE(p->detail);
  }
  {
    auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces),
                   PluginPanelInitialSelectedSource("tools")});
    // Row 0 of this tab is the entry that adds a marketplace, so marketplaces[i] sits at choice i
    // + 1.
    EXPECT_EQ(p->choice, 1);
  }
  {
    // The request to add wins over the selected source: the tab changes, the dialog opens with the
    // text filled in, and the cursor stays on row 0.
    auto p = Open({PluginPanelInitialSelectedSource("lint@tools"),
                   PluginPanelInitialAddMarketplace("./somewhere")});
    EXPECT_EQ(p->tab, PluginTab::kMarketplaces);
    EXPECT_TRUE(p->add_mode);
    EXPECT_EQ(p->add_input, "./somewhere");
    EXPECT_EQ(p->choice, 0);
  }
}

TEST_F(PluginMgrTest, KeyTable) {
  AddTools();
  // One panel goes through the whole table, so each block starts from the tab, cursor and search
  // state that the block before left behind. Inserting a key changes what follows.
  auto p = Open({}, {Row("fmt", "tools"), Row("lint", "tools")});
  PanelHost host(p);
  using K = termui::KeyType;
  // Tabs go round modulo 4 and drop the search text and the marks.
  host.Send(PmKey(K::kSpace));
  EXPECT_EQ(p->selected_for_install.size(), 1u);
  // The tabs run Discover, Installed, Marketplaces, Errors, as 0 to 3. Left from 0 must wrap to 3,
  // and Tab from 3 gives (3 + 1) % 4 = 0.
  host.Send(PmKey(K::kLeft));
  EXPECT_EQ(p->tab, PluginTab::kErrors);
  host.Send(PmKey(K::kTab));
  EXPECT_EQ(p->tab, PluginTab::kDiscover);
  EXPECT_TRUE(p->selected_for_install.empty());

  // "j" and "k" never search; "x" does; "i" on Installed does too.
  host.Send(PmRune(U'j'));
  host.Send(PmRune(U'K'));
  EXPECT_FALSE(p->search_mode);
  EXPECT_EQ(p->choice, 0);
  host.Send(PmRune(U'x'));
  EXPECT_TRUE(p->search_mode);
  EXPECT_EQ(p->search_query, "x");
  // Esc works in two steps: the first clears the text and keeps the field open, the second closes
  // the field.
  host.Send(PmKey(K::kEsc));
  EXPECT_TRUE(p->search_mode);
  EXPECT_EQ(p->search_query, "");
  host.Send(PmKey(K::kEsc));
  EXPECT_FALSE(p->search_mode);
  // On Discover "i" installs the marked plugins, so this moves to Installed, where the letter is
  // free to start a search.
  host.Send(PmKey(K::kTab));
  host.Send(PmRune(U'i'));
  EXPECT_EQ(p->search_query, "i");

  // Ctrl+W removes the last word and keeps the space before it.
  struct W {
    // Trailing blanks go together with the word: "foo bar  " loses two spaces and "bar", which
    // leaves "foo ". Empty text stays empty.
    std::string in, want;
  } words[] = {{"foo bar  ", "foo "}, {"foo", ""}, {"", ""}, {"a b c", "a b "}};
  for (const W& w : words) {
    p->search_query = w.in;
    host.Send(PmKey(K::kCtrlW));
    EXPECT_EQ(p->search_query, w.want) << "\"" << w.in << "\"";
  }
  // Backspace takes a whole code point, and leaves search mode when empty.
  p->search_query = "aé";
  // The é takes two bytes in UTF-8, so removing a single byte would leave a broken sequence after
  // the "a".
  host.Send(PmKey(K::kBackspace));
  EXPECT_EQ(p->search_query, "a");
  // Ctrl+U empties the text first, so the Backspace that follows has nothing to delete and closes
  // the search instead.
  host.Send(PmKey(K::kCtrlU));
  host.Send(PmKey(K::kBackspace));
  EXPECT_FALSE(p->search_mode);

  // Down past the last row counts free lines; Up gives them back first.
  host.Send(PmKey(K::kDown));
  host.Send(PmKey(K::kDown));
  host.Send(PmKey(K::kDown));
  EXPECT_EQ(p->choice, 1);
  EXPECT_EQ(p->free_scroll_lines, 2);
  // The same path backwards: two presses use up the free lines, the third moves to row 0, and a
  // fourth from the top row opens the search.
  host.Send(PmKey(K::kUp));
  host.Send(PmKey(K::kUp));
  EXPECT_EQ(p->choice, 1);
  host.Send(PmKey(K::kUp));
  EXPECT_EQ(p->choice, 0);
  host.Send(PmKey(K::kUp));
  EXPECT_TRUE(p->search_mode);
  // Enter ends the typing, so the list gets the keys again.
  host.Send(PmKey(K::kEnter));

  // Marketplaces: Down stops at the last marketplace row.
  host.Send(PmKey(K::kTab));
  // The rows are the add entry at 0 and tools at 1. Unlike on Installed, the surplus presses are
  // not counted as free lines.
  for (int i = 0; i < 5; ++i) host.Send(PmKey(K::kDown));
  EXPECT_EQ(p->choice, 1);
  EXPECT_EQ(p->free_scroll_lines, 0);

  // Busy: the list ignores everything; Ctrl+C quits.
  p->add_loading = true;
  for (auto k : {K::kEsc, K::kEnter, K::kUp, K::kDown, K::kTab}) host.Send(PmKey(k));
  host.Send(PmRune(U'r'));
  EXPECT_EQ(p->tab, PluginTab::kMarketplaces);
  EXPECT_EQ(p->choice, 1);
  EXPECT_FALSE(p->confirm_remove);
  // The only key here expected to return a command. The log stays empty, so quitting goes through
  // neither the report nor the dismissal callbacks.
  EXPECT_TRUE(host.Send(PmKey(K::kCtrlC)));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PluginMgrTest, SpaceMarksByIndexAndSurvivesSearch) {
  AddTools();
  auto p = Open();
  PanelHost host(p);
  // The "l" opens the search and the rest is typed into it. Enter then closes the field but keeps
  // the filter, so that Space marks a row instead of being typed.
  for (char32_t r : std::u32string(U"lin")) host.Send(PmRune(r));
  host.Send(PmKey(termui::KeyType::kEnter));
  ASSERT_EQ(p->FilteredItemCount(), 1);
  host.Send(PmKey(termui::KeyType::kSpace));
  // The filtered list shows lint as row 0, but the mark is stored under 1, its index in the full
  // discover list. Stored by filtered row, it would pass to fmt once the search is cleared.
  EXPECT_EQ(p->selected_for_install, (std::map<int, bool>{{1, true}}));
  p->search_query.clear();
  EXPECT_EQ(p->selected_for_install.count(1), 1u);
  // Without the filter the same entry is row 1. A second Space erases the mark rather than storing
  // false, which is why the map must be empty.
  p->choice = 1;
  host.Send(PmKey(termui::KeyType::kSpace));
  EXPECT_TRUE(p->selected_for_install.empty());
  // "i" with no marks does nothing.
  EXPECT_FALSE(host.Send(PmRune(U'i')));
  EXPECT_FALSE(p->add_loading);
}

TEST_F(PluginMgrTest, ScrollWindow) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("l" + std::to_string(i));
  const termui::Style plain;
  // The wanted rows are the half-open range first to end, and -1 asks for none. Markers take their
  // lines out of height: with height 4 and row 9 of ten, one marker leaves three lines, so the
  // offset is 10 - 3 = 7. At least one text line survives, so height 1 with both markers returns
  // three lines. When everything fits, the offset goes back to 0; at height 0 nothing is drawn and
  // the offset is kept.
  struct Case {
    int height, first, end, offset_in;
    std::vector<std::string> want;
    int offset_out;
  } cases[] = {
      {4, 9, 10, 0, {"  ↑ more above", "l7", "l8", "l9"}, 7},
      {1, 5, 6, 0, {"  ↑ more above", "l5", "  ↓ more below"}, 5},
      {4, -1, -1, 0, {"l0", "l1", "l2", "  ↓ more below"}, 0},
      {20, 3, 4, 5, ten, 0},
      {0, 3, 4, 5, {}, 5},
  };
  for (const Case& c : cases) {
    // The function reads the offset and writes it back, so each case works on its own copy.
    int offset = c.offset_in;
    std::vector<std::string> got = ScrollWindowEnsureVisible(ten, offset, c.height, c.first, c.end, plain);
    for (std::string& l : got) l = termui::StripAnsi(l);
    EXPECT_EQ(got, c.want) << "height " << c.height;
    EXPECT_EQ(offset, c.offset_out) << "height " << c.height;
  }
}

TEST_F(PluginMgrTest, InstallAtLocalScopeReportsTheNote) {
  AddTools();
  auto p = Open();
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kEnter));  // fmt's detail
  // The scopes are listed as user, project and local, so two steps down reach the local one.
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kDown));
  const termui::Cmd cmd = host.Send(PmKey(termui::KeyType::kEnter));
  // Enter only hands back a command. The panel stays busy from here until the done message is
  // handled in Finish, not merely until the work has run.
  EXPECT_TRUE(p->IsBusy());
  EXPECT_EQ(p->add_status, "Installing...");
  // Busy: keys do nothing.
  EXPECT_FALSE(host.Send(PmKey(termui::KeyType::kEsc)));
  EXPECT_TRUE(p->detail);
  Finish(*p, cmd);
  EXPECT_FALSE(p->IsBusy());
  // The order counts as well as the content: reload first, then the report, and closing last.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "reload",
                        "info:Installed fmt@tools. Configure with: zedod plugin configure "
                        "fmt@tools\nNote: consider adding .zedod/settings.local.json to your "
                        ".gitignore.\n",
                        "dismiss-only"}));
  // The report alone would not prove the scope. The enabled key must stand in the project's local
  // settings file.
  EXPECT_NE(PmRead(tree_.project() + "/.zedod/settings.local.json").find("\"fmt@tools\": true"),
            std::string::npos);
}

TEST_F(PluginMgrTest, UpdateKeepsTheInstalledScopeAndReportsTheLatestVersion) {
  AddTools();
  // The row given to the panel below says nothing about scope, so the update has to find "project"
  // in the registry.
  ASSERT_TRUE(store_->Install("fmt@tools", "project"));
  auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled)}, {Row("fmt", "tools")});
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kEnter));
  // Disable, Update, Uninstall (no components).
  ASSERT_EQ(p->DetailActions().size(), 3u);
  host.Send(PmKey(termui::KeyType::kDown));
  Finish(*p, host.Send(PmKey(termui::KeyType::kEnter)));
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "reload", "info:fmt is already at the latest version (1.2.0).\n",
                        "dismiss-only"}));
  auto reg = pluginio::LoadInstalledPlugins(PluginsDir());
  ASSERT_TRUE(reg);
  // Exactly one entry: an update at a default scope would have left a second installation beside
  // the project one.
  ASSERT_EQ(reg->plugins["fmt@tools"].size(), 1u);
  EXPECT_EQ(reg->plugins["fmt@tools"][0].scope, "project");
  EXPECT_EQ(reg->plugins["fmt@tools"][0].project_path, tree_.project());
}

TEST_F(PluginMgrTest, FailedUninstallKeepsTheConfirmation) {
  AddTools();
  // The row exists only in the panel. The store knows no installation of lint, so the confirmed
  // uninstall must fail.
  auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled),
                 PluginPanelInitialSelectedSource("lint@tools"),
                 PluginPanelInitialAutoAction("uninstall")},
                {Row("lint", "tools")});
  PanelHost host(p);
  Finish(*p, host.Send(PmRune(U'y')));
  EXPECT_TRUE(p->confirm_uninstall);
  EXPECT_TRUE(p->add_status_err);
  EXPECT_NE(p->add_status.find("Error: "), std::string::npos);
  // The last line still asks for y or n, so the user can try again or back out after the error.
  EXPECT_NE(host.Screen(80, 24).back().find("Press y to confirm or n to cancel"),
            std::string::npos);
  EXPECT_TRUE(calls_.empty());

  // Installed now: "y" uninstalls, deleting the settings key too.
  ASSERT_TRUE(store_->Install("lint@tools", "user"));
  Finish(*p, host.Send(PmRune(U'Y')));
  EXPECT_EQ(calls_, (std::vector<std::string>{"reload", "info:Uninstalled lint@tools.\n", "dismiss-only"}));
  EXPECT_EQ(PmRead(tree_.home() + "/.zedod/settings.json").find("lint@tools"), std::string::npos);
}

TEST_F(PluginMgrTest, EnableLeavesAnUnreadableSettingsFileAndTheFlagAlone) {
  AddTools();
  Write(tree_.home() + "/.zedod/settings.json", "{not json");
  // The row starts disabled, so the first action in its detail is the one that enables it.
  auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled)}, {Row("fmt", "tools", false)});
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kEnter));
  // Enabling runs inside the key handler and returns no command, so its outcome can be checked
  // right after Send.
  EXPECT_FALSE(host.Send(PmKey(termui::KeyType::kEnter)));
  EXPECT_FALSE(p->plugins[0].enabled);
  EXPECT_TRUE(p->detail);
  EXPECT_TRUE(p->add_status_err);
  EXPECT_TRUE(p->add_status.starts_with("Error: ")) << p->add_status;
  // The broken file must keep its exact bytes. Replacing it with fresh JSON would destroy whatever
  // the user had in it.
  EXPECT_EQ(PmRead(tree_.home() + "/.zedod/settings.json"), "{not json");
  EXPECT_TRUE(calls_.empty());

  // A good file: enabled, reported, reloaded, and Esc then closes quietly.
  Write(tree_.home() + "/.zedod/settings.json", "{}");
  // The detail stayed open after the error, so the same Enter is a retry. Success closes the
  // detail and leaves the result in the status line.
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_TRUE(p->plugins[0].enabled);
  EXPECT_FALSE(p->detail);
  EXPECT_EQ(p->add_status, "Enabled fmt@tools.");
  // The log is read only after Esc. It holds one reload and one report, so the failed attempt
  // added nothing.
  host.Send(PmKey(termui::KeyType::kEsc));
  EXPECT_EQ(calls_, (std::vector<std::string>{"reload", "info:Enabled fmt@tools.\n",
                                              "dismiss-only"}));
}

TEST_F(PluginMgrTest, AutoUpdateToggleWritesTheRegistryAndUndoesAFailedWrite) {
  AddTools();
  auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces),
                 PluginPanelInitialSelectedSource("tools")});
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kEnter));
  // The second action is the auto-update toggle. The cursor stays on it, so each later Enter flips
  // it again.
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_TRUE(p->marketplaces[0].auto_update);
  // Read back from disk, because the flag in the panel's memory could change without the write
  // having succeeded.
  EXPECT_TRUE((*pluginio::LoadKnownMarketplaces(PluginsDir()))["tools"].auto_update);
  EXPECT_EQ(p->DetailActions()[1].label, "Disable auto-update");
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_FALSE((*pluginio::LoadKnownMarketplaces(PluginsDir()))["tools"].auto_update);

  // The marketplace vanished from the registry meanwhile: the flag stays.
  ASSERT_TRUE(pluginio::SaveKnownMarketplaces(PluginsDir(), {}));
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_FALSE(p->marketplaces[0].auto_update);
  EXPECT_TRUE(p->add_status_err);
  EXPECT_NE(p->add_status.find("not found"), std::string::npos);
  bool shown = false;
  // The status must reach the screen as well as the field; one matching line is enough.
  for (const std::string& l : host.Screen(80, 24)) shown |= l.find("not found") != std::string::npos;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PluginMgrTest, AddUpdateAndRemoveMarketplaces) {
  auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces)});
  PanelHost host(p);
  // With no marketplace registered, the cursor is on the add entry and Enter opens the dialog.
  host.Send(PmKey(termui::KeyType::kEnter));
  ASSERT_TRUE(p->add_mode);
  // Empty input; the space key types nothing; a paste keeps its blanks.
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_EQ(p->add_status, "Please enter a marketplace source");
  // If Space typed a blank and Backspace took it away again, the input would be empty too; either
  // way the dialog starts clean for the paste.
  host.Send(PmKey(termui::KeyType::kSpace));
  host.Send(PmKey(termui::KeyType::kBackspace));
  EXPECT_EQ(p->add_input, "");
  termui::KeyMsg paste = PmKey(termui::KeyType::kRunes);
  // Each byte of the path is widened to one code point, which is right for ASCII paths. The cast
  // through unsigned char keeps a high byte from turning into a huge value.
  for (char c : "  " + mkt_ + "-nope ") paste.runes.push_back(static_cast<unsigned char>(c));
  paste.paste = true;
  host.Send(paste);
  // New input clears the earlier complaint about an empty source.
  EXPECT_EQ(p->add_status, "");
  // No folder has that name, so the add fails. The dialog stays open with the text, ready to be
  // corrected.
  Finish(*p, host.Send(PmKey(termui::KeyType::kEnter)));
  EXPECT_TRUE(p->add_mode);
  EXPECT_TRUE(p->add_status_err);
  EXPECT_FALSE(p->add_status.empty());
  // Six presses remove "-nope " with its trailing blank. The two leading blanks remain, so the add
  // that follows also shows that blanks around the path do no harm.
  for (int i = 0; i < 6; ++i) host.Send(PmKey(termui::KeyType::kBackspace));
  Finish(*p, host.Send(PmKey(termui::KeyType::kEnter)));
  EXPECT_FALSE(p->add_mode);
  ASSERT_EQ(p->marketplaces.size(), 1u);
  // The cursor lands on the new marketplace, row 1 below the add entry, so "u" and "r" act on it.
  EXPECT_EQ(p->choice, 1);

  // "u": a folder marketplace updates in place.
  Finish(*p, host.Send(PmRune(U'u')));
  EXPECT_EQ(p->add_status, "Updated tools");
  EXPECT_FALSE(p->add_status_err);

  // "r", "n" cancels; "r", "y" removes and closes.
  host.Send(PmRune(U'r'));
  EXPECT_TRUE(p->confirm_remove);
  host.Send(PmRune(U'n'));
  EXPECT_FALSE(p->confirm_remove);
  host.Send(PmRune(U'r'));
  Finish(*p, host.Send(PmRune(U'y')));
  // The log holds the removal alone: neither the add nor the update before it called for a reload
  // or a report.
  EXPECT_EQ(calls_, (std::vector<std::string>{"reload", "info:Removed 1 marketplace\n", "dismiss-only"}));
  EXPECT_TRUE(pluginio::LoadKnownMarketplaces(PluginsDir())->empty());
}

TEST_F(PluginMgrTest, BatchInstallCountsWhatInstalled) {
  AddTools();
  // The manifest still lists lint after its folder is gone, so the plugin can be marked but not
  // installed.
  std::filesystem::remove_all(mkt_ + "/p/lint");
  auto p = Open();
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kSpace));
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kSpace));
  // Uppercase "I" installs too. The status counts the two marks before either result is known.
  const termui::Cmd cmd = host.Send(PmRune(U'I'));
  EXPECT_EQ(p->add_status, "Installing 2 plugins...");
  Finish(*p, cmd);
  // The failure is named in the report, and the panel stays open on the
  // Errors tab with the failed plugin's row.
  const std::string missing = "resolve dependencies: ./p/lint not found in " + mkt_;
  // There is no "dismiss-only" at the end: a partial failure reloads for the plugin that went in,
  // but keeps the panel open so that the errors can be read.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{
                "reload", "info:Installed 1 of 2 plugins.\nlint@tools: " + missing + "\n"}));
  EXPECT_EQ(p->tab, PluginTab::kErrors);
  EXPECT_EQ(p->add_status, "Installed 1 of 2 plugins.");
  EXPECT_TRUE(p->add_status_err);
  EXPECT_TRUE(p->interacted);
  EXPECT_EQ(
      BuildPluginErrorRows(p->errors),
      (std::vector<PluginErrorRow>{
          {.label = "lint@tools",
           .message = "plugin manifest not found: " + missing,
           .guidance = "Check that the path in your manifest or marketplace config is correct",
           .action = 1}}));
  // The failure of lint does not undo fmt, which stays in the registry.
  EXPECT_TRUE(pluginio::LoadInstalledPlugins(PluginsDir())->plugins.contains("fmt@tools"));
  // Esc leaves without the dismissal message.
  host.Send(PmKey(termui::KeyType::kEsc));
  EXPECT_EQ(calls_.back(), "dismiss-only");
}

// Every plugin of a batch that fails gets its own row and message, also
// when none installs; the rows stay through a refresh, before the load
// errors.
TEST_F(PluginMgrTest, BatchInstallGivesEachFailureItsOwnRow) {
  AddTools();
  std::filesystem::remove_all(mkt_ + "/p/lint");
  // Cut off in the middle of the object, so reading fmt's manifest fails with a parse error while
  // lint fails on a missing folder.
  Write(mkt_ + "/p/fmt/.zedod-plugin/plugin.json", "{\"name\": \"fmt\", ");
  const std::vector<PluginErrorInfo> load_errors{
      {.type = "load-failed", .plugin_id = "old@tools", .message = "bad hooks"}};
  // Built by hand because Open offers no refresh callback.
  PluginPanelRequest req;
  req.data.errors = load_errors;
  // Returns only the load errors. Any batch row still present after a refresh must therefore come
  // from what the panel itself kept. The lambda holds a reference, so load_errors has to outlive
  // the panel.
  req.refresh = [&] { return PluginPanelData{.errors = load_errors}; };
  auto p = std::make_shared<PluginManagerPanelImpl>(std::move(req), store_);
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kSpace));
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kSpace));
  Finish(*p, host.Send(PmRune(U'i')));

  const std::string missing = "resolve dependencies: ./p/lint not found in " + mkt_;
  EXPECT_EQ(p->tab, PluginTab::kErrors);
  EXPECT_TRUE(p->add_status_err);
  // The status line has room for one failure, here that of lint. The Errors rows carry both.
  EXPECT_EQ(p->add_status, "Error: " + missing);
  // Run before and after the refresh, so both states meet the same expectations. A failed ASSERT
  // inside it leaves only the lambda, not the test.
  auto check_rows = [&] {
    const std::vector<PluginErrorRow> rows = BuildPluginErrorRows(p->errors);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].label, "fmt@tools");
    // Searching from position 0 makes this a test of the beginning only. The rest of the message
    // is the parser's own wording, which is not pinned down.
    EXPECT_EQ(rows[0].message.rfind("plugin manifest is invalid: resolve dependencies: parse "
                                    "manifest " +
                                        mkt_ + "/p/fmt/.zedod-plugin/plugin.json",
                                    0),
              0u)
        << rows[0].message;
    EXPECT_EQ(rows[0].guidance, "Check manifest file follows the required schema");
    EXPECT_EQ(rows[1].label, "lint@tools");
    EXPECT_EQ(rows[1].message, "plugin manifest not found: " + missing);
    EXPECT_EQ(rows[2].label, "old@tools");
  };
  check_rows();
  EXPECT_TRUE(pluginio::LoadInstalledPlugins(PluginsDir())->plugins.empty());
  std::string all;
  // A wide screen leaves room for messages that contain temporary paths; a wrapped one would not
  // be found as a single piece.
  for (const std::string& l : host.Screen(160, 40)) all += l + "\n";
  EXPECT_NE(all.find("plugin manifest not found: " + missing), std::string::npos) << all;
  EXPECT_NE(all.find("plugin manifest is invalid: resolve dependencies"), std::string::npos) << all;

  // A refresh (after a marketplace update) keeps them.
  p->HandleUpdateMarketplaceDone(UpdateMarketplaceDoneMsg{.name = "tools"});
  check_rows();
}

// A git daemon that accepts and never answers: the add ends in an error
// within the limit, and the panel takes keys again.
TEST_F(PluginMgrTest, StalledCloneEndsWithinTheLimit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. That keeps parallel runs
  // from colliding on a fixed number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel still completes the connection from the backlog, so the
  // client connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is known only after getsockname has written it back, in network byte order.
  const std::string url = "git://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/m.git";

  // Has to come before Open, since a panel keeps the store it was built with.
  store_ = NewStore(std::chrono::milliseconds(1500));
  auto p = Open({PluginPanelInitialAddMarketplace(url)});
  PanelHost host(p);
  const auto start = std::chrono::steady_clock::now();
  Finish(*p, host.Send(PmKey(termui::KeyType::kEnter)));
  // Much looser than the limit of 1.5 seconds, to leave slack for a loaded machine, and still well
  // short of the minute the usual store allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_TRUE(p->add_status_err);
  EXPECT_NE(p->add_status.find("gave up after"), std::string::npos) << p->add_status;
  EXPECT_FALSE(p->IsBusy());
  // A key that works proves that the busy state really ended.
  host.Send(PmKey(termui::KeyType::kEsc));
  EXPECT_FALSE(p->add_mode);
}

TEST_F(PluginMgrTest, MarketplacesTabDrawsHostileNamesInCaretForm) {
  // A folder whose name carries an escape sequence.
  const std::string odd = tree_.root() + "/m\x1b[31mk";
  // Renaming keeps the contents written by SetUp; only the path shown as the source changes.
  std::filesystem::rename(mkt_, odd);
  ASSERT_TRUE(store_->AddMarketplace(odd));
  // "othertools" ends in "tools", so matching the marketplace by the end of the id, without the
  // "@", would wrongly count x as well.
  auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces)},
                {Row("fmt", "tools"), Row("lint", "tools"), Row("x", "othertools")});
  PanelHost host(p);
  host.DrawAtSizes({80, 120}, {24, 40});
  PmNarrow(host.panel());
  const panel::testing::DrawnPanel frame = host.Draw(80, 24);
  // Looks for the whole sequence with the "k" and not for a bare escape byte, because the frame's
  // own styling may contain those.
  EXPECT_EQ(frame.text.find("\x1b[31mk"), std::string::npos);
  const std::vector<std::string> screen = host.Screen(80, 24);
  std::string all;
  for (const std::string& l : screen) all += l + "\n";
  EXPECT_NE(all.find("Manage marketplaces"), std::string::npos) << all;
  EXPECT_NE(all.find("● tools"), std::string::npos) << all;
  EXPECT_NE(all.find("m^[[31mk"), std::string::npos) << all;
  EXPECT_NE(all.find("2 available"), std::string::npos) << all;

  // The removal lists only this marketplace's plugins.
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmRune(U'r'));
  all.clear();
  for (const std::string& l : host.Screen(80, 24)) all += l + "\n";
  EXPECT_NE(all.find("Remove marketplace tools?"), std::string::npos) << all;
  // fmt and lint make 2. Counting x as well would give 3.
  EXPECT_NE(all.find("uninstall 2 plugin(s)"), std::string::npos) << all;
  EXPECT_EQ(all.find("• x"), std::string::npos) << all;
  host.DrawAtSizes({80, 120}, {24, 40});
  PmNarrow(host.panel());
}

TEST_F(PluginMgrTest, EmptyMarketplacesAndTheAddDialog) {
  // Opened without AddTools, so the tab has no marketplace to show and offers its hints instead.
  auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces)});
  PanelHost host(p);
  std::string all;
  for (const std::string& l : host.Screen(80, 24)) all += l + "\n";
  EXPECT_NE(all.find("No marketplaces configured."), std::string::npos) << all;
  EXPECT_NE(all.find("/plugin marketplace add ./local-plugins"), std::string::npos) << all;
  host.Send(PmKey(termui::KeyType::kEnter));
  all.clear();
  for (const std::string& l : host.Screen(80, 24)) all += l + "\n";
  EXPECT_NE(all.find("Add Marketplace"), std::string::npos) << all;
  EXPECT_NE(all.find("./path/to/marketplace"), std::string::npos) << all;
  EXPECT_NE(all.find("Enter to add · Esc to cancel"), std::string::npos) << all;
  host.DrawAtSizes({80, 120}, {24, 40});
  PmNarrow(host.panel());
  // The spinner frame wraps both ways.
  p->SetAddSpinnerFrame(-1);
  EXPECT_EQ(p->SpinnerGlyph(), "⠏");
  p->SetAddSpinnerFrame(12);
  EXPECT_EQ(p->SpinnerGlyph(), "⠹");
}

TEST_F(PluginMgrTest, ErrorRowsGroupAndLead) {
  // Eight errors must give six rows. The three for fmt share one, while the two without an id stay
  // apart, since an empty id says nothing about belonging together.
  const std::vector<PluginErrorInfo> errors{
      {"manifest-invalid", "fmt@tools", "bad json"},
      {"hook-load-failed", "fmt@tools", ""},
      {"network-error", "fmt@tools", "offline"},
      {"marketplace-blocked-by-policy", "corp", ""},
      {"marketplace-load-failed", "gone", ""},
      {"manifest-invalid", "lint@tools", "x"},
      {"generic-error", "", "one"},
      {"generic-error", "", "two"}};
  const std::vector<PluginErrorRow> rows = BuildPluginErrorRows(errors);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].label, "fmt@tools");
  EXPECT_EQ(rows[0].guidance, "Restart to retry loading plugins");
  // fmt's first error is manifest-invalid, which alone gives action 1, as the lint row shows. In a
  // group with the other two, the row takes action 0 and the restart advice, so the first error
  // does not simply decide.
  EXPECT_EQ(rows[0].action, 0);
  EXPECT_EQ(rows[1].label, "corp");
  EXPECT_EQ(rows[1].guidance, "Managed by your organization — contact your admin");
  EXPECT_EQ(rows[1].action, 2);
  EXPECT_EQ(rows[2].label, "gone");
  EXPECT_EQ(rows[3].label, "lint@tools");
  EXPECT_EQ(rows[3].action, 1);
  EXPECT_EQ(rows[4].label, "generic-error");
  EXPECT_EQ(rows[5].label, "generic-error");

  AddTools();
  auto p = Open({PluginPanelInitialTab(PluginTab::kErrors)}, {Row("fmt", "tools")});
  // Set directly on the panel. Two entries lead to something known, fmt and tools, and two do not,
  // so each kind of target is tried both ways.
  p->errors = {{"manifest-invalid", "fmt@tools", "bad"},
               {"manifest-invalid", "nope@tools", "x"},
               {"marketplace-load-failed", "tools", ""},
               {"marketplace-load-failed", "elsewhere\x1b[2J", ""}};
  PanelHost host(p);
  // The heading may stand on the first or the second line of the screen, so both are accepted.
  EXPECT_EQ(host.Screen(80, 24)[0].find("Errors (4)") != std::string::npos ||
                host.Screen(80, 24)[1].find("Errors (4)") != std::string::npos,
            true);
  // Rows: the marketplaces "tools" and "elsewhere…", then fmt and nope.
  // A marketplace nobody knows: the Errors tab stays, with a status.
  p->choice = 1;
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_EQ(p->tab, PluginTab::kErrors);
  EXPECT_FALSE(p->detail);
  // Only the ending is compared, since the label before it holds an escape sequence; its caret
  // form is checked on the drawn screen.
  EXPECT_TRUE(p->add_status.ends_with(" not found in Marketplaces")) << p->add_status;
  std::string all;
  for (const std::string& l : host.Screen(80, 24)) all += l + "\n";
  EXPECT_NE(all.find("elsewhere^[[2J not found in Marketplaces"), std::string::npos) << all;
  // A plugin not installed: the same, with the reinstall hint.
  p->choice = 3;
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_EQ(p->add_status, "nope@tools not found in Installed — try reinstalling");
  // A known marketplace opens its detail; an installed plugin its detail.
  p->choice = 0;
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_EQ(p->tab, PluginTab::kMarketplaces);
  EXPECT_TRUE(p->detail);
  // The tab has changed along with the cursor: tools was row 0 among the errors and is row 1 under
  // the add entry.
  EXPECT_EQ(p->choice, 1);
  // Esc leaves the detail, and one Tab from Marketplaces returns to Errors for the last case.
  host.Send(PmKey(termui::KeyType::kEsc));
  host.Send(PmKey(termui::KeyType::kTab));
  // Row 2 is fmt, the first after the two marketplaces. It opens as row 0 of Installed.
  p->choice = 2;
  host.Send(PmKey(termui::KeyType::kEnter));
  EXPECT_EQ(p->tab, PluginTab::kInstalled);
  EXPECT_TRUE(p->detail);
  EXPECT_EQ(p->choice, 0);
  host.DrawAtSizes({80, 120}, {24, 40});
}

TEST_F(PluginMgrTest, TenThousandPluginManifest) {
  std::string list;
  for (int i = 0; i < 10000; ++i) {
    list += std::string(i ? "," : "") + R"({"name":"p)" + std::to_string(i) +
            R"(","source":"./p","description":"d\u001b[31m\u0000)" + std::to_string(i) + "\"}";
  }
  // Replaces the manifest from SetUp before AddTools registers the folder.
  Write(mkt_ + "/.zedod-plugin/marketplace.json", R"({"name":"tools","plugins":[)" + list + "]}");
  AddTools();
  auto p = Open({PluginPanelInitialTab(PluginTab::kMarketplaces)});
  ASSERT_EQ(p->discover.size(), 10000u);
  EXPECT_EQ(p->marketplaces[0].available, 10000);
  PanelHost host(p);
  host.Draw(80, 24);
  p->tab = PluginTab::kDiscover;
  p->search_mode = true;
  host.Send(PmRune(U'9'));
  host.Send(PmRune(U'9'));
  host.Send(PmRune(U'9'));
  host.Send(PmRune(U'9'));
  // The names run from p0 to p9999, so "9999" fits only the last. Each typed digit filters the
  // full list again.
  EXPECT_EQ(p->FilteredItemCount(), 1);
}

// Joins the screen with newlines, so a phrase that wraps has a line break in it and is not found.
// Expected text must fit on one line at the given width.
std::string PmScreenText(PanelHost& host, int w = 80, int h = 24) {
  std::string all;
  for (const std::string& l : host.Screen(w, h)) all += l + "\n";
  return all;
}

TEST_F(PluginMgrTest, DiscoverSearchMarksAndEmptyStates) {
  {
    // Opened before any marketplace is registered, to get the hints for an empty list.
    auto p = Open();
    PanelHost host(p);
    const std::string all = PmScreenText(host);
    EXPECT_NE(all.find("Discover plugins (0/0)"), std::string::npos) << all;
    EXPECT_NE(all.find("No new plugins available."), std::string::npos) << all;
    EXPECT_NE(all.find("Go to the Marketplaces tab and select + Add Marketplace"),
              std::string::npos)
        << all;
  }
  // A second marketplace "more" offering a plugin also called fmt.
  AddTools();
  const std::string more = tree_.root() + "/more";
  // Only the manifest is written, without plugin folders, because these entries are listed and
  // searched but not installed.
  Write(more + "/.zedod-plugin/marketplace.json",
        R"({"name":"more","plugins":[{"name":"fmt","source":"./p","description":"ÉCLAIR"},)"
        R"({"name":"Zed","source":"./p","version":"9.9.9"}]})");
  ASSERT_TRUE(store_->AddMarketplace(more));
  auto p = Open();
  PanelHost host(p);
  // The entries of "more" come first although it was added second: its fmt at 0 and Zed at 1, then
  // the fmt of tools at 2 and lint at 3.
  ASSERT_EQ(p->discover.size(), 4u);
  // Description, marketplace and name are searched without regard to case, also beyond ASCII:
  // "éclair" finds "ÉCLAIR". The version is not searched, so "9.9.9" finds nothing although Zed
  // has it.
  struct Q {
    std::string query;
    int want;
  } queries[] = {{"formats", 1}, {"MORE", 2}, {"éclair", 1}, {"zED", 1}, {"9.9.9", 0},
                 {"fmt", 2}};
  for (const Q& q : queries) {
    p->search_query = q.query;
    EXPECT_EQ(p->FilteredItemCount(), q.want) << q.query;
  }
  // The two fmt entries are marked apart, and the marks outlive a search.
  p->search_query = "fmt";
  // The filter leaves entries 0 and 2. One step down reaches the second of them, so the mark goes
  // under index 2.
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kSpace));
  EXPECT_EQ(p->selected_for_install, (std::map<int, bool>{{2, true}}));
  p->search_query = "zed";
  p->search_query = "";
  std::string all = PmScreenText(host, 100, 30);
  // One mark is counted, though two dots appear filled below: the row under the cursor, Zed, has a
  // filled dot without being marked.
  EXPECT_NE(all.find("i=install(1) · Space=select"), std::string::npos) << all;
  // Entries: more's fmt and Zed, then tools' fmt and lint; the cursor on Zed.
  EXPECT_NE(all.find("> ● Zed · more"), std::string::npos) << all;
  EXPECT_NE(all.find("  ● fmt · tools"), std::string::npos) << all;
  EXPECT_NE(all.find("  ○ fmt · more"), std::string::npos) << all;
  EXPECT_NE(all.find("  ○ lint · tools"), std::string::npos) << all;

  // No match: the text quoted with escapes, and the way out.
  p->search_mode = true;
  p->search_query.clear();
  termui::KeyMsg paste = PmKey(termui::KeyType::kRunes);
  // A quote, a backslash and a bell each need a different escape in the message for no match, and
  // none may reach the terminal raw.
  for (char32_t c : std::u32string(U"a\"b\\c\x07")) paste.runes.push_back(c);
  paste.paste = true;
  host.Send(paste);
  all = PmScreenText(host, 100, 30);
  EXPECT_NE(all.find(R"(No plugins match "a\"b\\c\a")"), std::string::npos) << all;
  // An invalid byte and an invisible character become escapes, while the printable é stays as it
  // is.
  EXPECT_EQ(QuoteForDisplay("\x01\xff\u200bé"), R"("\x01\xff\u200bé")");
  EXPECT_NE(all.find("Discover plugins (0/4)"), std::string::npos) << all;
  EXPECT_NE(all.find("Esc to clear search"), std::string::npos) << all;

  // A pasted megabyte of search text filters and draws.
  termui::KeyMsg big = PmKey(termui::KeyType::kRunes);
  // 1 << 20 is 1048576 code points, added to the text already there.
  big.runes.assign(1 << 20, U'x');
  big.paste = true;
  host.Send(big);
  EXPECT_EQ(p->FilteredItemCount(), 0);
  host.Draw(80, 24);
  // Keeps the end of the text that fits the width, by columns and not bytes. "a中文" takes 5: a
  // width of 4 holds both wide characters, but 3 holds only the last, since a half character
  // cannot be shown. Invalid bytes count one column each.
  EXPECT_EQ(InputTail("abcdef", 3), "def");
  EXPECT_EQ(InputTail("a中文", 4), "中文");
  EXPECT_EQ(InputTail("a中文", 3), "文");
  EXPECT_EQ(InputTail("x\xff\xfe", 2), "\xff\xfe");
}

TEST_F(PluginMgrTest, DiscoverDetailInstallsAtAScope) {
  AddTools();
  auto p = Open({PluginPanelInitialTab(PluginTab::kDiscover),
                 PluginPanelInitialSelectedSource("fmt@tools")});
  PanelHost host(p);
  host.Send(PmKey(termui::KeyType::kEnter));
  std::string all = PmScreenText(host);
  EXPECT_NE(all.find("fmt · tools"), std::string::npos) << all;
  EXPECT_NE(all.find("Version: 1.2.0"), std::string::npos) << all;
  EXPECT_NE(all.find("Install for you, in this repo only (local scope)"), std::string::npos)
      << all;
  // The command is held back for now, so that the frame of a running installation can be drawn and
  // checked.
  const termui::Cmd cmd = host.Send(PmKey(termui::KeyType::kEnter));
  all = PmScreenText(host);
  EXPECT_NE(all.find("Installing..."), std::string::npos) << all;
  // The key hint is gone while keys have no effect.
  EXPECT_EQ(all.find("Enter to confirm"), std::string::npos) << all;
  Finish(*p, cmd);
  // The first action installs at user scope. No project file is written, so the .gitignore note of
  // the local scope is missing here.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "reload",
                        "info:Installed fmt@tools. Configure with: zedod plugin configure "
                        "fmt@tools\n",
                        "dismiss-only"}));
}

TEST_F(PluginMgrTest, ColumnLayout) {
  const termui::Style plain;
  // A cell is the bullet and its space, the longest item and a gap of two: 2 + 11 + 2 = 15 in the
  // second case. At width 20, less the indent of 6, only one column fits. In the last case a cell
  // is 5 and 16 columns are free, so three go on a line, filled row by row.
  struct Case {
    std::vector<std::string> items;
    int width, indent;
    std::vector<std::string> want;
  } cases[] = {
      {{}, 80, 6, {}},
      {{"aaaaa", "bbbb", "ccccccccccc"},
       80,
       6,
       {"      • aaaaa        • bbbb         • ccccccccccc"}},
      {{"aaaaa", "bbbb", "ccccccccccc"}, 20, 6, {"      • aaaaa", "      • bbbb", "      • ccccccccccc"}},
      {{"a", "b", "c", "d", "e"}, 18, 2, {"  • a  • b  • c", "  • d  • e"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = LayoutItemsInColumns(c.items, c.width, c.indent, plain);
    for (std::string& l : got) {
      // Padding after the last item on a line is not visible, so it is left out of the comparison.
      l = termui::StripAnsi(l);
      while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    EXPECT_EQ(got, c.want) << c.width;
  }
  // One to ten columns of one-column items.
  for (int cols = 1; cols <= 10; ++cols) {
    const std::vector<std::string> items(10, "x");
    // The width holds the indent and cols cells of 5, without the gap behind the last one, plus
    // one spare column that is too narrow for another cell. The expected count is 10 / cols
    // rounded up, so three columns give four lines.
    const auto got = LayoutItemsInColumns(items, 6 + cols * 5 - 2 + 1, 6, plain);
    EXPECT_EQ(got.size(), static_cast<size_t>((10 + cols - 1) / cols)) << cols;
  }
}

TEST_F(PluginMgrTest, InstalledListGroupsFailedRowsAndFlagged) {
  // The store and the direct registry calls share this clock, so the test decides how old the
  // flagged entry is without waiting.
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1750000000));
  config::Env env{.fs = std::make_shared<localenv::FS>(), .home_dir = tree_.home()};
  store_ = std::make_shared<const PluginManagerStore>(
      pluginio::PluginStore{.dir = PluginsDir(), .env = env, .work_dir = tree_.project()},
      base::Context::Background(), std::chrono::minutes(1), &clock);
  ASSERT_TRUE(pluginio::AddFlaggedPlugin(PluginsDir(), "gone@tools", clock));

  // Nothing installed: the empty view, with the Flagged section below.
  {
    auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled)});
    PanelHost host(p);
    const std::string all = PmScreenText(host);
    EXPECT_NE(all.find("No plugins installed."), std::string::npos) << all;
    EXPECT_NE(all.find("✖ gone@tools (removed"), std::string::npos) << all;
  }
  auto flagged = pluginio::LoadFlaggedPlugins(PluginsDir(), clock);
  ASSERT_TRUE(flagged);
  // Showing the entry in the block above recorded when it was first seen, and that was saved to
  // disk. The expiry at the end of the test counts from this time.
  EXPECT_FALSE((*flagged)["gone@tools"].seen_at.empty());

  PluginInfo fmt = Row("fmt", "tools");
  fmt.version = "1.2.0";
  fmt.commands = 3;
  fmt.mcp_servers = 1;
  fmt.command_names = {"a", "b", "c"};
  fmt.hooks = 9;
  // The two counts add up to the 9 hooks above; the components view lists them by event.
  fmt.hook_summary = {{"Stop", 2}, {"PreToolUse", 7}};
  // A screen-clearing sequence in the name and an invalid byte with a carriage return in the
  // message test how a failed row is drawn.
  PluginInfo bad = Row("bad\x1b[2J", "tools");
  bad.failed = true;
  bad.failed_message = "parse manifest: \xff\r oops";
  PluginInfo off = Row("off", "other", false);
  std::vector<PluginInfo> rows{fmt, bad, off};
  // Twelve more rows make 15 in total, too many for a screen of 24 lines with its headings.
  for (int i = 0; i < 12; ++i) rows.push_back(Row("p" + std::to_string(i), "other"));
  auto p = Open({PluginPanelInitialTab(PluginTab::kInstalled)}, rows);
  PanelHost host(p);
  std::string all = PmScreenText(host, 80, 40);
  EXPECT_NE(all.find("── tools ──"), std::string::npos) << all;
  EXPECT_NE(all.find("> ● fmt v1.2.0 [enabled]"), std::string::npos) << all;
  EXPECT_NE(all.find("3 commands · 9 hooks · 1 MCP servers"), std::string::npos) << all;
  EXPECT_NE(all.find("● bad^[[2J [error]"), std::string::npos) << all;
  EXPECT_NE(all.find("● off [disabled]"), std::string::npos) << all;

  // The failed plugin's detail: its message, the guidance, only Uninstall.
  host.Send(PmKey(termui::KeyType::kDown));
  host.Send(PmKey(termui::KeyType::kEnter));
  // A plugin that failed to load can only be uninstalled; enabling or updating it is not offered.
  ASSERT_EQ(p->DetailActions().size(), 1u);
  all = PmScreenText(host);
  EXPECT_NE(all.find("Error — failed to load"), std::string::npos) << all;
  EXPECT_NE(all.find("Check plugin directory structure"), std::string::npos) << all;
  host.Send(PmKey(termui::KeyType::kEsc));

  // fmt's components view, in columns.
  host.Send(PmKey(termui::KeyType::kUp));
  host.Send(PmKey(termui::KeyType::kEnter));
  // With components present, viewing them is the first action. fmt in the update test has none,
  // and its list is one shorter.
  host.Send(PmKey(termui::KeyType::kEnter));  // View components
  ASSERT_TRUE(p->components_view);
  all = PmScreenText(host);
  EXPECT_NE(all.find("fmt · Components"), std::string::npos) << all;
  EXPECT_NE(all.find("Hooks (9)"), std::string::npos) << all;
  EXPECT_NE(all.find("• Stop (2)"), std::string::npos) << all;
  // Two levels to leave: from the components to the detail, then to the list.
  host.Send(PmKey(termui::KeyType::kEsc));
  host.Send(PmKey(termui::KeyType::kEsc));

  // Down past the last row scrolls until the Flagged line shows, then stops.
  for (int i = 0; i < 40; ++i) host.Send(PmKey(termui::KeyType::kDown));
  all = PmScreenText(host, 80, 24);
  EXPECT_NE(all.find("✖ gone@tools"), std::string::npos) << all;
  EXPECT_EQ(all.find("more below"), std::string::npos) << all;
  // Read after a draw, which knows how many lines there are to show. One more Down followed by a
  // draw must give the same number, or Up would later have to undo presses that moved nothing.
  const int free_lines = p->free_scroll_lines;
  host.Send(PmKey(termui::KeyType::kDown));
  PmScreenText(host, 80, 24);
  EXPECT_EQ(p->free_scroll_lines, free_lines);

  // 48 hours after it was first shown, the flagged entry is gone.
  clock.Advance(std::chrono::hours(49));
  all = PmScreenText(host, 80, 24);
  EXPECT_EQ(all.find("gone@tools"), std::string::npos) << all;
  host.DrawAtSizes({80, 120}, {24, 40});
  PmNarrow(host.panel());

  // A search found only in the id lists the plugin; the version does not.
  p->search_query = "@other";
  // off and the twelve numbered rows belong to "other", which makes 13.
  EXPECT_EQ(p->FilteredItemCount(), 13);
  p->search_query = "1.2.0";
  EXPECT_EQ(p->FilteredItemCount(), 0);
}

}  // namespace
}  // namespace zedod::cli::tui::core
