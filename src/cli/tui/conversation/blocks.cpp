/*
 * Turns the conversation's basic blocks into styled terminal text. Prompts, replies and reasoning
 * go through a cache keyed by width and content version, while errors, slash commands and
 * running-status lines are drawn afresh on each call. URLs, and tables in replies, are protected
 * before styling or Markdown and restored after it. A local command draws the tail of its output
 * while it runs and all of it once done, through the same Draw.
 */
#include "cli/tui/conversation/blocks.h"

#include <algorithm>

#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/indicator.h"
#include "cli/tui/conversation/styles.h"
#include "cli/tui/conversation/tables.h"
#include "cli/tui/conversation/urls.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/markdown.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

std::string_view TrimBlank(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string TrimTrailingNewlines(std::string s) {
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

// Whether a line is plain printable ASCII no wider than `limit`: nothing to cut.
bool FitsAsIs(std::string_view line, int limit) {
  if (static_cast<int>(line.size()) > limit) return false;
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// "✗ " and the text in the error style, wrapped at exactly `width`.
std::string RenderErrorLine(std::string_view text, int width) {
  const std::string_view trimmed = TrimBlank(text);
  if (trimmed.empty()) return {};
  return SharedStyles().error.Width(width).Render("✗ " + termui::Sanitize(trimmed));
}

// Protect tables and URLs, render the Markdown, put URLs and tables back.
std::string RenderMarkdownReply(std::string_view text, const RenderContext& ctx) {
  if (text.empty()) return {};
  TableProtector tables;
  UrlProtector urls;
  // Tables are protected first and restored last: the URL step works on text that already holds
  // the table step's changes, so it has to be undone first.
  const std::string protected_text = urls.Protect(tables.Protect(text));
  // With no renderer, or when it fails, the protected text stands in, and the restore steps below
  // still put URLs and tables back.
  std::string rendered = protected_text;
  if (ctx.md_renderer != nullptr) {
    if (auto md = ctx.md_renderer->Render(protected_text); md.has_value())
      rendered = std::move(*md);
  }
  return CleanRenderedMarkdown(tables.Restore(urls.Restore(rendered), ctx.width));
}

}  // namespace

UserInputMessage::UserInputMessage(std::string text, std::vector<std::string> images)
    : text_(termui::Sanitize(text)), images_(std::move(images)) {
  for (std::string& img : images_) img = termui::Sanitize(img);
}

std::string UserInputMessage::Render(const RenderContext& ctx) {
  // Text and images are fixed at construction, so the version stays 0 and just a new width or a
  // released cache forces a redraw.
  return cache_.Get(ctx.width, 0, [&] {
    const std::string_view trimmed = TrimBlank(text_);
    std::string out;
    if (!trimmed.empty()) {
      const termui::Style bar = SharedStyles().user_input.Width(std::max(ctx.width, 10));
      UrlProtector urls;
      std::vector<std::string_view> lines;
      termui::AppendLines(trimmed, lines);
      for (std::string_view line : lines) {
        // URLs are protected before the bar is applied, so that fitting the line to the bar's
        // width can't split one.
        out += urls.Restore(bar.Render(urls.Protect(line)));
        out += '\n';
      }
    }
    for (size_t i = 0; i < images_.size(); ++i) {
      out += SharedStyles().attachment.Render("└ [Image #" + std::to_string(i + 1) + ": " +
                                              images_[i] + "]");
      out += '\n';
    }
    return TrimTrailingNewlines(std::move(out));
  });
}

std::string AssistantMessage::Render(const RenderContext& ctx) {
  // Sealed: the first rendering serves every width.
  if (sealed_) {
    // The fixed key 0 makes every later width match. Seal raised the version, so the last live
    // rendering isn't reused. After ReleaseRenderCache the next call draws again, at the width it
    // is given.
    return cache_.Get(0, ShownVersion(), [&] { return RenderMarkdownReply(Text(), ctx); });
  }
  return cache_.Get(ctx.width, ShownVersion(), [&] { return RenderMarkdownReply(Text(), ctx); });
}

std::string ThinkingMessage::Render(const RenderContext& ctx) {
  // Live reasoning is re-rendered only when it grew or the width changed.
  return cache_.Get(ctx.width, ShownVersion(), [&]() -> std::string {
    std::string_view text = Text();
    while (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return {};
    // Width 80 wraps at 72, and the "│ " bar then adds 2 columns. At 8 or less there would be no
    // columns left to wrap to, so the text stays unwrapped.
    std::string wrapped = ctx.width > 8 ? termui::WordWrap(text, ctx.width - 8) : std::string(text);
    wrapped = TrimTrailingNewlines(std::move(wrapped));
    std::vector<std::string_view> lines;
    termui::AppendLines(wrapped, lines);
    std::string column;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) column += '\n';
      column += "│ ";
      column += lines[i];
    }
    return TrimTrailingNewlines(SharedStyles().thinking.Render(column));
  });
}

std::string SystemMessage::Render(const RenderContext& ctx) {
  // Kept without regard to width: a later width gets the same lines until the text is replaced,
  // the note stops being live or the cache is released. An empty rendering isn't remembered and is
  // worked out again.
  if (!rendered_.empty()) return rendered_;
  if (error_) {
    rendered_ = RenderErrorLine(text_, ctx.width);
    return rendered_;
  }
  const std::string_view trimmed = TrimBlank(text_);
  if (trimmed.empty()) return {};
  std::string out;
  if (ctx.md_renderer != nullptr) {
    auto md = ctx.md_renderer->Render(trimmed);
    out = CleanRenderedMarkdown(md.has_value() ? std::string_view(*md) : trimmed);
  } else {
    out = termui::Sanitize(trimmed);
  }
  rendered_ = TrimTrailingNewlines(std::move(out));
  return rendered_;
}

std::string ErrorMessage::Render(const RenderContext& ctx) {
  return RenderErrorLine(text_, ctx.width);
}

std::string CommandMessage::Render(const RenderContext& ctx) {
  const std::string_view trimmed = TrimBlank(command_);
  if (trimmed.empty()) return {};
  return SharedStyles().user_input.Width(std::max(ctx.width, 10)).Render(termui::Sanitize(trimmed));
}

std::string BashLocalMessage::Render(const RenderContext& ctx) {
  if (command_.empty()) return {};
  if (done_) {
    // Once done, the width alone is the key: output appended later shows after a width change or a
    // released cache. The live rendering is freed here, as it is no longer read.
    if (done_width_ != ctx.width) {
      done_text_ = Draw(ctx.width);
      done_width_ = ctx.width;
      live_cache_.Release();
    }
    return done_text_;
  }
  return live_cache_.Get(ctx.width, version_, [&] { return Draw(ctx.width); });
}

std::string BashLocalMessage::Draw(int width) const {
  const Styles& st = SharedStyles();
  const int bar_width = std::max(width, 10);
  const termui::Style bar = st.local_command.Width(bar_width);
  std::string out;
  std::vector<std::string_view> lines;
  const std::string safe_command = termui::Sanitize(command_);
  termui::AppendLines(safe_command, lines);
  for (std::string_view line : lines) {
    out += bar.Render("! " + std::string(line));
    out += '\n';
  }
  std::string_view output = output_.Str();
  while (output.ends_with('\n')) output.remove_suffix(1);
  // Output gets 8 columns less than the bar, up to 200: width 80 gives 72 and width 300 gives 200.
  // The bar is at least 10 wide, so the limit is at least 2.
  const int limit = std::min(bar_width - 8, 200);
  if (!output.empty()) {
    // Every line takes the same styling around its text (which is sanitised,
    // so holds no escape of its own): render it once and reuse its two ends.
    constexpr std::string_view kMark = "ZLINEZ";
    const std::string shape = st.output.Render(kMark);
    const size_t at = shape.find(kMark);
    const std::string_view head = std::string_view(shape).substr(0, at);
    const std::string_view tail = std::string_view(shape).substr(at + kMark.size());
    // While the command runs only the last lines are drawn, so a frame
    // costs the same after ten lines or a million; the finished block,
    // printed once into the scrollback, holds them all.
    size_t hidden = 0;
    if (!done_) {
      const size_t total = static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
      if (total > kLiveOutputLines) {
        hidden = total - kLiveOutputLines;
        size_t from = output.size();
        for (size_t n = 0; n < kLiveOutputLines; ++n) from = output.rfind('\n', from - 1);
        output.remove_prefix(from + 1);
      }
    }
    if (hidden > 0) {
      out += st.output.Render("└ … +" + std::to_string(hidden) + " lines");
      out += '\n';
    }
    lines.clear();
    termui::AppendLines(output, lines);
    out.reserve(out.size() + output.size() + lines.size() * (head.size() + tail.size() + 4));
    for (size_t i = 0; i < lines.size(); ++i) {
      out += head;
      // When lines are hidden, the "+N lines" row already carries the corner, so the first drawn
      // line is indented instead.
      out += i == 0 && hidden == 0 ? "└ " : "  ";
      out +=
          FitsAsIs(lines[i], limit) ? std::string(lines[i]) : textwidth::Truncate(lines[i], limit);
      out += tail;
      out += '\n';
    }
  } else {
    out += st.output.Render(done_ ? "└ (no output)" : "└ Running...");
    out += '\n';
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string RunningStatusMessage::Render(const RenderContext&) {
  return RenderRunningIndicator(spinner_frame, text, "", started_at);
}

}  // namespace zedod::cli::tui::conversation
