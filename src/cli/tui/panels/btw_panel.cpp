/*
 * Draws a side question with its history and answer, and turns key presses into scrolling,
 * closing, forking or clearing. Update moves the scroll offsets without knowing the drawn size;
 * HistoryLines and AnswerBlockLines clamp them when the blocks set up by Spec are rendered.
 * ContentLines keeps the wrapped text for one width, so a change to that text or to its renderer
 * must also reset cached_width_. FooterText reads answer_overflow_ as the last AnswerBlockLines
 * call left it, so the body has to be drawn before the scroll hint can match it.
 */
#include "cli/tui/panels/btw_panel.h"

#include <algorithm>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panels/resume_panel.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace btw_panel_detail {

// More history entries than this and the history block scrolls.
constexpr int kHistoryRows = 6;

// `text` rendered as Markdown, or word-wrapped when there is no renderer or
// it fails; hard-wrapped to `w` and split into lines.
std::vector<std::string> RenderAnswerLines(std::string_view text, int w,
                                           const termui::MarkdownRenderer* md) {
  if (md != nullptr) {
    if (auto rendered = md->Render(text)) {
      // Render is not told `w`, so its output may be wider than the block and is wrapped again
      // here. The trailing newlines go next, or they would count as answer lines and could set off
      // scrolling.
      std::string wrapped = termui::HardWrap(conversation::CleanRenderedMarkdown(*rendered), w);
      while (!wrapped.empty() && wrapped.back() == '\n') wrapped.pop_back();
      return termui::SplitLines(wrapped);
    }
  }
  return textwidth::WrapIndentLines(termui::Sanitize(text), w, 0);
}

// True for exactly one typed rune without Alt: "ff" arriving in one message, Alt+f and pasted text
// do not match.
bool TypedChar(const termui::KeyMsg& key, char32_t c) {
  return key.type == termui::KeyType::kRunes && !key.alt && !key.paste && key.runes.size() == 1 &&
         key.runes[0] == c;
}

}  // namespace btw_panel_detail

// The Markdown renderer is a borrowed pointer: it must stay alive until the panel is gone or
// SetMarkdownRenderer has swapped it out.
BtwPanel::BtwPanel(BtwPanelSpec spec)
    : history_(std::move(spec.history)),
      state_(spec.state),
      frame_(spec.frame),
      dismiss_(std::move(spec.dismiss)),
      clear_(std::move(spec.clear)),
      fork_(std::move(spec.fork)),
      md_renderer_(spec.md_renderer) {}

void BtwPanel::SetResponse(std::string answer) {
  raw_answer_ = std::string(base::TrimSpace(answer));
  // The placeholder goes into answer_ alone. raw_answer_ stays empty, which is how Update and
  // FooterText know there is nothing to fork.
  answer_ = raw_answer_.empty() ? i18n::T("btw.no_response") : raw_answer_;
  state_ = BtwPanelState::kAnswered;
  answer_scroll_ = 0;
  cached_width_ = -1;
}

void BtwPanel::SetError(std::string text) {
  err_msg_ = std::move(text);
  state_ = BtwPanelState::kError;
  answer_scroll_ = 0;
  cached_width_ = -1;
}

// Null is accepted and makes RenderAnswerLines fall back to plain wrapping. The cached lines came
// from the previous renderer, so they are dropped.
void BtwPanel::SetMarkdownRenderer(termui::MarkdownRenderer* r) {
  md_renderer_ = r;
  cached_width_ = -1;
}

