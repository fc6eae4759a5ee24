/*
 * Builds the one set of colours and paddings that the conversation blocks share. Build fills a
 * Styles value field by field, and SharedStyles keeps it in a static made on the first call, which
 * C++ guards against concurrent callers, and hands out a const reference that stays valid.
 */
#include "cli/tui/conversation/styles.h"

namespace zedod::cli::tui::conversation {

namespace {
using platform::termui::Color;
using platform::termui::Style;

// The light-background colour comes first, the dark one second; swapping them still compiles.
Style Fg(std::string_view light, std::string_view dark) {
  return Style().Foreground(Color::Adaptive(light, dark));
}
const Color kBarBackground = Color::Adaptive("#D9DCCF", "#383838");

Styles Build() {
  Styles s;
  s.process_title = Fg("#1565C0", "#64B5F6").Bold();
  s.process_command = Fg("#1565C0", "#64B5F6");
  s.muted = Fg("#999999", "#888888");
  // Derived from `muted`, so that one must be set first.
  s.muted_italic = s.muted.Italic();
  s.local_command = Style()
                        .Foreground(Color::Index(211))
                        .Background(kBarBackground)
                        .PaddingLeft(2)
                        .PaddingRight(1);
  s.error = Fg("#FF0000", "#FF6666").PaddingLeft(2);
  s.done_dot = Fg("#43BF6D", "#73F59F").Bold();
  // The same colour pair as `error`, but bold and without its left padding.
  s.failed_dot = Fg("#FF0000", "#FF6666").Bold();
  s.pending_dot = Fg("#999999", "#888888");
  s.output = Fg("#999999", "#888888").PaddingLeft(4);
  s.hint = Fg("#999999", "#555555");
  s.spinner = Fg("#E67E22", "#F39C12");
  s.progress_filled = Fg("#E67E22", "#F39C12");
  s.task_text = Fg("#444444", "#d0d0d0");
  s.task_done = Fg("#3a6a3a", "#5a8a5a");
  s.progress_empty = Fg("#999999", "#555555");
  s.indent = Style().PaddingLeft(2);
  s.thinking = Fg("#999999", "#666666").Italic().PaddingLeft(2);
  s.sub_agent = Fg("#999999", "#888888").PaddingLeft(2);
  s.user_input =
      Fg("#1A1A1A", "#FFFFFF").Bold().Background(kBarBackground).PaddingLeft(2).PaddingRight(1);
  s.attachment = Fg("#999999", "#888888").PaddingLeft(2);
  return s;
}
}  // namespace

const Styles& SharedStyles() {
  static const Styles styles = Build();
  return styles;
}

}  // namespace zedod::cli::tui::conversation
