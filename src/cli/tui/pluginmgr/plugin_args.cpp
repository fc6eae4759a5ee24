/*
 * Parses the words of a plugin command into a PluginArgs and builds the plugin manager's initial
 * state from option functions. The first word picks the action and the branch for it decides how
 * the remaining words are read; words that match nothing leave the defaults in place, so no error
 * is reported. The option functions are separate from the parser: each captures one value and
 * writes one field when ApplyPluginPanelOptions calls it.
 */
#include "cli/tui/pluginmgr/plugin_args.h"

#include <utility>

#include "base/text.h"

namespace zedod::cli::tui::core {

namespace {

std::vector<std::string> PluginArgWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(text)) words.emplace_back(w);
  return words;
}

// Joins the words from index `from` with single spaces; the result is empty when `from` is past
// the last word.
std::string PluginJoinFrom(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The word after install: plugin@marketplace, a marketplace source, or a
// plugin name. A word beginning with "git@" is an SSH repository address,
// never a plugin of the marketplace after its "@".
void ClassifyInstallWord(const std::string& word, PluginArgs& out) {
  const bool ssh = word.starts_with("git@");
  // The split is at the first "@": "fmt@team" gives plugin "fmt" and marketplace "team".
  if (const std::size_t at = word.find('@'); at != std::string::npos && !ssh) {
    out.plugin = word.substr(0, at);
    out.marketplace = word.substr(at + 1);
    return;
  }
  if (ssh || word.starts_with("http://") || word.starts_with("https://") ||
      word.starts_with("file://") || word.find('/') != std::string::npos ||
      word.find('\\') != std::string::npos) {
    out.marketplace = word;
    return;
  }
  // No "@", no scheme and no slash of either kind: a bare name such as "fmt".
  out.plugin = word;
}

}  // namespace

PluginArgs ParsePluginArgs(std::string_view text) {
  PluginArgs out;
  const std::vector<std::string> words = PluginArgWords(text);
  if (words.empty()) return out;
  // Only keywords are compared in lower case; names, sources and paths keep the case they were
  // typed in.
  const std::string first = base::ToLowerASCII(words[0]);
  // Empty when there is no second word, so "enable" alone gives the action with an empty plugin.
  const std::string second = words.size() > 1 ? words[1] : std::string();
  if (first == "help" || first == "-h" || first == "--help") {
    out.action = PluginAction::kHelp;
  } else if (first == "install" || first == "i") {
    out.action = PluginAction::kInstall;
    if (!second.empty()) ClassifyInstallWord(second, out);
  } else if (first == "manage") {
    out.action = PluginAction::kManage;
  } else if (first == "uninstall" || first == "enable" || first == "disable") {
    out.action = first == "uninstall" ? PluginAction::kUninstall
                 : first == "enable"  ? PluginAction::kEnable
                                      : PluginAction::kDisable;
    out.plugin = second;
  } else if (first == "validate") {
    out.action = PluginAction::kValidate;
    // All the remaining words form the path, so a path with a space in it needs no quotes.
    out.validate_path = PluginJoinFrom(words, 1);
  } else if (first == "marketplace" || first == "market") {
    out.action = PluginAction::kMarketplace;
    const std::string sub = base::ToLowerASCII(second);
    if (sub == "add" || sub == "rm" || sub == "remove" || sub == "update") {
      // "rm" and "remove" share the last arm. "market rm my shop" gives kRemove with the argument
      // "my shop", since the join starts at the third word.
      out.marketplace_action = sub == "add"      ? MarketplaceAction::kAdd
                               : sub == "update" ? MarketplaceAction::kUpdate
                                                 : MarketplaceAction::kRemove;
      out.marketplace_arg = PluginJoinFrom(words, 2);
    } else if (sub == "list") {
      out.marketplace_action = MarketplaceAction::kList;
    }
  }
  // An unknown first word leaves kNone, and an unknown word after "marketplace" leaves kMenu.
  return out;
}

PluginPanelOption PluginPanelInitialTab(PluginTab tab) {
  return [tab](PluginPanelInitial& p) { p.tab = tab; };
}
PluginPanelOption PluginPanelInitialSelectedSource(std::string source) {
  // The captured string is copied into the state, not moved, so the same option can be applied
  // more than once.
  return [source = std::move(source)](PluginPanelInitial& p) { p.selected_source = source; };
}
PluginPanelOption PluginPanelInitialAutoAction(std::string action) {
  return [action = std::move(action)](PluginPanelInitial& p) { p.auto_action = action; };
}
PluginPanelOption PluginPanelInitialSearch(std::string query) {
  return [query = std::move(query)](PluginPanelInitial& p) { p.search = query; };
}
PluginPanelOption PluginPanelInitialAddMarketplace(std::string source) {
  return [source = std::move(source)](PluginPanelInitial& p) { p.add_marketplace = source; };
}
PluginPanelOption PluginPanelDismissOnly(std::function<void()> fn) {
  return [fn = std::move(fn)](PluginPanelInitial& p) { p.dismiss_only = fn; };
}
PluginPanelOption PluginPanelReloadNow(std::function<platform::termui::Cmd()> fn) {
  return [fn = std::move(fn)](PluginPanelInitial& p) { p.reload_now = fn; };
}

PluginPanelInitial ApplyPluginPanelOptions(const std::vector<PluginPanelOption>& options) {
  PluginPanelInitial p;
  for (const PluginPanelOption& o : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (o) o(p);
  }
  return p;
}

}  // namespace zedod::cli::tui::core
