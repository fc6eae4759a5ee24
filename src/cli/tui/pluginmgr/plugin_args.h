// The /plugin command's grammar: what the words typed after "/plugin" ask
// for, and the initial state of the plugin manager that a command opens.
//
// ParsePluginArgs is pure and never fails: an unknown word opens the
// manager. The panel options are applied in the order given, so a later one
// of the same kind wins.
//
// THREAD-SAFETY: pure functions and plain values; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

enum class PluginAction {
  kNone,
  kHelp,
  kInstall,
  kManage,
  kUninstall,
  kEnable,
  kDisable,
  kValidate,
  kMarketplace
};

enum class MarketplaceAction { kMenu, kAdd, kRemove, kUpdate, kList };

struct PluginArgs {
  PluginAction action = PluginAction::kNone;
  std::string plugin;       // install, uninstall, enable, disable; may be empty
  std::string marketplace;  // install: after "@", or a marketplace source
  std::string validate_path;
  MarketplaceAction marketplace_action = MarketplaceAction::kMenu;
  std::string marketplace_arg;  // add, remove, update
  friend bool operator==(const PluginArgs&, const PluginArgs&) = default;
};

PluginArgs ParsePluginArgs(std::string_view text);

// The plugin manager's tabs.
enum class PluginTab { kDiscover = 0, kInstalled = 1, kMarketplaces = 2, kErrors = 3 };

// How the plugin manager opens. `auto_action` is "uninstall", "enable",
// "disable" or empty.
struct PluginPanelInitial {
  PluginTab tab = PluginTab::kDiscover;
  std::string selected_source;
  std::string auto_action;
  std::string search;
  std::string add_marketplace;
  // Closes the manager without a notice.
  std::function<void()> dismiss_only;
  // Reloads the session's plugins; the command starts the reload's report.
  std::function<platform::termui::Cmd()> reload_now;
};

using PluginPanelOption = std::function<void(PluginPanelInitial&)>;

PluginPanelOption PluginPanelInitialTab(PluginTab tab);
PluginPanelOption PluginPanelInitialSelectedSource(std::string source);
PluginPanelOption PluginPanelInitialAutoAction(std::string action);
PluginPanelOption PluginPanelInitialSearch(std::string query);
PluginPanelOption PluginPanelInitialAddMarketplace(std::string source);
PluginPanelOption PluginPanelDismissOnly(std::function<void()> fn);
PluginPanelOption PluginPanelReloadNow(std::function<platform::termui::Cmd()> fn);

// The options applied in order to a default initial state.
PluginPanelInitial ApplyPluginPanelOptions(const std::vector<PluginPanelOption>& options);

}  // namespace zedod::cli::tui::core