termui::Cmd BtwPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  const std::string name = key->String();
  const int n = static_cast<int>(history_.size());
  if (name == "tab") {
    // Focus can move to the history only when it has more entries than the header can show at its
    // full height; otherwise the arrows stay with the answer.
    if (n > btw_panel_detail::kHistoryRows) history_focus_ = !history_focus_;
  } else if (name == "enter" || name == " ") {
    if (!IsLoading() && dismiss_) dismiss_();
  } else if (name == "esc" || name == "ctrl+c" || name == "ctrl+d") {
    if (dismiss_) dismiss_();
  } else if (name == "down" || name == "ctrl+n") {
    if (history_focus_) {
      history_scroll_ = std::max(0, history_scroll_ - 1);
    } else {
      // Not clamped here, since the line count and height are known only when drawing. With 19
      // lines in 5 rows, an offset pushed to 66 comes back to 14 at the next draw.
      answer_scroll_ += 3;
    }
  } else if (name == "up" || name == "ctrl+p") {
    if (history_focus_) {
      // This offset counts back from the newest entry, so up raises it, the reverse of
      // answer_scroll_. HistoryLines brings it back into range.
      ++history_scroll_;
    } else {
      answer_scroll_ = std::max(0, answer_scroll_ - 3);
    }
  } else if (btw_panel_detail::TypedChar(*key, U'f')) {
    if (state_ == BtwPanelState::kAnswered && fork_ && !raw_answer_.empty()) {
      // dismiss may end the panel: keep what the fork needs first.
      std::string question = Question();
      std::string answer = raw_answer_;
      auto fork = fork_;
      if (dismiss_) dismiss_();
      // The fork callback runs after dismissal and works on the local copies, so no member is
      // touched once dismiss_ has been called.
      return fork(std::move(question), std::move(answer));
    }
  } else if (btw_panel_detail::TypedChar(*key, U'x')) {
    if (state_ == BtwPanelState::kAnswered && clear_) {
      // Question() reads the end of history_, which is about to be replaced, so the text is copied
      // out first. With a single entry left there is nothing to scroll, hence the reset of offset
      // and focus.
      std::string question = Question();
      clear_();
      history_ = {std::move(question)};
      history_scroll_ = 0;
      history_focus_ = false;
    }
  }
  return nullptr;
}

std::vector<std::string> BtwPanel::HistoryLines(int width, int height,
                                                const panel::PanelTheme& theme) {
  if (history_.empty()) return {theme.panel_accent.Render("/btw")};
  const int n = static_cast<int>(history_.size());
  const int v = std::min(n, std::max(1, height));
  history_scroll_ = std::clamp(history_scroll_, 0, n - v);
  // The window ends history_scroll_ entries before the newest. With 9 entries, 6 rows and an
  // offset of 2, it starts at index 1 and covers indexes 1 to 6.
  const int s = n - v - history_scroll_;
  const int cut = std::max(10, width);
  std::vector<std::string> out;
  for (int i = s; i < s + v; ++i) {
    const std::string line =
        termui::Truncate("/btw " + termui::SanitizeLine(history_[static_cast<size_t>(i)]), cut);
    out.push_back((i == n - 1 ? theme.panel_accent : theme.text_muted).Render(line));
  }
  // The hints overwrite the outermost rows instead of adding any, so the block keeps its `v`
  // lines. In the example above, indexes 1 and 6 give way to "+1 earlier" and "+2 newer".
  if (s > 0) out.front() = theme.text_muted.Render(fmt::format("(+{} earlier /btw)", s));
  if (history_scroll_ > 0) {
    out.back() = theme.text_muted.Render(fmt::format("(+{} newer /btw)", history_scroll_));
  }
  return out;
}

// Returns a reference to the cache, valid until the next rebuild. AnswerBlockLines handles the
// loading state itself, so the branch without an answer draws the failure.
const std::vector<std::string>& BtwPanel::ContentLines(int w, const panel::PanelTheme& theme) {
  if (cached_width_ == w) return cached_lines_;
  if (state_ == BtwPanelState::kAnswered) {
    cached_lines_ = btw_panel_detail::RenderAnswerLines(answer_, w, md_renderer_);
  } else {
    const std::string text =
        i18n::T("btw.error", err_msg_.empty() ? std::string("unknown") : err_msg_);
    cached_lines_ = textwidth::WrapIndentLines(termui::Sanitize(text), w, 0);
    // Colour is added after wrapping, so the wrap measures plain text and each line carries its
    // own styling.
    for (std::string& l : cached_lines_) l = theme.status_danger.Render(l);
  }
  cached_width_ = w;
  return cached_lines_;
}

