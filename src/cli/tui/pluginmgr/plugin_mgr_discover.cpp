// The plugin manager's Discover tab: the list of plugins the known
// marketplaces offer here, its search box, marks and footer, and the detail
// view with the three install scopes (see plugin_mgr_panel.h).
#include <utf8proc.h>

#include <algorithm>
#include <map>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Draws a searchable list of plugins on offer and the detail view of one of them. SearchListBlocks
// lays out the header, the search box and then rows or a no-match text; the row and footer drawing
// come in as functions, and the Installed tab uses it in the same way. DiscoverListLines filters
// again at draw time, works out which lines the window shows and renders just those entries. The
// cursor (choice), scroll_offset, the search fields and the marks in selected_for_install are
// panel state, and choice counts positions in the filtered list, not in discover.
std::string PmDiscSafe(std::string_view s) { return termui::SanitizeLine(s); }

}  // namespace

// Returns the longest end of s, in whole code points, that fits max_cols columns. "abcdef" with 4
// gives "cdef".
std::string InputTail(std::string_view s, int max_cols) {
  // Callers pass the panel width less a margin, which can be zero or negative.
  if (max_cols < 1) max_cols = 1;
  if (static_cast<int>(s.size()) <= max_cols) return std::string(s);  // at most one column a byte
  // Walk back code point by code point until the columns are used up.
  size_t start = s.size();
  int cols = 0;
  while (start > 0) {
    // Steps back from the last byte over continuation bytes (10xxxxxx) to the lead byte. It goes
    // at most three further back, since a UTF-8 code point has no more than four bytes.
    size_t b = start - 1;
    while (b > 0 && start - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    utf8proc_int32_t cp = 0;
    const auto len = static_cast<utf8proc_ssize_t>(start - b);
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + b), len, &cp);
    int w = 1;  // a byte that is not UTF-8 shows as one column
    // The decoder must use up exactly the bytes walked over. For "a" followed by a stray 0x80 the
    // walk reaches "a" with len 2 but decodes 1 byte, so the branch below takes the last byte
    // alone. That way the loop still moves and the good "a" is judged on its own.
    if (n == len) {
      // Combining marks have width 0 and cost nothing; a negative width is never added.
      w = std::max(0, static_cast<int>(utf8proc_charwidth(cp)));
    } else {
      b = start - 1;
    }
    // A wide character that does not fit is left out whole: "a界b" with 2 columns keeps "b",
    // because adding 界 would make 3.
    if (cols + w > max_cols) break;
    cols += w;
    start = b;
  }
  return std::string(s.substr(start));
}

