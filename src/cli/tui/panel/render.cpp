/*
 * Turns a panel's spec into the framed text shown for one frame. RenderSpecPanel drives it: the
 * policy functions fix the outer size, PanelSpecBlocks puts the rule and header before the panel's
 * own blocks, LayoutBlocks grants each block its rows, and the content is rendered, joined and
 * framed. The block list and the row counts are parallel, so both must come from the same spec at
 * the same width. The only state kept between calls is the fallback theme.
 */
#include "cli/tui/panel/render.h"

#include <algorithm>
#include <cmath>

#include "cli/tui/panel/text.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::panel {

namespace {

// Rounds to the nearest integer for sizes of zero or more: 3 at a ratio of 0.5 becomes 2.0 after
// the added half, so 2.
int PanelGolden(int n, double ratio) {
  return static_cast<int>(std::trunc(static_cast<double>(n) * ratio + 0.5));
}

// The clamp keeps a negative count from becoming a huge size_t in reserve; such a count yields an
// empty string.
std::string PanelRepeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(std::max(0, n)));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Built on first use and then shared, so the returned reference stays valid after the call.
const PanelTheme& PanelFallbackTheme() {
  static const PanelTheme theme = DefaultPanelTheme("selector");
  return theme;
}

}  // namespace

// The gutter comes off first, then the mode, then the bounds. The maximum is applied after the
// minimum and so wins when they conflict, and the offered width caps both: 40 offered with a
// gutter of 2 and a minimum of 50 goes 38, 50, 40, giving up the gutter.
int PanelPolicyWidth(int offered, const PanelPolicy& policy) {
  int w = std::max(1, offered - policy.right_gutter);
  switch (policy.width_mode) {
    case PanelSizeMode::kGolden:
      if (w > 1) w = std::max(1, PanelGolden(w, kGoldenRatio));
      break;
    case PanelSizeMode::kContent:
    case PanelSizeMode::kFixedMax:
      if (policy.max_width > 0 && policy.max_width < w) w = policy.max_width;
      break;
    default:
      break;
  }
  if (policy.min_width > 0 && w < policy.min_width) w = policy.min_width;
  if (policy.max_width > 0 && w > policy.max_width) w = policy.max_width;
  return std::max(1, std::min(offered, w));
}

int PanelPolicyHeight(int offered, const PanelPolicy& policy) {
  int h = offered;
  switch (policy.height_mode) {
    case PanelSizeMode::kGolden:
    case PanelSizeMode::kGoldenMinor: {
      const double ratio =
          policy.height_mode == PanelSizeMode::kGolden ? kGoldenRatio : kGoldenMinorRatio;
      // When the minimum already reaches the offered height there is nothing to scale, and the
      // height stays at what was offered.
      if (policy.min_height < offered) h = std::max(policy.min_height, PanelGolden(offered, ratio));
      break;
    }
    case PanelSizeMode::kContent:
    case PanelSizeMode::kFixedMax:
      if (policy.max_height > 0 && policy.max_height < offered) h = policy.max_height;
      break;
    default:
      break;
  }
  if (policy.min_height > 0 && h < policy.min_height) h = policy.min_height;
  if (policy.max_height > 0 && h > policy.max_height) h = policy.max_height;
  return std::max(1, std::min(offered, h));
}

int PanelChromeVerticalFrame(const PanelChrome& chrome) {
  return chrome.hide_border ? 0 : chrome.border_style.BorderRows();
}