std::vector<std::string> BtwPanel::AnswerBlockLines(int width, int height,
                                                    const panel::PanelTheme& theme) {
  // The floor of ten columns means that widths up to 12 share one wrapping width, and so one cache
  // entry.
  const int w = std::max(10, width - 2);
  if (IsLoading()) {
    static const termui::Style kSpinner =
        termui::Style().Bold().Foreground(termui::Color::Adaptive("#E67E22", "#F39C12"));
    // The frame counter may grow without bound; the remainder picks one of ten glyphs, and a
    // negative frame counts as 0.
    const std::string_view glyph =
        conversation::kSpinnerFrames[static_cast<size_t>(std::max(0, frame_)) % 10];
    answer_overflow_ = false;
    answer_scroll_ = 0;
    return {kSpinner.Render(glyph) + " " + i18n::T("btw.answering") + "…"};
  }
  const std::vector<std::string>& lines = ContentLines(w, theme);
  const int n = static_cast<int>(lines.size());
  const int h = std::max(0, height);
  answer_overflow_ = n > h;
  // With fewer lines than rows the upper bound is 0, so the answer sits at the top.
  answer_scroll_ = std::clamp(answer_scroll_, 0, std::max(0, n - h));
  const int end = std::min(n, answer_scroll_ + h);
  std::vector<std::string> out(lines.begin() + answer_scroll_, lines.begin() + end);
  if (!out.empty() && answer_scroll_ > 0) {
    out.front() = theme.text_muted.Render(fmt::format("… {} more lines above", answer_scroll_));
  }
  if (!out.empty() && end < n) {
    // Counts the lines past the window: 19 lines, 5 rows and offset 0 give 19 - 5 = 14.
    out.back() = theme.text_muted.Render(fmt::format("… {} more lines below", n - end));
  }
  return out;
}

std::string BtwPanel::FooterText() const {
  if (IsLoading()) return i18n::T("btw.footer.loading");
  std::string text;
  if (static_cast<int>(history_.size()) <= btw_panel_detail::kHistoryRows) {
    text = i18n::T(answer_overflow_ ? "btw.footer" : "btw.footer.static");
  } else {
    text = i18n::T(history_focus_ ? "btw.footer.history_focus" : "btw.footer.answer_focus");
  }
  if (state_ == BtwPanelState::kAnswered) {
    if (fork_ && !raw_answer_.empty()) text += i18n::T("btw.footer.fork");
    // Clearing keeps the current question, so the hint waits until there is an older one to
    // remove.
    if (history_.size() >= 2) text += i18n::T("btw.footer.clear");
  }
  return text;
}

panel::PanelSpec BtwPanel::Spec(const panel::PanelContext& ctx) {
  panel::PanelSpec spec = panel::NewPanelSpec("btw", {});
  spec.policy = panel::PanelPolicy{.width_mode = panel::PanelSizeMode::kFull,
                                   .height_mode = panel::PanelSizeMode::kFixedMax,
                                   .max_height = ctx.max_height,
                                   .right_gutter = 1,
                                   .placement = panel::PanelPlacement::kBottomLeft};
  spec.chrome.accent.enabled = false;
  spec.chrome.title.clear();
  spec.chrome.subtitle.clear();
  const int n = static_cast<int>(history_.size());
  // The render callbacks capture `this`, so the spec must not be rendered after the panel is gone.
  spec.blocks.push_back(
      panel::PanelBlock{.kind = "header",
                        .desired_height = std::clamp(n, 1, btw_panel_detail::kHistoryRows),
                        .essential = true,
                        .render = [this](const panel::BlockRenderContext& c) {
                          return HistoryLines(c.width, c.height, *c.theme);
                        }});
  spec.blocks.push_back(panel::PanelBlock{
      .kind = "metadata", .desired_height = 1, .render = [](const panel::BlockRenderContext& c) {
        // The rule character takes several bytes in UTF-8, so it is appended as a string once per
        // column.
        std::string rule;
        for (int i = 0; i < c.width; ++i) rule += "─";
        return std::vector<std::string>{c.theme->text_muted.Render(rule)};
      }});
  spec.blocks.push_back(panel::PanelBlock{.kind = "body",
                                          .min_height = 3,
                                          .flex = 1,
                                          .render = [this](const panel::BlockRenderContext& c) {
                                            return AnswerBlockLines(c.width, c.height, *c.theme);
                                          }});
  spec.blocks.push_back(panel::PanelBlock{.kind = "footer",
                                          .desired_height = 1,
                                          .essential = true,
                                          .render = [this](const panel::BlockRenderContext& c) {
                                            std::vector<std::string> lines =
                                                panel::PanelTextLines(FooterText());
                                            for (std::string& l : lines)
                                              l = c.theme->help_text.Render(l);
                                            return lines;
                                          }});
  // Comes last because it works on the finished spec: a block added later would not pass through
  // it, and answer lines can be wider than a very narrow panel.
  CutSpecLinesToWidth(spec);
  return spec;
}

}  // namespace zedod::cli::tui::core
