// A test host for one panel on its own: draws it into W × H as the UI
// model's view would (RenderSpecPanel), reads the frame back from a
// terminal screen, feeds it keys and other messages, and records the
// callbacks a test hands the panel in place of its opener's.
//
// For tests only (it reports through GoogleTest). One test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/panel/panel.h"
#include "cli/tui/panel/render.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"
#include "testkit/virtual_terminal.h"

namespace zedod::cli::tui::panel::testing {

// Names of the callbacks called, in order, with their arguments.
class CallRecorder {
 public:
  // A callback that records `name`, followed by its arguments (texts,
  // numbers or booleans) after ":" and separated by ",".
  template <class... Args>
  auto Record(std::string name) {
    return [this, name = std::move(name)](Args... args) {
      std::string entry = name;
      std::string sep = ":";
      ((entry += sep + Text(args), sep = ","), ...);
      calls.push_back(std::move(entry));
    };
  }
  std::vector<std::string> calls;

 private:
  static std::string Text(std::string_view s) { return std::string(s); }
  static std::string Text(bool b) { return b ? "true" : "false"; }
  template <class N>
  static std::string Text(N n)
    requires std::is_arithmetic_v<N>
  {
    return std::to_string(n);
  }
};

struct DrawnPanel {
  std::string text;                // as the view gets it, escapes included
  std::vector<std::string> lines;  // without escapes
};

class PanelHost {
 public:
  explicit PanelHost(std::shared_ptr<Panel> panel) : panel_(std::move(panel)) {}

  Panel& panel() { return *panel_; }

  // The panel drawn into `width` × `height`. Fails the test when the frame
  // is taller than offered or a line is not exactly `width` columns wide.
  DrawnPanel Draw(int width, int height) {
    DrawnPanel out;
    out.text = RenderSpecPanel(*panel_, width, height);
    for (std::string& l : platform::termui::SplitLines(out.text)) {
      out.lines.push_back(platform::termui::StripAnsi(l));
    }
    EXPECT_LE(static_cast<int>(out.lines.size()), std::max(1, height))
        << "at " << width << "x" << height << ":\n"
        << Joined(out.lines);
    for (const std::string& l : out.lines) {
      EXPECT_EQ(platform::termui::StringWidth(l), std::max(1, width))
          << "at " << width << "x" << height << ": \"" << l << "\"";
    }
    return out;
  }

  // The frame as a terminal of `width` × `height` shows it (the rows
  // without their trailing blanks).
  std::vector<std::string> Screen(int width, int height) {
    testkit::VirtualTerminal term(std::max(1, height), std::max(1, width));
    const std::string text = RenderSpecPanel(*panel_, width, height);
    std::string bytes = "\x1b[H";
    for (char c : text) {
      if (c == '\n') bytes += "\r";
      bytes += c;
    }
    term.Feed(bytes);
    std::vector<std::string> rows = term.ScreenLines();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  // Draws at every size of `widths` × `heights` (checked as Draw checks).
  void DrawAtSizes(const std::vector<int>& widths, const std::vector<int>& heights) {
    for (int w : widths) {
      for (int h : heights) Draw(w, h);
    }
  }

  platform::termui::Cmd Send(const platform::termui::Msg& msg) {
    const std::shared_ptr<Panel> keep = panel_;  // it may close itself
    return keep->Update(msg);
  }
  platform::termui::Cmd Press(platform::termui::KeyType type) {
    return Send(platform::termui::KeyMsg{.type = type});
  }
  platform::termui::Cmd Type(std::string_view text) {
    platform::termui::KeyMsg k{.type = platform::termui::KeyType::kRunes};
    for (char c : text) k.runes.push_back(static_cast<unsigned char>(c));
    return Send(k);
  }

 private:
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

  std::shared_ptr<Panel> panel_;
};

}  // namespace zedod::cli::tui::panel::testing
