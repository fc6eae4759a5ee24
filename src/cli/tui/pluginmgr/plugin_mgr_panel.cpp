// The plugin manager's state, loading, rows and keys (see
// plugin_mgr_panel.h); its actions and results are in plugin_mgr_actions.cpp,
// its views in plugin_mgr_view.cpp and the files of each tab.
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// UpdateList cycles through the tabs by casting PluginTab to int and back, modulo this number. It
// has to match the number of tabs, and their values have to run from 0 without gaps.
constexpr int kPluginMgrTabs = 4;

// `s` without its last code point (a lone continuation byte counts as one).
void PluginMgrPopCodePoint(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  size_t steps = 0;
  // Walks back over continuation bytes to the lead byte, at most three steps because a UTF-8
  // sequence has at most four bytes. For "aé" (61 C3 A9), i goes from 2 to 1, stops on C3, and the
  // erase leaves "a".
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && steps < 3) {
    --i;
    ++steps;
  }
  // Falls back to dropping just the last byte, so malformed text shrinks by one byte per key and
  // not by up to four.
  if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i = s.size() - 1;  // no lead byte
  s.erase(i);
}

// Unicode lower case; bytes that are not UTF-8 are kept as they are.
std::string PluginMgrLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A negative result means the bytes at p are not valid UTF-8. One byte is copied and the
    // decoder tries again at the next, so the loop advances on bad input too.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // ASCII is folded here without a table lookup.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else {
      utf8proc_uint8_t buf[4];
      // The lower case of a character can take a different number of bytes, so the result is built
      // separately and its offsets need not match those of `s`.
      const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    }
    p += n;
    left -= n;
  }
  return out;
}

// The needle must already have gone through PluginMgrLower, as only `hay` is lowered here. The
// callers lower the query once, before their loops.
bool PluginMgrContains(std::string_view hay, std::string_view lowered_needle) {
  return PluginMgrLower(hay).find(lowered_needle) != std::string::npos;
}

// A single typed character (not a paste of several).
bool PluginMgrSingleRune(const termui::KeyMsg& k, char32_t* r) {
  // Requiring exactly one rune keeps text that arrives in one message, such as "yes", from
  // answering a confirmation. `*r` is left untouched when this returns false.
  if (k.type != termui::KeyType::kRunes || k.runes.size() != 1) return false;
  *r = k.runes.front();
  return true;
}

}  // namespace

PluginManagerPanelImpl::PluginManagerPanelImpl(PluginPanelRequest req,
                                               std::shared_ptr<const PluginManagerStore> store)
    : store_(std::move(store)) {
  const PluginPanelInitial init = ApplyPluginPanelOptions(req.options);
  plugins = std::move(req.data.plugins);
  commands = std::move(req.data.commands);
  load_errors_ = std::move(req.data.errors);
  // No install has failed yet, so the load errors alone are the full list. Later changes go
  // through MergeErrors.
  errors = load_errors_;
  dismiss_ = std::move(req.close);
  on_show_info_ = std::move(req.show_info);
  refresh_data_ = std::move(req.refresh);
  dismiss_only_ = init.dismiss_only;
  reload_now_ = init.reload_now;
  tab = init.tab;
  search_query = init.search;
  // Without a store the panel still works, with empty marketplace and Discover lists.
  if (store_) {
    PluginCatalog cat = store_->Load();
    marketplaces = std::move(cat.marketplaces);
    discover = std::move(cat.discover);
  }
  // Runs last because it searches the lists loaded above and depends on `tab`.
  ApplyInitial(init);
}

