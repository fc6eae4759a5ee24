// The status bar under the input box and the segments of the input box's
// top rule.
#include <fmt/format.h>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/chrome.h"
#include "cli/tui/model/model.h"
#include "platform/termui/text.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::core {

namespace {

const termui::Color kBarBg = termui::Color::Adaptive("#D9DCCF", "#383838");

// All three styles share one background, so that segments, separators and padding join into an
// unbroken bar.
struct BarStyles {
  termui::Style base =
      termui::Style().Foreground(termui::Color::Adaptive("#343433", "#C1C6B2")).Background(kBarBg);
  termui::Style accent =
      termui::Style().Foreground(termui::Color::Adaptive("#2563EB", "#60A5FA")).Background(kBarBg);
  termui::Style alert =
      termui::Style().Foreground(termui::Color::Adaptive("#FF0000", "#FF6666")).Background(kBarBg);
};

const BarStyles& Bar() {
  static const BarStyles s;
  return s;
}

// Widths in cells of the margin and separator strings in RenderStatusBar. The separator is two
// spaces, a bar and two spaces, which makes 5. A change to either string needs the same change
// here, or the fitting and padding go wrong.
constexpr int kMargin = 2;
constexpr int kSeparator = 5;

// The share of prompt tokens read from the cache, to one decimal. With 200 input, 700 read and 100
// created, 700 of 1000 gives "70.0"; with no tokens at all it gives "0.0" instead of dividing by
// zero.
std::string CachePercent(const TokenUsage& u) {
  const long long all = u.input + u.cache_read + u.cache_creation;
  const double pct =
      all > 0 ? 100.0 * static_cast<double>(u.cache_read) / static_cast<double>(all) : 0;
  return fmt::format("{:.1f}", pct);
}

}  // namespace

// The flag is true when the model cannot stop thinking, and the input border then leaves out the
// effort segment. A model without a configuration counts as false.
std::pair<std::string, bool> Model::AlwaysOnThinkingLabel() const {
  const provider::ModelConfig* mc = provider::GetModelConfig(app_.ModelID());
  if (mc != nullptr && mc->always_on_thinking) return {i18n::T("model.effort_always_on"), true};
  return {"", false};
}

std::vector<std::string> Model::InputBorderLeftSegments() const {
  std::vector<std::string> out;
  if (const int window = app_.ContextWindow(); window > 0) {
    // Widened before the multiplication so that large token counts do not overflow an int. The
    // division rounds down: 50000 of 200000 gives 25, and 1999 of 200000 gives 0.
    const long long pct = static_cast<long long>(app_.EstimateContextTokens()) * 100 / window;
    out.push_back(i18n::T("status.context_pct", {std::to_string(pct), FormatTokensShort(window)}));
  }
  out.push_back(model_name);
  if (!AlwaysOnThinkingLabel().second) {
    const std::vector<std::string> efforts = provider::SupportedThinkingEfforts(app_.ModelID());
    // A model whose only choices are off and high, listed in either order, gets no effort segment.
    const bool off_high = efforts.size() == 2 && ((efforts[0] == "off" && efforts[1] == "high") ||
                                                  (efforts[0] == "high" && efforts[1] == "off"));
    if (!off_high && !app_.ThinkingEffort().empty()) out.push_back(app_.EffortLabel());
  }
  return out;
}

