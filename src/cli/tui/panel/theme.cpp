/*
 * Turns a panel's kind into colours and ready-made styles. DefaultPanelTheme first fetches the
 * palette from PanelPaletteFor, then builds the accent, danger, success and warning styles from
 * it, while the plain text styles use fixed colours that do not depend on the kind. Nothing is
 * cached or shared, so a call builds a fresh theme by value.
 */
#include "cli/tui/panel/theme.h"

namespace zedod::cli::tui::panel {

namespace {

termui::Color PanelPair(std::string_view light, std::string_view dark) {
  return termui::Color::Adaptive(light, dark);
}

}  // namespace

// The returned braces fill PanelPalette by position, from accent to warning. The eleven members
// have one type, so swapping two entries, or reordering the struct, still compiles and silently
// changes which colour is used where.
PanelPalette PanelPaletteFor(std::string_view kind) {
  if (kind == "permission") {
    return {PanelPair("#B45309", "#FACC15"), PanelPair("#D97706", "#EAB308"),
            PanelPair("#FFF7ED", "#2A2418"), PanelPair("#1F2937", "#F5F5F4"),
            PanelPair("#78716C", "#A8A29E"), PanelPair("#111827", "#111827"),
            PanelPair("#FDE68A", "#FACC15"), PanelPair("#92400E", "#FDE68A"),
            PanelPair("#DC2626", "#F87171"), PanelPair("#15803D", "#86EFAC"),
            PanelPair("#D97706", "#FBBF24")};
  }
  if (kind == "plan") {
    return {PanelPair("#2563EB", "#60A5FA"), PanelPair("#3B82F6", "#93C5FD"),
            PanelPair("#EFF6FF", "#111827"), PanelPair("#172554", "#DBEAFE"),
            PanelPair("#64748B", "#94A3B8"), PanelPair("#FFFFFF", "#0F172A"),
            PanelPair("#2563EB", "#93C5FD"), PanelPair("#1D4ED8", "#BFDBFE"),
            PanelPair("#DC2626", "#F87171"), PanelPair("#16A34A", "#86EFAC"),
            PanelPair("#D97706", "#FBBF24")};
  }
  if (kind == "team") {
    return {PanelPair("#047857", "#34D399"), PanelPair("#10B981", "#6EE7B7"),
            PanelPair("#ECFDF5", "#101A17"), PanelPair("#064E3B", "#F5F5F4"),
            PanelPair("#64748B", "#94A3B8"), PanelPair("#FFFFFF", "#052E16"),
            PanelPair("#059669", "#86EFAC"), PanelPair("#047857", "#A7F3D0"),
            PanelPair("#DC2626", "#F87171"), PanelPair("#16A34A", "#4ADE80"),
            PanelPair("#D97706", "#FBBF24")};
  }
  // An unknown or empty kind falls through to here; "selector" is one such kind.
  return {PanelPair("#2563EB", "#60A5FA"), PanelPair("#3B82F6", "#3B82F6"),
          PanelPair("#EFF6FF", "#0F172A"), PanelPair("#172554", "#DBEAFE"),
          PanelPair("#64748B", "#94A3B8"), PanelPair("#FFFFFF", "#0F172A"),
          PanelPair("#2563EB", "#60A5FA"), PanelPair("#1D4ED8", "#93C5FD"),
          PanelPair("#DC2626", "#F87171"), PanelPair("#15803D", "#86EFAC"),
          PanelPair("#D97706", "#FBBF24")};
}

PanelTheme DefaultPanelTheme(std::string_view kind) {
  PanelTheme t;
  // Must come first: the accent, danger, success and warning styles below copy colours out of it.
  t.palette = PanelPaletteFor(kind);
  t.text_primary = termui::Style().Foreground(PanelPair("#1A1A1A", "#F5F5F4"));
  t.text_secondary = termui::Style().Foreground(PanelPair("#4B5563", "#CBD5E1"));
  // Same colour pair as text_secondary; only the faint attribute tells them apart.
  t.text_muted = termui::Style().Foreground(PanelPair("#4B5563", "#CBD5E1")).Faint();
  t.panel_accent = termui::Style().Foreground(t.palette.accent).Bold();
  t.action_selected = termui::Style().Foreground(t.palette.accent).Bold();
  t.action_danger = termui::Style().Foreground(t.palette.danger).Bold();
  t.status_success = termui::Style().Foreground(t.palette.success).Bold();
  t.status_warning = termui::Style().Foreground(t.palette.warning).Bold();
  t.status_danger = termui::Style().Foreground(t.palette.danger).Bold();
  t.help_text = t.text_secondary;
  // These are copies, so the source styles must be set by now, and changing one later does not
  // reach the options.
  t.options = OptionStyle{
      .normal = t.text_primary,
      .selected = t.action_selected,
      .selected_danger = t.action_danger,
      .disabled = t.text_muted,
      .danger = t.action_danger,
      .marker = "›",
  };
  return t;
}

}  // namespace zedod::cli::tui::panel