// Turns the options into a starting state. A marketplace to add takes precedence over a selected
// row, the first matching row wins, and without a match `choice` keeps its value.
void PluginManagerPanelImpl::ApplyInitial(const PluginPanelInitial& init) {
  if (!init.add_marketplace.empty()) {
    tab = PluginTab::kMarketplaces;
    add_mode = true;
    // The source is only filled in. Nothing is added until Enter reaches UpdateAddMode.
    add_input = init.add_marketplace;
    return;
  }
  const std::string& src = init.selected_source;
  if (src.empty()) return;
  switch (tab) {
    case PluginTab::kDiscover:
      for (size_t i = 0; i < discover.size(); ++i) {
        if (discover[i].name == src || discover[i].ID() == src) {
          choice = static_cast<int>(i);
          break;
        }
      }
      return;
    case PluginTab::kInstalled:
      for (size_t i = 0; i < plugins.size(); ++i) {
        if (plugins[i].source != src && plugins[i].name != src) continue;
        choice = static_cast<int>(i);
        if (init.auto_action == "uninstall") {
          confirm_uninstall = true;
          // This is a position in `plugins`, not in the filtered list, and UpdateConfirmUninstall
          // uses it that way. The uninstall still waits for the user's "y".
          confirm_uninstall_idx = static_cast<int>(i);
        } else if (init.auto_action == "enable" || init.auto_action == "disable") {
          // Enabling and disabling only open the plugin's detail view with its first action
          // highlighted; no action runs from here.
          detail = true;
          detail_choice = 0;
        }
        return;
      }
      return;
    case PluginTab::kMarketplaces:
      for (size_t i = 0; i < marketplaces.size(); ++i) {
        if (marketplaces[i].name == src) {
          // Row 0 is the "add" row, so the marketplace at index 2 is row 3. SelectedMarketplace
          // does the reverse.
          choice = static_cast<int>(i) + 1;
          break;
        }
      }
      return;
    case PluginTab::kErrors:
      return;
  }
}

// Replaces the lists but leaves `choice`, `confirm_uninstall_idx` and `selected_for_install` as
// they are, although these are positions in them. Pointers from SelectedDiscover or
// SelectedMarketplace must not be used after this call.
void PluginManagerPanelImpl::RefreshAll() {
  // Without the callback, the plugins, commands and errors already held are kept.
  if (refresh_data_) {
    PluginPanelData d = refresh_data_();
    plugins = std::move(d.plugins);
    commands = std::move(d.commands);
    load_errors_ = std::move(d.errors);
    // Rebuilds `errors` from both sources, so failed installs stay listed after the load errors
    // are replaced.
    MergeErrors();
  }
  marketplaces.clear();
  discover.clear();
  if (store_) {
    PluginCatalog cat = store_->Load();
    marketplaces = std::move(cat.marketplaces);
    discover = std::move(cat.discover);
  }
}

void PluginManagerPanelImpl::MergeErrors() {
  // Assigning first discards the previous merge, so repeated calls do not pile up duplicates.
  errors = install_errors_;
  errors.insert(errors.end(), load_errors_.begin(), load_errors_.end());
}

void PluginManagerPanelImpl::ClosePanel() {
  // The callback empties the panel slot, which may end this object and the
  // callback with it: it runs from a copy, and nothing here runs after it.
  const std::function<void()> close = interacted && dismiss_only_ ? dismiss_only_ : dismiss_;
  if (close) close();
}

std::string PluginManagerPanelImpl::SpinnerGlyph() const {
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  // C++ keeps the sign in a remainder, so 10 is added before the second modulo. Frame -1 gives -1,
  // then 9, the last glyph, where a single modulo would index before the array.
  return kFrames[((add_spinner_frame % 10) + 10) % 10];
}

// ---- rows ----