// Returns copies of the spec's blocks. The added blocks capture their width and texts by value, so
// their render functions don't depend on the spec staying alive.
std::vector<PanelBlock> PanelSpecBlocks(int width, const PanelSpec& spec) {
  std::vector<PanelBlock> out;
  out.reserve(spec.blocks.size() + 2);
  const int w = std::max(1, width);
  if (spec.chrome.accent.enabled) {
    PanelBlock rule;
    rule.kind = "chrome";
    rule.desired_height = 1;
    rule.render = [w](const BlockRenderContext& ctx) {
      const PanelTheme& theme = ctx.theme ? *ctx.theme : PanelFallbackTheme();
      return std::vector<std::string>{theme.panel_accent.Render(PanelRepeat("─", w))};
    };
    out.push_back(std::move(rule));
  }
  if (!spec.chrome.title.empty() || !spec.chrome.subtitle.empty()) {
    // Plain texts, often from a request: shown in caret form, on one line.
    const std::string title = termui::SanitizeLine(spec.chrome.title);
    const std::string subtitle = termui::SanitizeLine(spec.chrome.subtitle);
    // Wrapped here as the frame would wrap it, so its rows are planned.
    const std::string plain = subtitle.empty() ? title : title + " " + subtitle;
    // The unstyled text is wrapped only to count rows; the render function below must build the
    // same text at the same width, or the header would get too many or too few rows.
    const std::vector<std::string> plain_rows = termui::SplitLines(termui::WordWrap(plain, w));
    PanelBlock header;
    header.kind = "header";
    header.desired_height = std::max(1, static_cast<int>(plain_rows.size()));
    header.render = [w, title, subtitle](const BlockRenderContext& ctx) {
      const PanelTheme& theme = ctx.theme ? *ctx.theme : PanelFallbackTheme();
      std::string line = title;
      if (!subtitle.empty()) line += " " + theme.text_secondary.Render(subtitle);
      return termui::SplitLines(termui::WordWrap(theme.panel_accent.Render(line), w));
    };
    out.push_back(std::move(header));
  }
  out.insert(out.end(), spec.blocks.begin(), spec.blocks.end());
  return out;
}

// Fixed blocks take their desired rows first and flexible ones split the rest by weight. The sum
// may then exceed the height, through large fixed blocks or minimum heights, and the shrink passes
// bring it back.
std::vector<int> LayoutBlocks(const std::vector<PanelBlock>& blocks, int height) {
  std::vector<int> rows(blocks.size(), 0);
  if (height <= 0 || blocks.empty()) return rows;
  long long fixed_sum = 0;
  long long total_flex = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].flex == 0) {
      rows[i] = std::max(0, blocks[i].desired_height);
      fixed_sum += rows[i];
    } else if (blocks[i].flex > 0) {
      total_flex += blocks[i].flex;
    }
  }
  if (total_flex > 0) {
    const long long spare = std::max(0LL, height - fixed_sum);
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].flex <= 0) continue;
      // Division rounds down and the remainder is not handed out: with 7 spare rows and weights 1
      // and 2 the shares are 2 and 4, leaving one row unused.
      const long long share = blocks[i].flex * spare / total_flex;
      rows[i] = static_cast<int>(std::max<long long>(std::max(0, blocks[i].min_height), share));
    }
  }
  long long total = 0;
  for (int r : rows) total += r;
  // One pass: while the rows exceed `height`, the tallest block the pass
  // covers (the first on a tie) gives up a row. A block taller than all
  // others gives up its surplus over the next one at once, which is what
  // taking rows one at a time would do.
  auto shrink = [&](auto covers) {
    while (total > height) {
      int tallest = -1;
      int second = 0;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (!covers(blocks[i]) || rows[i] <= 0) continue;
        if (tallest < 0 || rows[i] > rows[static_cast<size_t>(tallest)]) {
          if (tallest >= 0) second = std::max(second, rows[static_cast<size_t>(tallest)]);
          tallest = static_cast<int>(i);
        } else {
          second = std::max(second, rows[i]);
        }
      }
      // Every covered block is down to zero rows, so the remaining excess is left to the next
      // pass.
      if (tallest < 0) return;
      int& r = rows[static_cast<size_t>(tallest)];
      // Rows 8, 3, 3 for a height of 9 are 5 over, and the surplus is also 5, so one step gives 3,
      // 3, 3. On a tie the surplus is 0, and the floor of 1 keeps the loop moving.
      const long long take = std::max(1LL, std::min<long long>(total - height, r - second));
      r -= static_cast<int>(take);
      total -= take;
    }
  };
  shrink([](const PanelBlock& b) { return b.flex > 0; });
  shrink([](const PanelBlock& b) { return b.flex == 0 && !b.essential; });
  shrink([](const PanelBlock& b) { return b.essential; });
  return rows;
}

