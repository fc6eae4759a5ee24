// Building a panel's spec: NewPanelSpec with the default policy, frame and
// theme, and the block builders panels assemble their specs from. Each
// builder returns a block with its role, its rows and whether it is
// essential; its Render draws the lines with the render context's theme.
// Text builders neither cut nor pad to their rows (the renderer keeps the
// first rows), except the footer, which keeps its last rows.
//
// Lines given to the builders are drawn as given: outside text (requests,
// names from files) must reach them sanitised (termui::Sanitize).
//
// Pure builders; their blocks render on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/panel/focusable.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::panel {

struct PanelOption {
  std::string label;
  bool danger = false;
  bool disabled = false;
};

struct TabItem {
  std::string label;
};

struct BorderedInputSpec {
  std::string prefix;
  std::string placeholder;
  std::string value;
  bool focused = false;
  int indent_spaces = 0;
  int min_box_width = 0;
};

// The default frame: a single top rule in dark goldenrod.
termui::Style PanelFrameStyle();

// A spec of `kind` over `blocks` with the default policy (full width and
// height, right gutter 1, placed left), the default frame and the kind's
// theme. Panels change fields on the result.
PanelSpec NewPanelSpec(std::string kind, std::vector<PanelBlock> blocks);

// The lines in the accent style; essential.
PanelBlock NewHeaderBlock(std::vector<std::string> lines);
// "  " + title + ":" in the accent style.
PanelBlock NewSectionHeaderBlock(std::string title);
// The lines in the primary style.
PanelBlock NewBodyBlock(std::vector<std::string> lines, bool essential);
// An empty line, then the text's lines indented, in the primary style.
PanelBlock NewSectionBodyBlock(std::string_view text, bool essential);
// The lines `lines` returns for the render context, in the primary style.
PanelBlock NewDynamicBodyBlock(
    int desired_height, std::function<std::vector<std::string>(const BlockRenderContext&)> lines);
// The lines exactly as given.
PanelBlock NewRawBodyBlock(std::vector<std::string> lines, bool essential);
// The lines in the secondary style.
PanelBlock NewMetadataBlock(std::vector<std::string> lines, bool essential);
// The lines in the status's style.
PanelBlock NewStatusBlock(PanelStatus status, std::vector<std::string> lines, bool essential);
// The last lines that fit (CompactFooterLines) in the help style.
PanelBlock NewFooterBlockWithEssential(std::vector<std::string> lines, bool essential);
PanelBlock NewFooterBlock(std::vector<std::string> lines);
// An empty line and the text, as a footer.
PanelBlock NewSectionFooterBlock(std::string text);
// One line per option, the selected one marked; an empty line first when
// the rows allow it.
PanelBlock NewOptionListBlock(std::vector<PanelOption> options, int selected,
                              const OptionStyle& styles);
// Moves `selected` among `count` options for ↓ or Tab (next) and ↑ or
// Shift+Tab (previous), stopping at either end; whether `key` was one of
// those four.
bool MoveOptionSelection(const termui::KeyMsg& key, int& selected, int count);
// "  " + header + ":" over the option list.
PanelBlock NewSelectorBlock(std::string header, std::vector<PanelOption> options, int selected,
                            const OptionStyle& styles);
// The title and the tabs on one line, the active tab highlighted.
PanelBlock NewTabHeaderBlock(std::string title, std::vector<TabItem> tabs, int active);
// The component's lines, two columns in; its pending pictures above them.
PanelBlock NewInputBlock(std::shared_ptr<FocusableComponent> component, int width);
// A one-line text box in a rounded border.
PanelBlock NewBorderedInputBlock(BorderedInputSpec spec);

}  // namespace zedod::cli::tui::panel