std::vector<int> PluginManagerPanelImpl::FilteredPlugins() const {
  // Holds positions in `plugins`, in list order. `choice` indexes this result, so SelectedPlugin
  // has to go through it to reach a plugin.
  std::vector<int> out;
  const std::string q = PluginMgrLower(search_query);
  for (size_t i = 0; i < plugins.size(); ++i) {
    const PluginInfo& p = plugins[i];
    if (q.empty() || PluginMgrContains(p.name, q) || PluginMgrContains(p.description, q) ||
        PluginMgrContains(p.source, q)) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

std::vector<int> PluginManagerPanelImpl::FilteredDiscover() const {
  std::vector<int> out;
  const std::string q = PluginMgrLower(search_query);
  for (size_t i = 0; i < discover.size(); ++i) {
    const DiscoverEntry& e = discover[i];
    if (q.empty() || PluginMgrContains(e.name, q) || PluginMgrContains(e.description, q) ||
        PluginMgrContains(e.marketplace, q)) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

int PluginManagerPanelImpl::ItemCount() const {
  switch (tab) {
    case PluginTab::kDiscover:
      return static_cast<int>(discover.size());
    case PluginTab::kInstalled:
      return static_cast<int>(plugins.size());
    case PluginTab::kMarketplaces:
      // Counts the "add" row too, so this tab has a row even with no marketplaces.
      return static_cast<int>(marketplaces.size()) + 1;
    case PluginTab::kErrors:
      // Counts rows and not errors: several errors of one plugin share a row, so this can be less
      // than `errors.size()`.
      return static_cast<int>(BuildPluginErrorRows(errors).size());
  }
  return 0;
}

// The search narrows only Discover and Installed. An empty query matches everything, so the
// filtered list is not built for it.
int PluginManagerPanelImpl::FilteredItemCount() const {
  if (tab == PluginTab::kDiscover) {
    return search_query.empty() ? ItemCount() : static_cast<int>(FilteredDiscover().size());
  }
  if (tab == PluginTab::kInstalled) {
    return search_query.empty() ? ItemCount() : static_cast<int>(FilteredPlugins().size());
  }
  return ItemCount();
}

int PluginManagerPanelImpl::SelectedPlugin() const {
  if (tab != PluginTab::kInstalled) return -1;
  const std::vector<int> f = FilteredPlugins();
  if (choice < 0 || choice >= static_cast<int>(f.size())) return -1;
  // Maps the highlighted row back to `plugins`. If the search matches positions 1 and 4, a
  // `choice` of 1 returns 4.
  return f[static_cast<size_t>(choice)];
}

const DiscoverEntry* PluginManagerPanelImpl::SelectedDiscover() const {
  if (tab != PluginTab::kDiscover) return nullptr;
  const std::vector<int> f = FilteredDiscover();
  if (choice < 0 || choice >= static_cast<int>(f.size())) return nullptr;
  // Points into `discover`, so it is valid only until that list changes.
  return &discover[static_cast<size_t>(f[static_cast<size_t>(choice)])];
}

const MarketplaceRow* PluginManagerPanelImpl::SelectedMarketplace() const {
  if (tab != PluginTab::kMarketplaces) return nullptr;
  // Row 0 is the "add" row and yields null; valid rows run from 1 up to and including the number
  // of marketplaces.
  if (choice < 1 || choice > static_cast<int>(marketplaces.size())) return nullptr;
  return &marketplaces[static_cast<size_t>(choice - 1)];
}

// ---- keys ----

termui::Cmd PluginManagerPanelImpl::Update(const termui::Msg& msg) {
  const auto* k = msg.As<termui::KeyMsg>();
  if (k == nullptr) return nullptr;
  // The flags can overlap. A confirmation opened over the detail view leaves `detail` set, so
  // cancelling it falls through to that view again.
  if (add_mode) return UpdateAddMode(*k);
  if (confirm_remove) return UpdateConfirmRemove(*k);
  if (confirm_uninstall) return UpdateConfirmUninstall(*k);
  if (search_mode) return UpdateSearchMode(*k);
  if (components_view) return UpdateComponentsView(*k);
  if (detail) return UpdateDetail(*k);
  return UpdateList(*k);
}

termui::Cmd PluginManagerPanelImpl::UpdateAddMode(const termui::KeyMsg& k) {
  using termui::KeyType;
  // Tested before `add_loading`, so the user can still quit while a command runs.
  if (k.type == KeyType::kCtrlC) return termui::Quit();
  if (add_loading) return nullptr;
  switch (k.type) {
    case KeyType::kEnter: {
      // Only this view is trimmed; `add_input` stays as typed. The command gets its own string,
      // because the view points into a member that may change.
      std::string_view in = add_input;
      while (!in.empty() && (in.front() == ' ' || in.front() == '\t' || in.front() == '\n' ||
                             in.front() == '\r'))
        in.remove_prefix(1);
      while (!in.empty() &&
             (in.back() == ' ' || in.back() == '\t' || in.back() == '\n' || in.back() == '\r'))
        in.remove_suffix(1);
      if (in.empty()) {
        add_status = "Please enter a marketplace source";
        add_status_err = true;
        return nullptr;
      }
      // Set before the command is returned, so the next key already finds the panel busy.
      add_loading = true;
      add_status = "Adding marketplace...";
      add_status_err = false;
      return AddMarketplaceCmd(std::string(in));
    }
    case KeyType::kEsc:
      add_mode = false;
      add_input.clear();
      add_status.clear();
      add_status_err = false;
      return nullptr;
    case KeyType::kBackspace:
      if (add_input.empty()) return nullptr;
      PluginMgrPopCodePoint(add_input);
      add_status.clear();
      add_status_err = false;
      return nullptr;
    case KeyType::kRunes:
      add_input += k.Text();
      add_status.clear();
      add_status_err = false;
      return nullptr;
    default:
      return nullptr;
  }
}

termui::Cmd PluginManagerPanelImpl::UpdateConfirmRemove(const termui::KeyMsg& k) {
  if (k.type == termui::KeyType::kCtrlC) return termui::Quit();
  if (add_loading) return nullptr;
  char32_t r = 0;
  // The dialog flag stays set while the removal runs, and the name is kept with it. Keys other
  // than y, n, Esc and Ctrl+C leave the dialog as it is.
  if (PluginMgrSingleRune(k, &r) && (r == U'y' || r == U'Y')) {
    add_loading = true;
    add_status = "Removing " + confirm_remove_mkt + "...";
    add_status_err = false;
    return RemoveMarketplaceCmd(confirm_remove_mkt);
  }
  if ((PluginMgrSingleRune(k, &r) && (r == U'n' || r == U'N')) ||
      k.type == termui::KeyType::kEsc) {
    confirm_remove = false;
    confirm_remove_mkt.clear();
  }
  return nullptr;
}

termui::Cmd PluginManagerPanelImpl::UpdateConfirmUninstall(const termui::KeyMsg& k) {
  if (k.type == termui::KeyType::kCtrlC) return termui::Quit();
  if (add_loading) return nullptr;
  char32_t r = 0;
  if (PluginMgrSingleRune(k, &r) && (r == U'y' || r == U'Y')) {
    // The index was stored when the dialog opened, so it is checked against the present list. Out
    // of range, "y" does nothing and the dialog stays open.
    if (confirm_uninstall_idx < 0 || confirm_uninstall_idx >= static_cast<int>(plugins.size())) {
      return nullptr;
    }
    add_loading = true;
    add_status = "Uninstalling...";
    add_status_err = false;
    return UninstallCmd(plugins[static_cast<size_t>(confirm_uninstall_idx)].source);
  }
  if ((PluginMgrSingleRune(k, &r) && (r == U'n' || r == U'N')) ||
      k.type == termui::KeyType::kEsc) {
    confirm_uninstall = false;
  }
  return nullptr;
}

// Each change of the query goes through here, since the highlighted row and both scroll positions
// refer to the old filtered list.
void PluginManagerPanelImpl::SetSearch(std::string text) {
  search_query = std::move(text);
  choice = 0;
  scroll_offset = 0;
  free_scroll_lines = 0;
}

termui::Cmd PluginManagerPanelImpl::UpdateSearchMode(const termui::KeyMsg& k) {
  using termui::KeyType;
  // There is no `add_loading` check in this mode: typing only changes the filter and starts no
  // command.
  switch (k.type) {
    case KeyType::kCtrlC:
      return termui::Quit();
    case KeyType::kRunes:
      SetSearch(search_query + k.Text());
      return nullptr;
    case KeyType::kSpace:
      SetSearch(search_query + " ");
      return nullptr;
    case KeyType::kBackspace:
      if (search_query.empty()) {
        search_mode = false;
      } else {
        std::string q = search_query;
        PluginMgrPopCodePoint(q);
        SetSearch(std::move(q));
      }
      return nullptr;
    case KeyType::kCtrlW: {
      std::string q = search_query;
      while (!q.empty() && q.back() == ' ') q.pop_back();
      // Deletes the last word but keeps the space before it. "foo bar  " loses its trailing
      // spaces, the last space is then at 3, and "foo " remains; a single word leaves an empty
      // query.
      const size_t sp = q.rfind(' ');
      q = sp == std::string::npos ? std::string() : q.substr(0, sp + 1);
      SetSearch(std::move(q));
      return nullptr;
    }
    case KeyType::kCtrlU:
      SetSearch("");
      return nullptr;
    case KeyType::kEsc:
      // The first Esc clears the text and a second one leaves the search box.
      if (search_query.empty()) {
        search_mode = false;
      } else {
        SetSearch("");
      }
      return nullptr;
    case KeyType::kEnter:
    case KeyType::kDown:
      // The query is kept, so the list stays filtered while its own keys work again.
      search_mode = false;
      return nullptr;
    default:
      return nullptr;
  }
}

termui::Cmd PluginManagerPanelImpl::UpdateComponentsView(const termui::KeyMsg& k) {
  using termui::KeyType;
  switch (k.type) {
    case KeyType::kCtrlC:
      return termui::Quit();
    case KeyType::kEsc:
      components_view = false;
      components_scroll = 0;
      return nullptr;
    case KeyType::kDown:
      ++components_scroll;
      return nullptr;
    case KeyType::kUp:
      if (components_scroll > 0) --components_scroll;
      return nullptr;
    case KeyType::kPgDown:
      components_scroll += 10;
      return nullptr;
    case KeyType::kPgUp:
      components_scroll = std::max(0, components_scroll - 10);
      return nullptr;
    default:
      return nullptr;
  }
}

termui::Cmd PluginManagerPanelImpl::UpdateDetail(const termui::KeyMsg& k) {
  using termui::KeyType;
  if (k.type == KeyType::kCtrlC) return termui::Quit();
  if (add_loading) return nullptr;
  // Rebuilt for each key, so `detail_choice` is always checked against the current actions.
  // Without a valid row the list is empty and Enter does nothing.
  const std::vector<PluginDetailAction> actions = DetailActions();
  switch (k.type) {
    case KeyType::kEnter:
      if (detail_choice >= 0 && detail_choice < static_cast<int>(actions.size())) {
        return ExecuteDetailAction(actions[static_cast<size_t>(detail_choice)]);
      }
      return nullptr;
    case KeyType::kEsc:
      // `choice` is not touched, so the list comes back with the same row highlighted.
      detail = false;
      detail_choice = 0;
      add_status.clear();
      add_status_err = false;
      return nullptr;
    case KeyType::kDown:
      // The cast to int matters with no actions: 0 < -1 is false, while an unsigned size minus 1
      // would wrap to a huge number.
      if (detail_choice < static_cast<int>(actions.size()) - 1) ++detail_choice;
      return nullptr;
    case KeyType::kUp:
      if (detail_choice > 0) --detail_choice;
      return nullptr;
    default:
      return nullptr;
  }
}

// Everything cleared here refers to rows of the tab being left, including the plugins marked for a
// batch install.
void PluginManagerPanelImpl::TabReset() {
  choice = 0;
  scroll_offset = 0;
  free_scroll_lines = 0;
  detail_choice = 0;
  detail = false;
  search_mode = false;
  search_query.clear();
  add_status.clear();
  add_status_err = false;
  selected_for_install.clear();
}

termui::Cmd PluginManagerPanelImpl::UpdateList(const termui::KeyMsg& k) {
  using termui::KeyType;
  if (k.type == KeyType::kCtrlC) return termui::Quit();
  if (add_loading) return nullptr;
  const bool listing = tab == PluginTab::kDiscover || tab == PluginTab::kInstalled;
  switch (k.type) {
    case KeyType::kTab:
    case KeyType::kRight:
      tab = static_cast<PluginTab>((static_cast<int>(tab) + 1) % kPluginMgrTabs);
      TabReset();
      return nullptr;
    case KeyType::kShiftTab:
    case KeyType::kLeft:
      // Adds 3 rather than subtracting 1, which keeps the value from going negative: from tab 0,
      // (0 + 4 - 1) % 4 is 3.
      tab = static_cast<PluginTab>((static_cast<int>(tab) + kPluginMgrTabs - 1) % kPluginMgrTabs);
      TabReset();
      return nullptr;
    case KeyType::kEnter:
      return HandleEnter();
    case KeyType::kEsc:
      // With a filter active, Esc only drops it; the panel closes on the next one.
      if (!search_query.empty()) {
        SetSearch("");
        return nullptr;
      }
      // The panel may be gone when this returns, so no member may be used after it.
      ClosePanel();
      return nullptr;
    case KeyType::kSpace:
      HandleSpace();
      return nullptr;
    case KeyType::kDown: {
      const int n = FilteredItemCount();
      // The max keeps an empty list at row 0.
      if (choice < std::max(n - 1, 0)) {
        ++choice;
        free_scroll_lines = 0;
      } else if (listing) {
        // On the last row, Down scrolls the view instead, and Up undoes that scrolling before it
        // moves the highlight.
        ++free_scroll_lines;
      }
      return nullptr;
    }
    case KeyType::kUp:
      // Up on the first row moves into the search box and drops any extra scrolling.
      if (listing && choice == 0) {
        search_mode = true;
        free_scroll_lines = 0;
      } else if (free_scroll_lines > 0) {
        --free_scroll_lines;
      } else if (choice > 0) {
        --choice;
      }
      return nullptr;
    default:
      break;
  }
  char32_t r = 0;
  if (!PluginMgrSingleRune(k, &r)) return nullptr;
  if (listing) {
    if (r == U'/') {
      search_mode = true;
      SetSearch("");
      return nullptr;
    }
    // Has to come before the type-to-search case below, or "i" would start a search here as it
    // does on Installed.
    if (tab == PluginTab::kDiscover && (r == U'i' || r == U'I')) return BatchInstall();
    // Swallowed so that they do not start a search; a query beginning with j or k has to be opened
    // with "/".
    if (r == U'j' || r == U'k' || r == U'J' || r == U'K') return nullptr;
    // Any other printable character starts a new search with itself as the query, replacing the
    // old one. Control characters are excluded, and so is the space, which HandleSpace uses for
    // marking.
    if (r >= 32 && r != U' ') {
      search_mode = true;
      SetSearch(k.Text());
    }
    return nullptr;
  }
  if (tab == PluginTab::kMarketplaces) {
    const MarketplaceRow* m = SelectedMarketplace();
    // On the "add" row there is nothing to remove or update.
    if (m == nullptr) return nullptr;
    if (r == U'r' || r == U'R') {
      confirm_remove = true;
      confirm_remove_mkt = m->name;
      return nullptr;
    }
    if (r == U'u' || r == U'U') {
      const std::string name = m->name;
      add_status = "Updating " + name + "...";
      add_status_err = false;
      add_loading = true;
      return UpdateMarketplaceCmd(name);
    }
  }
  return nullptr;
}

termui::Cmd PluginManagerPanelImpl::HandleEnter() {
  switch (tab) {
    case PluginTab::kDiscover:
    case PluginTab::kInstalled:
      // Keeps the detail view from opening on an empty or fully filtered list.
      if (choice >= 0 && choice < FilteredItemCount()) {
        detail = true;
        detail_choice = 0;
      }
      return nullptr;
    case PluginTab::kMarketplaces:
      if (choice == 0) {
        add_mode = true;
        add_input.clear();
        add_status.clear();
        add_status_err = false;
      } else if (SelectedMarketplace() != nullptr) {
        detail = true;
        detail_choice = 0;
      }
      return nullptr;
    case PluginTab::kErrors:
      return HandleErrorAction();
  }
  return nullptr;
}

void PluginManagerPanelImpl::HandleSpace() {
  const DiscoverEntry* e = SelectedDiscover();
  if (e == nullptr) return;
  // Finds the entry's position in the full list, by name and marketplace. Marks use that position
  // and not the filtered row, so they still fit when the search changes.
  for (size_t i = 0; i < discover.size(); ++i) {
    if (discover[i].name != e->name || discover[i].marketplace != e->marketplace) continue;
    const int idx = static_cast<int>(i);
    // `erase` returns how many entries it removed: 1 means the row was marked and now is not, 0
    // means it gets marked. The map thus holds only marked rows, and its size is their number.
    if (selected_for_install.erase(idx) == 0) selected_for_install[idx] = true;
    return;
  }
}

}  // namespace zedod::cli::tui::core