// May return fewer rows than granted, but no padding is added here. A block granted no rows is
// skipped without calling its render function.
std::vector<std::string> RenderPanelBlock(const PanelBlock& block, const BlockRenderContext& ctx) {
  std::vector<std::string> out;
  if (ctx.height <= 0 || !block.render) return out;
  const size_t rows = static_cast<size_t>(ctx.height);
  const bool window = block.focus_line >= 0;
  // A list's rows stay one row each: cut, and marked so.
  const bool list = block.kind == "options";
  int focus = -1;
  std::vector<std::string> lines = block.render(ctx);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (static_cast<int>(i) == block.focus_line) focus = static_cast<int>(out.size());
    for (std::string& piece : termui::SplitLines(lines[i])) {
      if (list) {
        out.push_back(CutToWidth(piece, ctx.width));
        continue;
      }
      for (std::string& fitted : WrapUnderIndent(piece, ctx.width)) out.push_back(std::move(fitted));
    }
    // Enough to fill the rows with blank lines at the top given way.
    if (!window && out.size() >= 2 * rows) break;
  }
  if (out.size() <= rows) return out;
  auto blank = [](const std::string& l) {
    // Escapes are stripped first, so a row of styled spaces still counts as blank.
    return termui::StripAnsi(l).find_first_not_of(' ') == std::string::npos;
  };
  // Stops at the focused row, so that row is kept even when it is blank itself.
  if (window) {
    // Blank lines at the end hide nothing.
    while (out.size() > rows && static_cast<int>(out.size()) - 1 > focus && blank(out.back())) {
      out.pop_back();
    }
    if (out.size() <= rows) return out;
    const PanelTheme& theme = ctx.theme ? *ctx.theme : PanelFallbackTheme();
    return WindowLines(std::move(out), focus, ctx.height, ctx.width, theme);
  }
  size_t blanks = 0;
  while (out.size() - blanks > rows && blank(out[blanks])) ++blanks;
  // Only as many leading blanks go as the overflow requires. With 7 rows for 5 and one blank on
  // top, the blank is erased and the resize then drops the last row.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(blanks));
  out.resize(rows);
  return out;
}

std::string RenderPanelContentWithContext(const std::vector<PanelBlock>& blocks,
                                          const std::vector<int>& heights, int width,
                                          const PanelTheme& theme) {
  std::string out;
  // A flag rather than a test for empty output, because a first line that is itself empty still
  // needs a newline after it.
  bool first = true;
  for (size_t i = 0; i < blocks.size() && i < heights.size(); ++i) {
    const BlockRenderContext ctx{.width = width, .height = heights[i], .theme = &theme};
    for (const std::string& line : RenderPanelBlock(blocks[i], ctx)) {
      if (!first) out.push_back('\n');
      first = false;
      out.append(line);
    }
  }
  return out;
}

// Counts lines as newlines plus one, so two lines padded to 4 gain two newlines. Text that is
// already taller is returned uncut.
std::string PadContentToHeight(std::string_view text, int height) {
  if (height <= 0) return std::string(text);
  if (text.empty()) return std::string(static_cast<size_t>(height - 1), '\n');
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::string out(text);
  if (lines < height) out.append(static_cast<size_t>(height - lines), '\n');
  return out;
}

std::string RenderSpecPanel(Panel& panel, int width, int height) {
  // This first spec is asked for at the offered size and serves only for its policy. The second is
  // built for the resolved size, and everything drawn comes from it.
  const PanelSpec first = panel.Spec(PanelContext{.width = width, .max_height = height});
  const int w = PanelPolicyWidth(width, first.policy);
  const int h = PanelPolicyHeight(height, first.policy);
  const PanelSpec spec = panel.Spec(PanelContext{.width = w, .max_height = h});
  const int frame_rows = PanelChromeVerticalFrame(spec.chrome);
  const std::vector<PanelBlock> blocks = PanelSpecBlocks(w, spec);
  const int content_height = std::max(1, h - frame_rows);
  const std::vector<int> heights = LayoutBlocks(blocks, content_height);
  std::string content = RenderPanelContentWithContext(blocks, heights, w, spec.theme);
  if (spec.policy.fill_height) {
    content = PadContentToHeight(content, content_height);
  }
  // A hidden border swaps in a plain style, matching the zero frame rows counted above, but the
  // width is still set.
  const termui::Style frame =
      (spec.chrome.hide_border ? termui::Style() : spec.chrome.border_style).Width(w);
  std::string framed = frame.Render(content);
  // A panel narrower than the offer has each line padded to the full width. At 60 of 80 columns,
  // the reserve allows 20 blanks and a newline per line.
  if (w >= width) return framed;
  const std::vector<std::string> lines = termui::SplitLines(framed);
  std::string out;
  out.reserve(framed.size() + lines.size() * static_cast<size_t>(width - w + 1));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(termui::PadRight(lines[i], width));
  }
  return out;
}

}  // namespace zedod::cli::tui::panel
