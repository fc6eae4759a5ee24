// Figures of the terminal UI toolkit's styles, tables, text area and Markdown
// renderer, each beside its goal: build/bench/bench/zedod_termui_widgets_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/termui/keys.h"
#include "platform/termui/markdown.h"
#include "platform/termui/style.h"
#include "platform/termui/table.h"
#include "platform/termui/termquery.h"
#include "platform/termui/textarea.h"
#include "smoke.h"
#include "timing.h"

namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;
using zedod::bench::SmokeOr;

namespace {

using zedod::bench::MedianMicros;

// Both figures come in as microseconds, and `unit` only sets how they print: 4200 with a goal of
// 5000 and "ms" shows as 4.200 against 5. Text other than "ms" leaves them unscaled. The verdict
// compares the unscaled values, and a figure equal to its goal is still ok.
void Report(const char* what, double micros, double goal_micros, const char* unit) {
  const double scale = std::string(unit) == "ms" ? 1000.0 : 1.0;
  std::printf("%-58s %9.3f %s   goal <= %g %s   %s\n", what, micros / scale, unit,
              goal_micros / scale, unit, micros <= goal_micros ? "ok" : "OVER");
}

// Whole sections are appended until the size reaches the target, so the result runs past it by
// less than one section and no code fence or table is cut short.
std::string Reply50K() {
  std::string md;
  int section = 0;
  while (md.size() < SmokeOr<size_t>(50 * 1024, 2 * 1024)) {
    ++section;
    md += "## Section " + std::to_string(section) + "\n\n";
    md +=
        "This paragraph explains the change in **some detail**, with `inline code`, a "
        "[link](https://example.com/docs/" +
        std::to_string(section) +
        ") and *emphasis*, long enough to wrap over several lines of the terminal.\n\n";
    md += "- first point about the design\n- second point, with `code`\n  - a nested point\n\n";
    // Each block differs, so a first render highlights every one of them.
    md += "```cpp\n#include <string>\n\nint Add" + std::to_string(section) +
          "(int a, int b) {\n  // adds two numbers\n  return a + b;  // \"sum\"\n}\n```\n\n";
    // Sections 4, 8, 12 and so on also carry a table; its delimiter row asks for one default, one
    // centred and one right-aligned column.
    if (section % 4 == 0) {
      md += "| Name | Kind | Notes |\n|---|:-:|--:|\n";
      for (int r = 0; r < 6; ++r) {
        md += "| item " + std::to_string(r) + " | `type` | some **notes** here |\n";
      }
      md += "\n";
    }
    md += "> a quoted remark\n\n";
  }
  return md;
}

}  // namespace

int main() {
  // Set before the first render, so the figures don't depend on the terminal the program is
  // started from.
  termui::ForceTerminalInfo({true, termui::ColorProfile::kTrueColor});

  // Markdown: a 50 KB reply with code and tables, at 80 columns.
  const std::string reply = Reply50K();
  {
    // The renderer is built inside the timed call, so each run pays for construction and starts
    // with nothing kept from the run before.
    const double cold = MedianMicros(SmokeOr(5, 1), [&] {
      termui::MarkdownRenderer r(termui::UiMarkdownStyle(), 74);
      (void)r.Render(reply);
    });
    // This renderer outlives the timed calls, and one untimed render fills what it keeps; the
    // timed ones then repeat the same text.
    termui::MarkdownRenderer r(termui::UiMarkdownStyle(), 74);
    (void)r.Render(reply);
    const double warm = MedianMicros(SmokeOr(20, 1), [&] { (void)r.Render(reply); });
    std::printf("Markdown reply of %zu bytes\n", reply.size());
    Report("Markdown render, 50 KB reply (re-render while streaming)", warm, 5000, "ms");
    Report("Markdown render, 50 KB reply (new renderer, no code cached)", cold, 5000, "ms");
  }

  // Style::Render of one 80-column line.
  {
    const std::string line(80, 'x');
    const termui::Style colored = termui::Style()
                                      .Foreground(termui::Color::Adaptive("#1A1A1A", "#FFFFFF"))
                                      .Background(termui::Color::Adaptive("#D9DCCF", "#383838"))
                                      .Bold();
    // 83 is the 80 characters of text plus 2 and 1 of padding.
    const termui::Style bar = colored.PaddingLeft(2).PaddingRight(1).Width(83);
    std::string sink;
    const int n = SmokeOr(20000, 10);
    // One call is too short to time alone, so this takes the mean of `n` calls, not a median: 40
    // ms for 20,000 calls is 2 us each.
    auto per_call = [&](const termui::Style& s) {
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) sink = s.Render(line);
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    };
    Report("Style::Render, 80-column line, colours and bold (us)", per_call(colored), 2, "us");
    Report("Style::Render, 80-column line, padded bar of width 83 (us)", per_call(bar), 2, "us");
  }

  // Text area: one keystroke (update and view) in a 10,000-line value.
  {
    termui::TextArea ta;
    ta.SetWidth(78);
    ta.SetHeight(10);
    ta.SetPrompt("> ");
    ta.SetCursorMode(termui::CursorMode::kStatic);
    (void)ta.Focus();
    std::string value;
    for (int i = 0; i < SmokeOr(10000, 100); ++i) {
      value += "line " + std::to_string(i) + " with a few words of text to wrap and measure\n";
    }
    ta.SetValue(value);
    termui::KeyMsg key;
    key.type = termui::KeyType::kRunes;
    key.runes = U"a";
    termui::KeyMsg up;
    up.type = termui::KeyType::kUp;
    std::string view;
    // The text area is not reset between runs, so each one adds another "a" to the same value.
    const double type_end = MedianMicros(SmokeOr(200, 2), [&] {
      (void)ta.Update(key);
      view = ta.View();
    });
    // Moves up by half the line count, outside the timing. A line is at most 54 characters, under
    // the width of 78, so it doesn't wrap.
    for (int i = 0; i < SmokeOr(5000, 50); ++i) (void)ta.Update(up);
    const double type_mid = MedianMicros(SmokeOr(200, 2), [&] {
      (void)ta.Update(key);
      view = ta.View();
    });
    Report("text area keystroke + view, 10,000 lines, at the end", type_end, 1000, "ms");
    Report("text area keystroke + view, 10,000 lines, in the middle", type_mid, 1000, "ms");
  }

  // A 40 x 40 table.
  {
    std::vector<std::string> headers;
    for (int c = 0; c < 40; ++c) headers.push_back("col " + std::to_string(c));
    std::vector<std::vector<std::string>> rows(40);
    for (int r = 0; r < 40; ++r) {
      // Numbers run on across rows, so no two cells match: row 2, column 3 holds "cell 83".
      for (int c = 0; c < 40; ++c)
        rows[static_cast<size_t>(r)].push_back("cell " + std::to_string(r * 40 + c));
    }
    termui::TableOptions opt;
    // Shared among 40 columns this leaves at most 6 each, less than the 9 characters of "cell
    // 1599", so the table can't have its natural width.
    opt.width = 240;
    std::string out;
    const double t =
        MedianMicros(SmokeOr(50, 1), [&] { out = termui::RenderTable(headers, rows, opt); });
    Report("table of 40 x 40 cells at 240 columns", t, 2000, "ms");
  }
  // A figure over its goal shows only in the printed text, not in the exit status.
  return 0;
}
