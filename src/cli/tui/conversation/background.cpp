/*
 * Draws the list of running background tasks as styled terminal text. The constructor sanitises
 * the outside strings once, so Render can measure and cut them as they will appear. Render then
 * builds a title followed by one entry per task, or a single line when there are none, and keeps
 * the result together with the width it was drawn for. The two line pickers split and trim text
 * for it and return copies, so their results outlive the argument.
 */
#include "cli/tui/conversation/background.h"

#include <algorithm>

#include "cli/tui/conversation/styles.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

constexpr size_t kMaxListedProcesses = 16;
constexpr size_t kMaxChunkLines = 3;

std::string_view TrimLine(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string CountText(size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun);
}

}  // namespace

std::string FirstNonEmptyLine(std::string_view text) {
  std::vector<std::string_view> lines;
  termui::AppendLines(text, lines);
  for (std::string_view l : lines) {
    if (const std::string_view t = TrimLine(l); !t.empty()) return std::string(t);
  }
  return {};
}

std::vector<std::string> VisibleBackgroundProcessChunks(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  for (const std::string& chunk : chunks) {
    // AppendLines adds to the vector, so the previous chunk's views have to go first.
    lines.clear();
    termui::AppendLines(chunk, lines);
    for (std::string_view l : lines) {
      if (const std::string_view t = TrimLine(l); !t.empty()) out.emplace_back(t);
      // The limit spans all chunks and ends the scan at once: {"a\n\n", "b\nc\nd"} yields a, b and
      // c, and d is not reached.
      if (out.size() == kMaxChunkLines) return out;
    }
  }
  return out;
}

BackgroundProcessesMessage::BackgroundProcessesMessage(
    std::vector<BackgroundProcessDetails> processes, std::string empty_text)
    : processes_(std::move(processes)), empty_text_(termui::Sanitize(empty_text)) {
  // Output and commands come from other programs: escapes are shown, never run.
  for (BackgroundProcessDetails& p : processes_) {
    p.command_display = termui::Sanitize(p.command_display);
    p.meta = termui::Sanitize(p.meta);
    for (std::string& c : p.recent_chunks) c = termui::Sanitize(c);
  }
}

std::string BackgroundProcessesMessage::Render(const RenderContext& ctx) {
  // The clamped width is also the cache key, so widths 4 and 10 share one rendering. It is at
  // least 10, so the -1 left by ReleaseRenderCache matches nothing.
  const int w = std::max(ctx.width, 10);
  if (rendered_width_ == w) return rendered_;
  const Styles& st = SharedStyles();
  std::string out = st.process_title.Render("  Background tasks") + "\n\n";
  if (!processes_.empty()) {
    const size_t listed = std::min(processes_.size(), kMaxListedProcesses);
    for (size_t i = 0; i < listed; ++i) {
      const BackgroundProcessDetails& p = processes_[i];
      std::string command = FirstNonEmptyLine(p.command_display);
      if (command.empty()) command = "background task";
      // The cut leaves room for the 4-column prefix and 2 spare columns: at width 80 a command
      // gets 74, and an output line, behind its 6-column prefix, gets 72.
      out += st.muted.Render("  • ") +
             st.process_command.Render(textwidth::Truncate(command, std::max(w - 6, 1))) + "\n";
      if (const std::string meta = FirstNonEmptyLine(p.meta); !meta.empty()) {
        out += st.muted.Render("    " + textwidth::Truncate(meta, std::max(w - 6, 1))) + "\n";
      }
      for (const std::string& line : VisibleBackgroundProcessChunks(p.recent_chunks)) {
        out += st.muted.Render("    ↳ " + textwidth::Truncate(line, std::max(w - 8, 1))) + "\n";
      }
    }
    if (processes_.size() > kMaxListedProcesses) {
      out += st.muted.Render("  ... and " +
                             CountText(processes_.size() - kMaxListedProcesses, "more running"));
    }
    while (out.ends_with('\n')) out.pop_back();
  } else {
    // Trimming just decides whether the default is used; a text with content is shown with its own
    // spacing.
    std::string text = TrimLine(empty_text_).empty()
                           ? std::string("No background tasks currently running.")
                           : empty_text_;
    out += st.muted_italic.Render("  • " + textwidth::Truncate(text, w - 4));
  }
  rendered_ = std::move(out);
  rendered_width_ = w;
  return rendered_;
}

}  // namespace zedod::cli::tui::conversation
