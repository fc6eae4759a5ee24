// The colours and styles every panel draws with: an eleven-colour palette
// picked by the panel's kind and the text, action, status and option styles
// built on it. Colours are light/dark pairs; the toolkit picks the member
// that suits the terminal's background when a style renders.
//
// Pure values; any thread. Built by NewPanelSpec for every spec; block
// builders and panels read the styles from their render context.
#pragma once

#include <string>
#include <string_view>

#include "platform/termui/color.h"
#include "platform/termui/style.h"

namespace zedod::cli::tui::panel {

namespace termui = platform::termui;

struct PanelPalette {
  termui::Color accent;
  termui::Color border;
  termui::Color surface;
  termui::Color text;
  termui::Color muted;
  termui::Color selected_fg;
  termui::Color selected_bg;
  termui::Color selected_marker;
  termui::Color danger;
  termui::Color success;
  termui::Color warning;
};

struct OptionStyle {
  termui::Style normal;
  termui::Style selected;
  termui::Style selected_danger;
  termui::Style disabled;
  termui::Style danger;
  std::string marker;
};

struct PanelTheme {
  PanelPalette palette;
  termui::Style text_primary;
  termui::Style text_secondary;
  termui::Style text_muted;
  termui::Style panel_accent;
  termui::Style action_selected;
  termui::Style action_danger;
  termui::Style status_success;
  termui::Style status_warning;
  termui::Style status_danger;
  termui::Style help_text;
  OptionStyle options;
};

// The palette of `kind`: "permission", "plan" and "team" have their own;
// every other kind shares the default one.
PanelPalette PanelPaletteFor(std::string_view kind);

// The theme of `kind`: its palette and the styles built on it.
PanelTheme DefaultPanelTheme(std::string_view kind);

}  // namespace zedod::cli::tui::panel
