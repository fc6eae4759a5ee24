/*
 * Turns lines, options, tabs and input fields into panel blocks, each a record with a kind, a
 * desired height, an essential flag and a render function. Heights are fixed when the block is
 * built, while the actual width, height and theme arrive with the render context at each draw, so
 * one block can be drawn at several sizes. The render closures own their text and options; the
 * input block instead shares a live component and asks it for its lines. A changed selection or
 * value therefore needs a newly built block, which NewPanelSpec gathers with the theme and frame.
 */
#include "cli/tui/panel/blocks.h"

#include <algorithm>

#include "platform/termui/text.h"

namespace zedod::cli::tui::panel {

namespace {

// Returns a reference either way: to the caller's theme, which must last through the draw, or to
// one fallback built on first use and kept for the life of the program.
const PanelTheme& BlockTheme(const BlockRenderContext& ctx) {
  static const PanelTheme fallback = DefaultPanelTheme("selector");
  return ctx.theme != nullptr ? *ctx.theme : fallback;
}

// A block drawing `lines` in the theme style that `pick` selects.
PanelBlock StyledTextBlock(std::string kind, std::vector<std::string> lines, bool essential,
                           const termui::Style& (*pick)(const PanelTheme&)) {
  PanelBlock b;
  b.kind = std::move(kind);
  // The count has to be taken before the capture below moves the lines out; afterwards the vector
  // would no longer hold them.
  b.desired_height = static_cast<int>(lines.size());
  b.essential = essential;
  b.render = [lines = std::move(lines), pick](const BlockRenderContext& ctx) {
    return RenderStyledLines(lines, pick(BlockTheme(ctx)));
  };
  return b;
}

const termui::Style& PickAccent(const PanelTheme& t) { return t.panel_accent; }
const termui::Style& PickPrimary(const PanelTheme& t) { return t.text_primary; }
const termui::Style& PickSecondary(const PanelTheme& t) { return t.text_secondary; }

// The option rows for `rows` rows of `width` columns: a row too wide is cut
// with "…"; too few rows show those around the highlighted one, with a row
// for the number of others above or below.
std::vector<std::string> OptionLines(const std::vector<PanelOption>& options, int selected,
                                     const PanelTheme& theme, const OptionStyle& styles, int rows,
                                     int width) {
  std::vector<std::string> out;
  out.reserve(options.size() + 1);
  // The blank row on top is drawn only if every option still fits under it. Five options get it in
  // 6 rows; in 5 rows they fill the space alone.
  const bool room = rows >= static_cast<int>(options.size()) + 1;
  if (room) out.emplace_back();
  for (size_t i = 0; i < options.size(); ++i) {
    const PanelOption& o = options[i];
    const bool is_selected = static_cast<int>(i) == selected;
    const termui::Style* marker = &styles.normal;
    // Being selected overrides the disabled look, and the danger style appears only on a selected
    // row. Unselected rows draw a space in place of the marker, so labels stay aligned as the
    // selection moves.
    const termui::Style* label = o.disabled ? &styles.disabled : &styles.normal;
    if (is_selected) {
      marker = label = o.danger ? &styles.selected_danger : &styles.selected;
    }
    // Cutting counts the indent and marker too: at width 12, "Yes, and don't ask again" becomes "
    // › Yes, an…", exactly 12 columns.
    out.push_back(CutToWidth("  " + marker->Render(is_selected ? styles.marker : " ") + " " +
                                 label->Render(o.label),
                             width));
  }
  if (room) return out;
  // The blank row was not added on this path, so `selected` is also the index of its line in
  // `out`. Adding any row above the options would shift the window off the highlighted one.
  return WindowLines(std::move(out), selected, rows, width, theme);
}

// Bytes of the first UTF-8 character of `s` (a stray byte counts alone).
size_t BlockFirstCharBytes(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte tells the length: "…" starts with 0xE2 and gives 3, an ASCII letter gives 1, and
  // so does a stray continuation byte below 0xC0.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A character cut off at the end of the string must not be read past its last byte.
  n = std::min(n, s.size());
  for (size_t i = 1; i < n; ++i) {
    // A byte that does not continue the character ends it early, so 0xE2 followed by "a" yields 1
    // and the "a" is left for the rest.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return n;
}

}  // namespace

termui::Style PanelFrameStyle() {
  return termui::Style()
      .Border(termui::BorderEdges{.top = true})
      .BorderForeground(termui::Color::Adaptive("#B8860B", "#FFD700"));
}

PanelSpec NewPanelSpec(std::string kind, std::vector<PanelBlock> blocks) {
  PanelSpec spec;
  // The kind is read for the theme first, because the next line moves it away.
  spec.theme = DefaultPanelTheme(kind);
  spec.kind = std::move(kind);
  spec.blocks = std::move(blocks);
  spec.policy.right_gutter = 1;
  spec.chrome.border_style = PanelFrameStyle();
  return spec;
}

PanelBlock NewHeaderBlock(std::vector<std::string> lines) {
  return StyledTextBlock("header", std::move(lines), true, PickAccent);
}

PanelBlock NewSectionHeaderBlock(std::string title) {
  return StyledTextBlock("header", {"  " + title + ":"}, true, PickAccent);
}

PanelBlock NewBodyBlock(std::vector<std::string> lines, bool essential) {
  return StyledTextBlock("body", std::move(lines), essential, PickPrimary);
}

PanelBlock NewSectionBodyBlock(std::string_view text, bool essential) {
  // The leading empty line counts towards the height, so the text "a\nb" asks for 3 rows.
  std::vector<std::string> lines{""};
  for (std::string& l : IndentBodyLines(termui::SplitLines(text))) lines.push_back(std::move(l));
  return StyledTextBlock("body", std::move(lines), essential, PickPrimary);
}

PanelBlock NewDynamicBodyBlock(
    int desired_height, std::function<std::vector<std::string>(const BlockRenderContext&)> lines) {
  PanelBlock b;
  b.kind = "body";
  // The caller has to name the height, since the lines are not known until the function runs at
  // draw time.
  b.desired_height = desired_height;
  b.essential = true;
  b.render = [lines = std::move(lines)](const BlockRenderContext& ctx) {
    // Calling an empty std::function would throw, so a missing one draws no lines.
    if (!lines) return std::vector<std::string>{};
    return RenderStyledLines(lines(ctx), BlockTheme(ctx).text_primary);
  };
  return b;
}

PanelBlock NewRawBodyBlock(std::vector<std::string> lines, bool essential) {
  PanelBlock b;
  b.kind = "body";
  b.desired_height = static_cast<int>(lines.size());
  b.essential = essential;
  b.render = [lines = std::move(lines)](const BlockRenderContext&) { return lines; };
  return b;
}

PanelBlock NewMetadataBlock(std::vector<std::string> lines, bool essential) {
  return StyledTextBlock("metadata", std::move(lines), essential, PickSecondary);
}

PanelBlock NewStatusBlock(PanelStatus status, std::vector<std::string> lines, bool essential) {
  PanelBlock b;
  b.kind = "metadata";
  b.desired_height = static_cast<int>(lines.size());
  b.essential = essential;
  // The closure holds its own string, so the status does not depend on the caller's storage when
  // the block is drawn later.
  b.render = [status = std::string(status),
              lines = std::move(lines)](const BlockRenderContext& ctx) {
    return RenderStyledLines(lines, PanelStatusStyle(status, BlockTheme(ctx)));
  };
  return b;
}

PanelBlock NewFooterBlockWithEssential(std::vector<std::string> lines, bool essential) {
  PanelBlock b;
  b.kind = "footer";
  b.desired_height = static_cast<int>(lines.size());
  b.essential = essential;
  b.render = [lines = std::move(lines)](const BlockRenderContext& ctx) {
    // Hints are broken to the width first and trimmed to the height second. Reversed, the breaking
    // could produce more lines than the rows allow. The desired height counts the lines before
    // breaking, so on a narrow screen the blank line and the first hints give way to the last
    // ones.
    return RenderStyledLines(CompactFooterLines(FitHintLines(lines, ctx.width), ctx.height),
                             BlockTheme(ctx).help_text);
  };
  return b;
}

PanelBlock NewFooterBlock(std::vector<std::string> lines) {
  return NewFooterBlockWithEssential(std::move(lines), true);
}

PanelBlock NewSectionFooterBlock(std::string text) { return NewFooterBlock({"", std::move(text)}); }

PanelBlock NewOptionListBlock(std::vector<PanelOption> options, int selected,
                              const OptionStyle& styles) {
  PanelBlock b;
  b.kind = "options";
  b.desired_height = static_cast<int>(options.size()) + 1;
  b.essential = true;
  b.render = [options = std::move(options), selected, styles](const BlockRenderContext& ctx) {
    return OptionLines(options, selected, BlockTheme(ctx), styles, ctx.height, ctx.width);
  };
  return b;
}

// Answers true at either end as well, where nothing moves, so the caller can tell a navigation key
// from one it should pass on. With a count of 0 the index stays as it is.
bool MoveOptionSelection(const termui::KeyMsg& key, int& selected, int count) {
  switch (key.type) {
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      if (selected < count - 1) ++selected;
      return true;
    case termui::KeyType::kUp:
    case termui::KeyType::kShiftTab:
      if (selected > 0) --selected;
      return true;
    default:
      return false;
  }
}

PanelBlock NewSelectorBlock(std::string header, std::vector<PanelOption> options, int selected,
                            const OptionStyle& styles) {
  PanelBlock b;
  b.kind = "options";
  // One row for the header and one for the blank line above the options. Two options ask for 4
  // rows; drawing then gives OptionLines 3, just enough to keep the blank. The floor of 0 covers a
  // context without any height.
  b.desired_height = static_cast<int>(options.size()) + 2;
  b.essential = true;
  b.render = [header = std::move(header), options = std::move(options), selected,
              styles](const BlockRenderContext& ctx) {
    std::vector<std::string> out{
        CutToWidth(BlockTheme(ctx).panel_accent.Render("  " + header + ":"), ctx.width)};
    // The header stays; the options have the rows under it.
    for (std::string& l : OptionLines(options, selected, BlockTheme(ctx), styles,
                                      std::max(0, ctx.height - 1), ctx.width)) {
      out.push_back(std::move(l));
    }
    return out;
  };
  return b;
}

PanelBlock NewTabHeaderBlock(std::string title, std::vector<TabItem> tabs, int active) {
  PanelBlock b;
  b.kind = "header";
  b.desired_height = 1;
  b.essential = true;
  b.render = [title = std::move(title), tabs = std::move(tabs),
              active](const BlockRenderContext& ctx) {
    const PanelTheme& theme = BlockTheme(ctx);
    const termui::Style active_style = theme.action_selected.Reverse();
    // Too wide for the row: the title goes first, then the tabs before the
    // active one, so that it stays in view; what still does not fit is cut.
    auto build = [&](bool with_title, size_t first_tab) {
      std::string line;
      // Two spaces go between parts but not before the first, so the line begins with whichever
      // part survives: the title, the "…" or a tab.
      auto add = [&line](const std::string& part) {
        if (!line.empty()) line += "  ";
        line += part;
      };
      if (with_title && !title.empty()) add("  " + theme.panel_accent.Render(title));
      if (first_tab > 0) add(theme.text_muted.Render("…"));
      for (size_t i = first_tab; i < tabs.size(); ++i) {
        const std::string label = " " + tabs[i].label + " ";
        add(static_cast<int>(i) == active ? active_style.Render(label)
                                          : theme.text_muted.Render(label));
      }
      return line;
    };
    std::string line = build(true, 0);
    // The number of tabs that may be dropped from the left: those before the active one, so it is
    // itself kept. A negative index drops none, and an index past the end is capped at the tab
    // count to keep `first` in range.
    const size_t keep = active > 0 ? std::min(static_cast<size_t>(active), tabs.size()) : 0;
    // Tries the shortenings in order and stops at the first that fits. With tab 1 active that is
    // title and all tabs, all tabs without the title, then "…" and the tabs from 1 on.
    for (size_t first = 0; termui::StringWidth(line) > ctx.width && first <= keep; ++first) {
      line = build(false, first);
    }
    return std::vector<std::string>{CutToWidth(line, ctx.width)};
  };
  return b;
}

PanelBlock NewInputBlock(std::shared_ptr<FocusableComponent> component, int width) {
  PanelBlock b;
  b.kind = "input";
  b.essential = true;
  b.min_height = 1;
  // Without a component the block comes back with no render function and no focus id, but still
  // holds its one row.
  if (!component) return b;
  // Two columns go to the indent added at draw time. The floor of 1 means the component is not
  // asked for a zero or negative width.
  const int inner = std::max(1, width - 2);
  // Read here for the height and again at each draw for the text, so a picture attached later gets
  // its own row once the block is rebuilt.
  const bool images = !component->PendingImagesLine().empty();
  b.desired_height = std::max(1, component->DesiredHeight(inner) + (images ? 1 : 0));
  // The id must be copied out before the closure takes the pointer on the next line.
  b.focus_id = component->ID();
  b.render = [component = std::move(component)](const BlockRenderContext& ctx) {
    std::vector<std::string> out;
    if (std::string pending = component->PendingImagesLine(); !pending.empty()) {
      out.push_back("  " + pending);
    }
    for (const std::string& l : component->Lines(std::max(1, ctx.width - 2))) {
      out.push_back("  " + l);
    }
    return out;
  };
  return b;
}

PanelBlock NewBorderedInputBlock(BorderedInputSpec spec) {
  PanelBlock b;
  b.kind = "body";
  // Top border, one row of content, bottom border.
  b.desired_height = 3;
  b.essential = true;
  b.render = [spec = std::move(spec)](const BlockRenderContext& ctx) {
    const PanelTheme& theme = BlockTheme(ctx);
    const termui::Style cursor = theme.text_primary.Reverse();
    const termui::Style& dim = theme.text_muted;
    const std::string prefix = spec.prefix.empty() ? std::string() : spec.prefix + " ";
    std::string content;
    if (spec.focused) {
      content = prefix;
      if (!spec.value.empty()) {
        // The reversed space after the value acts as the cursor and takes one column of the box.
        // Without focus no cursor is drawn, and the prefix is dimmed.
        content += spec.value + cursor.Render(" ");
      } else if (!spec.placeholder.empty()) {
        // The first character under the cursor, the rest dim.
        const size_t first = BlockFirstCharBytes(spec.placeholder);
        content += cursor.Render(spec.placeholder.substr(0, first));
        const std::string rest = spec.placeholder.substr(first);
        if (!rest.empty()) content += dim.Render(rest);
      } else {
        content += cursor.Render(" ");
      }
    } else if (!spec.value.empty()) {
      if (!prefix.empty()) content = dim.Render(prefix);
      content += spec.value;
    } else {
      const std::string text = prefix + spec.placeholder;
      if (!text.empty()) content = dim.Render(text);
    }
    const int min_box = spec.min_box_width < 1 ? 10 : spec.min_box_width;
    // The 4 columns are two borders and one column of padding on each side. At width 60 with
    // indent 2 the box is 54 wide, and 54 + 4 + 2 fills the row. At width 8 the default floor of
    // 10 wins and the frame comes out at 14.
    const int box = std::max(min_box, ctx.width - spec.indent_spaces - 4);
    const termui::Style frame =
        termui::Style()
            .Border(termui::BorderEdges{.top = true, .right = true, .bottom = true, .left = true})
            .BorderForeground(spec.focused ? theme.palette.accent : theme.palette.border)
            .Padding(0, 1);
    std::vector<std::string> out = termui::SplitLines(frame.Render(termui::PadRight(content, box)));
    // The check also keeps a negative indent from being cast to an enormous count.
    if (spec.indent_spaces >= 1) {
      const std::string indent(static_cast<size_t>(spec.indent_spaces), ' ');
      for (std::string& l : out) l.insert(0, indent);
    }
    // A box raised above the area by its floor is cut at the edge, not wrapped.
    for (std::string& l : out) {
      // Measured after the indent was added, as it takes columns of the area too.
      if (termui::StringWidth(l) > ctx.width) l = termui::Cut(l, std::max(1, ctx.width));
    }
    return out;
  };
  return b;
}

}  // namespace zedod::cli::tui::panel