std::string Model::RenderStatusBar() const {
  const BarStyles& st = Bar();
  // Background tasks are left out while a turn runs, so the busy labels below apply only between
  // turns.
  const std::string bg_tasks = running ? std::string() : BackgroundTaskStatusSegment();

  struct Seg {
    std::string text;  // styled
    int width = 0;
    bool cache = false;
  };
  std::vector<Seg> left;
  auto add = [&](const termui::Style& style, const std::string& plain, bool cache = false) {
    // The width is measured on the cleaned text before styling, because it has to count the cells
    // shown and not the escape codes.
    const std::string safe = termui::Sanitize(plain);
    left.push_back({style.Render(safe), termui::StringWidth(safe), cache});
  };
  // A dictation in progress comes first, in the alert colours.
  if (const std::string v = VoiceStatusSegment(); !v.empty()) add(st.alert, v);

  std::string mode;
  if (ctrl_c_pending) {
    mode = i18n::T("status.ctrlc_hint");
  } else {
    static constexpr const char* kRunning[] = {"status.default", "status.plan_mode",
                                               "status.auto_mode", "status.bypass"};
    static constexpr const char* kBusy[] = {"status.default_mode", "status.plan_mode",
                                            "status.auto_mode", "status.bypass_mode"};
    static constexpr const char* kIdle[] = {"status.default_hint", "status.plan_hint",
                                            "status.auto_hint", "status.bypass_hint"};
    // The mode indexes the four-entry tables directly, so its values must run from 0 to 3 in the
    // order default, plan, auto, bypass. A new mode needs an entry in each table.
    const size_t m = static_cast<size_t>(input_mode);
    mode = i18n::T(running ? kRunning[m] : !bg_tasks.empty() ? kBusy[m] : kIdle[m]);
  }
  add(st.accent, mode);
  if (!bg_tasks.empty()) add(st.accent, bg_tasks);
  if (const std::string credits = app_.CreditsText(); !credits.empty()) add(st.accent, credits);
  const TokenUsage& t = turn_usage;
  // The cache figures wait until the turn has used tokens, and npm installs do not show them.
  if (app_.InstallMethod() != "npm" && t.input + t.cache_read + t.cache_creation > 0) {
    add(st.base, i18n::T("status.cache", {CachePercent(turn_usage), CachePercent(total_usage)}),
        true);
  }
  std::string right;
  int right_width = 0;
  if (!new_version_hint.empty()) {
    const std::string safe = termui::Sanitize(new_version_hint);
    right = st.alert.Render(safe);
    right_width = termui::StringWidth(safe);
  }

  const std::string margin = st.base.Render("  ");
  const std::string sep = st.base.Render("  │  ");
  auto spaces = [&](int n) {
    return n > 0 ? st.base.Render(std::string(static_cast<size_t>(n), ' ')) : std::string();
  };
  // The width of everything on one line, without padding. Segments of 10 and 12 cells and no
  // right-hand text need 2 + 10 + 5 + 12 = 29.
  auto needed = [&] {
    int n = kMargin + right_width;
    for (size_t i = 0; i < left.size(); ++i) n += left[i].width + (i ? kSeparator : 0);
    return n;
  };
  auto one_line = [&] {
    std::string out = margin;
    for (size_t i = 0; i < left.size(); ++i) out += (i ? sep : "") + left[i].text;
    if (right.empty()) return out + spaces(width_ - needed());
    return out + spaces(std::max(1, width_ - needed())) + right;
  };
  // Things are given up in order until one line is enough: first the new-version hint, then the
  // cache figures. The helpers capture by reference, so each new test sees what is left.
  if (width_ >= needed()) return one_line();
  right.clear();
  right_width = 0;
  if (width_ >= needed()) return one_line();
  std::erase_if(left, [](const Seg& s) { return s.cache; });
  if (width_ >= needed()) return one_line();

  std::string out;
  std::string line = margin;
  int used = kMargin;
  bool first_on_line = true;
  // Wraps between segments and never inside one. At width 30, segments of 10, 12 and 9 cells fill
  // 12 and then 29 cells; the third would need 43, so the first line is padded by 1 and the second
  // starts at 2 + 9 = 11. A segment wider than the bar still gets a line to itself.
  for (size_t i = 0; i < left.size(); ++i) {
    const int cost = left[i].width + (i ? kSeparator : 0);
    if (!first_on_line && used + cost > width_) {
      out += line + spaces(width_ - used) + "\n";
      line = margin + left[i].text;
      used = kMargin + left[i].width;
      // The new line already holds its segment, so the first-on-line flag stays false and the next
      // segment gets a separator.
      continue;
    }
    line += (first_on_line ? "" : sep) + left[i].text;
    used += first_on_line ? left[i].width : cost;
    first_on_line = false;
  }
  return out + line + spaces(width_ - used);
}

}  // namespace zedod::cli::tui::core