// Puts s in double quotes and escapes what would be invisible or would disturb the screen.
// Printable text in any script is kept as it is.
std::string QuoteForDisplay(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not decode is written as two hex digits, for instance 0xff as \xff, and
    // skipped alone, so decoding picks up again at the next byte.
    if (n <= 0) {
      out += "\\x";
      out += kHex[*p >> 4];
      out += kHex[*p & 0xF];
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default: {
        const utf8proc_category_t cat = utf8proc_category(cp);
        if (cp < 0x20 || cp == 0x7F ||
            (cp >= 0x80 && (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF))) {
          char buf[16];
          std::snprintf(buf, sizeof buf, cp < 0x100 ? "\\x%02x" : "\\u%04x",
                        static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
      }
    }
    p += n;
    left -= n;
  }
  return out + "\"";
}

// There are three outcomes. With a total of 0 just the header and the search box come back, and
// the caller adds its own empty text. With rows to show, the list and footer follow; a query that
// matches nothing gets a message quoting it.
std::vector<panel::PanelBlock> PluginManagerPanelImpl::SearchListBlocks(
    const std::string& header_empty_key, const std::string& header_key, int total, int matches,
    std::function<std::vector<std::string>(const panel::BlockRenderContext&)> list,
    std::function<std::vector<std::string>(const panel::BlockRenderContext&)> footer) {
  std::vector<panel::PanelBlock> out;
  // choice counts from 0, so the counter shows choice + 1 of the matches. The other header text
  // gets the total instead, as there is no position to tell.
  out.push_back(panel::NewHeaderBlock({"  " + (matches == 0 ? i18n::T(header_empty_key, total)
                                                            : i18n::T(header_key, choice + 1,
                                                                      matches))}));
  // The box shows the end of the query, cut to the offered width, while search_query keeps its
  // full length for filtering.
  out.push_back(panel::NewBorderedInputBlock(
      panel::BorderedInputSpec{.prefix = "⌕",
                               .placeholder = i18n::T("plugin.discover_search_hint"),
                               .value = InputTail(PmDiscSafe(search_query), offered_width_ - 10),
                               .focused = search_mode,
                               .indent_spaces = 2}));
  if (total == 0) return out;
  // Without a query there is nothing to quote in a no-match text, so the list is used even with 0
  // matches.
  if (matches > 0 || search_query.empty()) {
    panel::PanelBlock rows;
    rows.kind = "options";
    rows.min_height = 5;
    rows.flex = 1;
    rows.essential = true;
    rows.render = std::move(list);
    out.push_back(std::move(rows));
    panel::PanelBlock foot;
    foot.kind = "footer";
    foot.desired_height = 4;
    foot.render = std::move(footer);
    out.push_back(std::move(foot));
    return out;
  }
  std::string text = i18n::T("plugin.no_match");
  const size_t at = text.find("%q");
  // The placeholder is filled in by hand after translation. A translation without %q is shown
  // unchanged.
  if (at != std::string::npos) text.replace(at, 2, QuoteForDisplay(search_query));
  panel::PanelBlock body;
  body.kind = "body";
  body.desired_height = 1;
  body.essential = true;
  // Two columns go to the indent. The floor of 4 leaves room for one column of text and the three
  // dots in a very narrow panel.
  body.render = [text](const panel::BlockRenderContext& ctx) {
    // A long query (a paste) is cut rather than wrapped over the screen.
    return std::vector<std::string>{
        "  " + ctx.theme->text_muted.Render(
                   termui::Truncate(PmDiscSafe(text), std::max(ctx.width - 2, 4), "..."))};
  };
  out.push_back(std::move(body));
  out.push_back(panel::NewFooterBlock({"", "  " + i18n::T("plugin.clear_search")}));
  return out;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::DiscoverBlocks() {
  // Just the number of matches is used here; the list filters again when it is drawn.
  const std::vector<int> filtered = FilteredDiscover();
  std::vector<panel::PanelBlock> out = SearchListBlocks(
      "plugin.discover_header_empty", "plugin.discover_header",
      static_cast<int>(discover.size()), static_cast<int>(filtered.size()),
      [this](const panel::BlockRenderContext& ctx) { return DiscoverListLines(ctx); },
      [this](const panel::BlockRenderContext& ctx) { return DiscoverFooterLines(ctx); });
  // With entries present, SearchListBlocks has already added a list or no-match part and a footer.
  // From here on the blocks hold only the header and the search box, and the empty text completes
  // them.
  if (!discover.empty()) return out;
  // Taken at build time and copied into the render function. The advice to add a marketplace is
  // given just when none is known.
  const bool no_markets = marketplaces.empty();
  panel::PanelBlock body;
  body.kind = "body";
  body.desired_height = 4;
  body.essential = true;
  body.render = [no_markets](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines{"  " + i18n::T("plugin.discover_empty")};
    if (no_markets) {
      lines.push_back("  " + ctx.theme->text_muted.Render(i18n::T("plugin.discover_add_first")));
      lines.push_back("  " + ctx.theme->text_muted.Render(i18n::T("plugin.discover_add_hint")));
    }
    return lines;
  };
  out.push_back(std::move(body));
  out.push_back(panel::NewFooterBlock({"", "  " + i18n::T("plugin.go_back")}));
  return out;
}

std::vector<std::string> PluginManagerPanelImpl::DiscoverListLines(
    const panel::BlockRenderContext& ctx) {
  if (ctx.height < 1) return {};
  const panel::PanelTheme& th = *ctx.theme;
  const std::vector<int> filtered = FilteredDiscover();
  // Entry starts first; only the lines the window shows are drawn.
  std::vector<int> starts;
  // starts[i] is the first line of entry i, and one more value at the end holds the total. Entries
  // with, without and with a description give 0, 2, 3, 5.
  starts.reserve(filtered.size() + 1);
  int count = 0;
  for (int idx : filtered) {
    starts.push_back(count);
    count += discover[static_cast<size_t>(idx)].description.empty() ? 1 : 2;
  }
  starts.push_back(count);
  // -1 for both means that no row has to be kept in view. That holds while typing a search, when
  // no cursor is drawn, and when choice lies outside the matches.
  int first = -1;
  int end = -1;
  if (!search_mode && choice >= 0 && choice < static_cast<int>(filtered.size())) {
    first = starts[static_cast<size_t>(choice)];
    // One past the entry's last line. For the last entry this reads the total at the end of
    // starts, so no special case is needed.
    end = starts[static_cast<size_t>(choice) + 1];
  }
  const PluginScrollRange r = PluginScrollWindow(count, scroll_offset, ctx.height, first, end);
  // Marks are kept by the first entry of the same name and marketplace.
  std::map<std::pair<std::string_view, std::string_view>, int> first_of;
  // Built only when something is marked. emplace keeps the first index for a repeated name and
  // marketplace. The string_view keys point into discover, which must not change while the map is
  // in use.
  if (!selected_for_install.empty()) {
    for (size_t j = 0; j < discover.size(); ++j) {
      first_of.emplace(std::pair<std::string_view, std::string_view>(discover[j].name,
                                                                     discover[j].marketplace),
                       static_cast<int>(j));
    }
  }
  std::vector<std::string> window;
  // The entry holding the window's first line, and on while lines show.
  const auto after = std::upper_bound(starts.begin(), starts.end() - 1, r.from);
  const size_t from_entry =
      after == starts.begin() ? 0 : static_cast<size_t>(after - starts.begin()) - 1;
  for (size_t i = from_entry; i < filtered.size() && starts[i] < r.to; ++i) {
    const DiscoverEntry& e = discover[static_cast<size_t>(filtered[i])];
    const bool cursor = static_cast<int>(i) == choice && !search_mode;
    bool marked = false;
    if (!first_of.empty()) {
      auto it = first_of.find({e.name, e.marketplace});
      // The mark is looked up through the first index, so repeated entries show the same mark.
      marked = it != first_of.end() && selected_for_install.count(it->second) > 0;
    }
    const std::string name = PmDiscSafe(e.name);
    // The bullet is filled for the cursor as well as for a mark; the ">" alone tells the cursor
    // row.
    std::vector<std::string> rows{
        "  " + (cursor ? th.panel_accent.Render(">") : std::string(" ")) + " " +
        (marked || cursor ? th.panel_accent.Render("●") : std::string("○")) + " " +
        (marked || cursor ? th.panel_accent.Render(name) : name) +
        th.text_muted.Render(" · " + PmDiscSafe(e.marketplace))};
    if (!e.description.empty()) {
      rows.push_back("        " + th.text_muted.Render(termui::Truncate(
                                     PmDiscSafe(e.description), ctx.width - 10, "...")));
    }
    // An entry can straddle either edge of the window, so its lines are tested one by one against
    // the half-open range from r.from to r.to.
    for (size_t k = 0; k < rows.size(); ++k) {
      const int line = starts[i] + static_cast<int>(k);
      if (line >= r.from && line < r.to) window.push_back(std::move(rows[k]));
    }
  }
  return PluginScrollMarked(r, std::move(window), th.text_muted);
}

// Also used by the footers of the Installed tab and of both detail views. It starts with a blank
// line when there is a status and returns nothing otherwise, so callers can append to it without a
// check. A loading state with an empty add_status shows no spinner.
std::vector<std::string> PluginManagerPanelImpl::DiscoverStatusLines(
    const panel::PanelTheme& th) const {
  if (add_status.empty()) return {};
  if (add_loading) return {"", SpinnerLine(th)};
  std::vector<std::string> lines{""};
  for (const std::string& l : termui::SplitLines(add_status)) {
    lines.push_back("  " + StatusStyle(th).Render(termui::Sanitize(l)));
  }
  return lines;
}

std::vector<std::string> PluginManagerPanelImpl::DiscoverFooterLines(
    const panel::BlockRenderContext& ctx) const {
  const panel::PanelTheme& th = *ctx.theme;
  std::vector<std::string> lines = DiscoverStatusLines(th);
  std::string hints;
  // Counts all marks, including those on entries the current search hides.
  const int marked = static_cast<int>(selected_for_install.size());
  if (marked > 0) hints = i18n::T("plugin.discover_install_count", "i", marked) + " · ";
  hints += i18n::T("plugin.discover_footer_hints");
  lines.emplace_back();
  lines.push_back("  " + th.text_muted.Render(hints));
  return lines;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::DiscoverDetailBlocks() {
  const DiscoverEntry* sel = SelectedDiscover();
  // No selected entry gives no blocks, as in the other detail views.
  if (sel == nullptr) return {};
  // Copied, since sel points to panel data that may change between building and drawing. The
  // render functions below hold their own copies too.
  const DiscoverEntry e = *sel;
  std::vector<panel::PanelBlock> out;
  panel::PanelBlock header;
  header.kind = "header";
  header.desired_height = 1;
  header.essential = true;
  header.render = [e](const panel::BlockRenderContext& ctx) {
    return std::vector<std::string>{"  " + ctx.theme->panel_accent.Render(PmDiscSafe(e.name)) +
                                    ctx.theme->text_muted.Render(" · " +
                                                                 PmDiscSafe(e.marketplace))};
  };
  out.push_back(std::move(header));
  panel::PanelBlock meta;
  meta.kind = "metadata";
  meta.desired_height = 3;
  meta.essential = true;
  meta.render = [e](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines;
    if (!e.version.empty()) {
      lines.push_back("  " + i18n::T("plugin.field_version", PmDiscSafe(e.version)));
    }
    if (!e.description.empty()) {
      // The wrapped description goes in as one string, with 2 as the indent handed to the wrapper
      // to match the two leading spaces.
      lines.push_back("  " + textwidth::WrapIndent(PmDiscSafe(e.description), ctx.width - 4, 2));
    }
    return lines;
  };
  out.push_back(std::move(meta));
  out.push_back(DetailActionsBlock());
  panel::PanelBlock footer;
  footer.kind = "footer";
  footer.desired_height = 4;
  footer.render = [this](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines = DiscoverStatusLines(*ctx.theme);
    // The action hints are hidden while work is running; the status lines above then hold the
    // spinner.
    if (!add_loading) {
      lines.emplace_back();
      lines.push_back("  " + ctx.theme->text_muted.Render(i18n::T("plugin.discover_detail_actions")));
    }
    return lines;
  };
  out.push_back(std::move(footer));
  return out;
}

}  // namespace zedod::cli::tui::core
