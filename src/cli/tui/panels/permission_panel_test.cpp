// The permission panel alone: its keys and the order in which an answer
// closes the panel and runs its callback, the command's scroll window and
// hint, the file path made relative, and outside text shown in caret form.
#include "cli/tui/panels/permission_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/permission_details.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

termui::KeyMsg PermKey(termui::KeyType type, std::u32string runes = {}, bool paste = false) {
  termui::KeyMsg k;
  k.type = type;
  k.runes = std::move(runes);
  k.paste = paste;
  return k;
}

struct PermFixture {
  std::vector<std::string> calls;
  std::shared_ptr<PermissionPanel> panel;

  explicit PermFixture(permission::Request req, std::string_view cwd = "/work/proj") {
    i18n::Set("en");
    PermissionAnswers a;
    auto answer = [this](std::string name) {
      return [this, name] {
        calls.push_back(name);
        return termui::Cmd([] { return termui::Msg(0); });
      };
    };
    a.on_session = answer("session");
    a.on_project = answer("project");
    a.on_global = answer("global");
    a.on_allow = answer("once");
    a.on_deny = answer("deny");
    a.dismiss = [this] { calls.push_back("dismiss"); };
    panel = NewPermissionPanel(cwd, std::move(a), std::move(req));
  }
  termui::Cmd Key(termui::KeyType type) { return panel->Update(PermKey(type)); }
};

permission::Request BashRequest(std::string command) {
  permission::Request r;
  r.id = "call-1";
  r.tool_name = "Bash";
  r.params["command"] = std::move(command);
  return r;
}

std::vector<std::string> Plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(termui::StripAnsi(l));
  return out;
}

TEST(PermissionPanelTest, KeysMoveWithoutWrapAndAnswerAfterDismissing) {
  using K = termui::KeyType;
  const struct {
    std::vector<K> moves;
    K answer;
    int choice;
    const char* callback;
  } cases[] = {
      {{}, K::kEnter, 0, "session"},
      {{K::kDown}, K::kEnter, 1, "project"},
      {{K::kTab, K::kTab}, K::kEnter, 2, "global"},
      {{K::kDown, K::kDown, K::kDown}, K::kEnter, 3, "once"},
      {{K::kDown, K::kDown, K::kDown, K::kDown, K::kDown, K::kDown}, K::kEnter, 4, "deny"},
      {{K::kUp, K::kShiftTab}, K::kEnter, 0, "session"},
      {{K::kDown, K::kDown, K::kShiftTab}, K::kEnter, 1, "project"},
      {{K::kDown}, K::kEsc, 1, "deny"},  // Esc denies whatever is highlighted
  };
  for (const auto& c : cases) {
    PermFixture f(BashRequest("ls"));
    for (K k : c.moves) EXPECT_FALSE(f.Key(k)) << "only Enter and Esc return a command";
    EXPECT_EQ(f.panel->Choice(), c.choice);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.Key(c.answer));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"dismiss", c.callback}));
  }
}

TEST(PermissionPanelTest, PastesAndOtherMessagesAnswerNothing) {
  PermFixture f(BashRequest("rm -rf build"));
  for (std::u32string text : {U"\r", U"y\n", U"\x1b", U"1"}) {
    EXPECT_FALSE(f.panel->Update(PermKey(termui::KeyType::kRunes, text, true)));
  }
  // A paste delivered as an Enter key still carries the paste mark.
  EXPECT_FALSE(f.panel->Update(PermKey(termui::KeyType::kEnter, U"\r", true)));
  EXPECT_FALSE(f.panel->Update(termui::WindowSizeMsg{80, 24}));
  EXPECT_FALSE(f.Key(termui::KeyType::kCtrlC));  // the model turns it into Esc first
  EXPECT_TRUE(f.calls.empty());
}

std::string Numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::to_string(i);
  return s;
}

TEST(PermissionPanelTest, ALongCommandScrollsUnderItsHint) {
  PermFixture f(BashRequest(Numbered(40)));
  const std::string pad(11, ' ');  // the width of "  command: "
  auto expect_window = [&](int first, const std::string& hint) {
    const auto lines = Plain(f.panel->RenderCommand(80, 10));
    ASSERT_EQ(lines.size(), 10u);
    // The label goes before the first visible line, in place of its indent
    // when it is not the command's first: no second indent, nothing cut.
    EXPECT_EQ(lines[0], "  command: " + std::to_string(first));
    for (int i = 1; i < 9; ++i) EXPECT_EQ(lines[i], pad + std::to_string(first + i));
    EXPECT_EQ(lines[9], pad + hint);
  };
  expect_window(1, "... (31 more lines, Shift+↓ to scroll)");
  EXPECT_FALSE(f.Key(termui::KeyType::kShiftDown));
  expect_window(2, "... (lines 2-10 of 40, Shift+↑↓ scroll)");
  for (int i = 0; i < 30; ++i) f.Key(termui::KeyType::kShiftDown);
  expect_window(32, "... (Shift+↑ to scroll up)");
  f.Key(termui::KeyType::kShiftDown);
  expect_window(32, "... (Shift+↑ to scroll up)");
  f.Key(termui::KeyType::kShiftUp);
  expect_window(31, "... (lines 31-39 of 40, Shift+↑↓ scroll)");

  // One row: the line with the short hint on it, the label in place of
  // its indent; the window is clamped to the new size.
  EXPECT_EQ(
      Plain(f.panel->RenderCommand(80, 1)),
      std::vector<std::string>{"  command: 31" + std::string(46, ' ') + " … 31-31/40, Shift+↑↓"});
  // Everything fits: all lines from the top, no hint, no scrolling.
  EXPECT_EQ(f.panel->RenderCommand(80, 40).size(), 40u);
  f.Key(termui::KeyType::kShiftDown);
  EXPECT_EQ(f.panel->CmdScroll().offset, 0);
}

// `n` characters no two alike, one column each, from `first` on: which of
// them reached a screen tells which part of a text was shown.
std::string Distinct(int first, int n, int per_line = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (per_line > 0 && i > 0 && i % per_line == 0) out += '\n';
    const char32_t c = static_cast<char32_t>(0x100 + first + i);  // Latin Extended and IPA
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The distinct characters (two bytes each) on a screen.
std::set<std::string> DistinctShown(const std::vector<std::string>& screen) {
  std::set<std::string> out;
  for (const std::string& row : screen) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      const auto b = static_cast<unsigned char>(row[i]);
      if (b >= 0xC4 && b <= 0xCA) out.insert(row.substr(i, 2));
    }
  }
  return out;
}

// Whatever the size, no part of the command or the reason is off the screen
// without a hint saying how to see it, and none is shown without one
// hiding nothing; scrolling to the end has shown every character, the keys'
// line and the answers staying put. A command block of one row carries the
// hint on its row.
TEST(PermissionPanelTest, NothingIsHiddenWithoutAHint) {
  auto request = [](std::string tool, std::string key, base::json::Json value) {
    permission::Request r;
    r.tool_name = std::move(tool);
    r.params[key] = std::move(value);
    return r;
  };
  const struct {
    const char* name;
    permission::Request req;
  } commands[] = {
      {"forty lines", BashRequest(Distinct(0, 320, 8))},
      {"one long line", BashRequest("echo " + Distinct(0, 330))},
      {"short", BashRequest(Distinct(0, 12))},
      // What is approved besides a command: a path longer than the row, an
      // MCP call's arguments, an edit's lines, a new file's content.
      {"long path", request("Read", "file_path", "/work/proj/" + Distinct(0, 150))},
      {"mcp arguments",
       request("mcp__srv__tool", "q", base::json::Json{{"deep", Distinct(0, 200)}})},
      {"edit", request("Edit", "diff", "--- a/x\n+++ b/x\n-" + Distinct(0, 60, 20) + "\n+" +
                                           Distinct(60, 60, 20) + "\n")},
      {"new file", request("Write", "content", Distinct(0, 240, 30))},
  };
  // Terminal sizes; the view offers the panel all rows but the last.
  // At 40x11 and 30x11 the command block has one row.
  const std::pair<int, int> sizes[] = {{80, 24}, {40, 15}, {30, 12},
                                       {40, 12}, {40, 11}, {30, 11}};
  for (const auto& c : commands) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width) + "x" +
                   std::to_string(height));
      permission::Request r = c.req;
      r.prompt_reason = Distinct(340, 40);
      PermFixture f(r);
      panel::testing::PanelHost host(f.panel);
      const size_t all = DistinctShown({r.params.begin()->second.dump(), r.prompt_reason}).size();
      std::set<std::string> seen;
      std::vector<std::string> last;
      for (int press = 0; press < 1000; ++press) {
        host.Draw(width, height - 1);  // fits its rows and columns
        const std::vector<std::string> screen = host.Screen(width, height - 1);
        if (screen == last) break;
        const std::set<std::string> shown = DistinctShown(screen);
        bool hint = false;
        bool keys = false;
        for (const std::string& row : screen) {
          hint = hint || row.find("Shift+") != std::string::npos;
          // The keys' line whole from 30 columns up, its short form below 37.
          keys = keys || row.find(width >= 30 ? "Esc deny" : "↑↓") != std::string::npos;
        }
        EXPECT_EQ(hint, shown.size() < all) << ::testing::PrintToString(screen);
        EXPECT_TRUE(keys) << ::testing::PrintToString(screen);
        EXPECT_NE(std::find(screen.begin(), screen.end(), "    Deny"), screen.end());
        seen.insert(shown.begin(), shown.end());
        last = screen;
        host.Press(termui::KeyType::kShiftDown);
      }
      EXPECT_EQ(seen.size(), all);
    }
  }
}

// At the sizes a user meets: the command keeps its first lines and a hint
// where it used to keep one row and none, or none at all; the reason then
// scrolls under the command.
TEST(PermissionPanelTest, ShortOfRowsTheReasonScrollsUnderTheCommand) {
  permission::Request r = BashRequest(Numbered(40));
  r.prompt_reason = "No matching rule found, requesting user confirmation";
  PermFixture f(r);
  panel::testing::PanelHost host(f.panel);
  const std::string pad(11, ' ');
  const std::vector<std::string> s40 = host.Screen(40, 14);
  ASSERT_EQ(s40.size(), 14u);
  EXPECT_EQ(s40[2], "  command: 1");
  EXPECT_EQ(s40[5], pad + "4");
  EXPECT_EQ(s40[6], pad + "… +39 lines, Shift+↓");
  EXPECT_EQ(s40[7], "");
  EXPECT_EQ(s40[13], "  ↑↓ select  Enter confirm  Esc deny");
  // Too narrow for the sentence: the short hint, moved left to fit. At the
  // end, the reason's last line.
  const std::vector<std::string> s30 = host.Screen(30, 11);
  ASSERT_EQ(s30.size(), 11u);
  EXPECT_EQ(s30[2], "  command: 1");
  EXPECT_EQ(s30[3], "         … +43 lines, Shift+↓");
  EXPECT_EQ(s30[10], "  ↑↓  Enter confirm  Esc deny");
  for (int i = 0; i < 50; ++i) host.Press(termui::KeyType::kShiftDown);
  EXPECT_EQ(host.Screen(30, 11)[2], std::string(10, ' ') + "user confirmation");
  // Rows enough: the reason apart, the command windowed as before.
  PermFixture g(r);
  const std::vector<std::string> s80 = panel::testing::PanelHost(g.panel).Screen(80, 23);
  ASSERT_GE(s80.size(), 8u);
  EXPECT_EQ(s80[2], "  command: 1");
  EXPECT_EQ(s80[5], pad + "... (37 more lines, Shift+↓ to scroll)");
  EXPECT_EQ(s80[7], "  reason: No matching rule found, requesting user confirmation");
}

TEST(PermissionPanelTest, ScrollKeysBeforeAnyDrawingDoNothing) {
  PermFixture f(BashRequest(Numbered(40)));
  f.Key(termui::KeyType::kShiftDown);
  f.Key(termui::KeyType::kShiftUp);
  EXPECT_EQ(f.panel->CmdScroll().offset, 0);
  // Without a command the block has no rows at all.
  permission::Request r;
  r.tool_name = "Write";
  PermFixture g(r);
  EXPECT_TRUE(g.panel->RenderCommand(80, 10).empty());
  EXPECT_TRUE(g.panel->MetadataLines(80).empty());
}

TEST(PermissionPanelTest, FilePathIsShownRelativeToTheWorkingFolder) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/work/proj/src/a.cc", "src/a.cc"},
      {"/work/other/a.cc", "/work/other/a.cc"},
      {"/work/project2/a.cc", "/work/project2/a.cc"},
      {"src/a.cc", "src/a.cc"},
      {"", ""},
  };
  for (const auto& c : cases) {
    permission::Request r;
    r.tool_name = "Edit";
    r.params["file_path"] = c.path;
    PermFixture f(r);
    EXPECT_EQ(f.panel->RelFilePath(), c.shown) << c.path;
    const auto meta = f.panel->MetadataLines(80);
    if (*c.shown == '\0') {
      EXPECT_TRUE(meta.empty());
    } else {
      EXPECT_EQ(meta, std::vector<std::string>{std::string("  file: ") + c.shown});
    }
  }
  permission::Request r;
  r.tool_name = "Edit";
  r.params["file_path"] = 42;  // not a text: no file line
  PermFixture f(r);
  EXPECT_EQ(f.panel->RelFilePath(), "");
}

TEST(PermissionPanelTest, ReasonIsWrappedUnderItsLabel) {
  permission::Request r = BashRequest("make");
  r.prompt_reason = "  " + std::string(100, 'x') + "  ";
  PermFixture f(r);
  const auto meta = f.panel->MetadataLines(60);
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0], "");
  EXPECT_EQ(meta[1], "  reason: " + std::string(50, 'x'));
  EXPECT_EQ(meta[2], std::string(10, ' ') + std::string(50, 'x'));
  EXPECT_EQ(f.panel->Title(), "Bash: Execute shell command");
}

TEST(PermissionPanelTest, OutsideTextIsShownInCaretForm) {
  const struct {
    std::string in;
    std::string shown;
  } cases[] = {
      {"echo \x1b[2J\x1b[H", "echo ^[[2J^[[H"},
      {"a\x1b]0;owned\x07z", "a^[]0;owned^Gz"},
      {"rm -rf /\rls", "rm -rf /^Mls"},
      {std::string("a\0b", 3), "a^@b"},
      {"\xff\xfe ok", "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {"\xc2\x9b" "31m", "^[[31m"},
      {"a\tb", "a       b"},
      {"中\tx\n\ty", "中      x\n        y"},
      {"👍\t|", "👍      |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionDisplayText(c.in), c.shown) << c.in;
    PermFixture f(BashRequest(c.in));
    std::string drawn;
    for (const auto& l : Plain(f.panel->RenderCommand(200, 10))) drawn += l + "\n";
    EXPECT_EQ(drawn.find('\x1b'), std::string::npos);
    EXPECT_EQ(drawn.find('\r'), std::string::npos);
    EXPECT_EQ(drawn.find('\x07'), std::string::npos);
  }
  // The title, the path and the reason too; a line feed in a path stays on
  // its line.
  permission::Request r;
  r.tool_name = "Ed\x1bit";
  r.params["file_path"] = "/tmp/a\nb\x07";
  r.prompt_reason = "why\x1b]2;t\x07";
  PermFixture f(r);
  EXPECT_EQ(f.panel->Title().find('\x1b'), std::string::npos);
  const auto meta = f.panel->MetadataLines(80);
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0], "  file: /tmp/a^Jb^G");
  EXPECT_EQ(meta[2], "  reason: why^[]2;t^G");
}

TEST(PermissionPanelTest, HugeCommandsWrapWithoutLoss) {
  const std::string one_line(1 << 20, 'a');
  PermFixture f(BashRequest(one_line));
  EXPECT_EQ(f.panel->CommandLineCount(80), (1 << 20) / 69 + 1);  // 80 - 11 columns a line
  const auto lines = f.panel->RenderCommand(80, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  command: " + std::string(69, 'a'));

  PermFixture g(BashRequest(Numbered(10000)));
  EXPECT_EQ(g.panel->CommandLineCount(40), 10000);
  EXPECT_EQ(termui::StripAnsi(g.panel->RenderCommand(40, 3)[2]),
            std::string(11, ' ') + "… +9998 lines, Shift+↓");
}

TEST(PermissionPanelTest, TheLabelWidthFollowsTheLanguage) {
  i18n::Set("zh");
  permission::Request r = BashRequest(std::string(100, 'y'));
  PermissionAnswers a;
  auto panel = NewPermissionPanel("/", a, r);
  const auto lines = panel->RenderCommand(40, 10);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(termui::StringWidth(lines[0]), 40);
  EXPECT_EQ(lines[1], std::string(8, ' ') + std::string(32, 'y'));
  i18n::Set("en");
}

TEST(PermissionPanelTest, HeldAnswersTakeNoKeyAndShowNoHighlight) {
  PermFixture f(BashRequest("ls"));
  panel::testing::PanelHost host(f.panel);
  f.panel->SetAnswersHeld(true);
  for (auto k : {termui::KeyType::kEnter, termui::KeyType::kDown, termui::KeyType::kEsc}) {
    EXPECT_FALSE(f.Key(k));
  }
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.panel->Choice(), 0);
  const std::vector<std::string> held = host.Screen(80, 23);
  EXPECT_NE(std::find(held.begin(), held.end(), "    Allow for this session"), held.end());
  EXPECT_EQ(std::count_if(held.begin(), held.end(),
                          [](const std::string& l) { return l.find("›") != std::string::npos; }),
            0);
  f.panel->SetAnswersHeld(false);
  const std::vector<std::string> open = host.Screen(80, 23);
  EXPECT_NE(std::find(open.begin(), open.end(), "  › Allow for this session"), open.end());
  EXPECT_TRUE(f.Key(termui::KeyType::kEnter));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"dismiss", "session"}));
}

// Answers that save a rule are offered only with their callbacks.
TEST(PermissionPanelTest, OnlyAnswersWithACallbackAreOffered) {
  std::vector<std::string> calls;
  PermissionAnswers a;
  a.on_allow = [&] {
    calls.push_back("once");
    return termui::Cmd();
  };
  a.on_deny = [&] {
    calls.push_back("deny");
    return termui::Cmd();
  };
  auto panel = NewPermissionPanel("/", a, BashRequest("ls | wc -l"));
  EXPECT_EQ(panel->Options(), (std::vector<std::string>{"Allow once", "Deny"}));
  panel::testing::PanelHost host(panel);
  const std::vector<std::string> screen = host.Screen(80, 23);
  EXPECT_NE(std::find(screen.begin(), screen.end(), "  › Allow once"), screen.end());
  EXPECT_EQ(std::find(screen.begin(), screen.end(), "    Allow for this session"), screen.end());
  panel->Update(PermKey(termui::KeyType::kEnter));
  auto second = NewPermissionPanel("/", a, BashRequest("ls | wc -l"));
  for (int i = 0; i < 3; ++i) second->Update(PermKey(termui::KeyType::kDown));
  EXPECT_EQ(second->Choice(), 1);
  second->Update(PermKey(termui::KeyType::kEnter));
  EXPECT_EQ(calls, (std::vector<std::string>{"once", "deny"}));
}

// What an MCP call sends and what an edit or a write changes, shown where a
// command would be, in caret form, under its label.
TEST(PermissionPanelTest, ShowsArgumentsAndChanges) {
  const auto scrolled = [](permission::Request r) {
    PermFixture f(std::move(r));
    return Plain(f.panel->RenderCommand(80, 60));
  };
  permission::Request mcp;
  mcp.tool_name = "mcp__srv__tool";
  mcp.params["path"] = "/etc/passwd\x1b[2J";
  mcp.params["opts"] = base::json::Json{{"depth", 3}};
  EXPECT_EQ(scrolled(mcp), (std::vector<std::string>{"  arguments: {",
                                                     "               \"opts\": {",
                                                     "                 \"depth\": 3",
                                                     "               },",
                                                     "               \"path\": \"/etc/passwd\\u001b[2J\"",
                                                     "             }"}));
  permission::Request edit;
  edit.tool_name = "Edit";
  edit.params["file_path"] = "/work/proj/a.c";
  edit.params["diff"] = "--- a/x\n+++ b/x\n-int a;\x1b[31m\n+long a;\n";
  EXPECT_EQ(scrolled(edit), (std::vector<std::string>{"  changes: -int a;^[[31m",
                                                      "           +long a;"}));
  permission::Request write;
  write.tool_name = "Write";
  write.params["content"] = "#!/bin/sh\nrm -rf ~\n";
  EXPECT_EQ(scrolled(write), (std::vector<std::string>{"  content: #!/bin/sh",
                                                       "           rm -rf ~"}));
}

TEST(PermissionDetailsTest, DiffsKeepTheirChangesWithSomeContext) {
  std::string diff = "--- a/f\n+++ b/f\n";
  for (int i = 1; i <= 20; ++i) {
    diff += (i == 10 ? "-" : " ") + std::to_string(i) + "\n";
    if (i == 10) diff += "+ten\n";
  }
  EXPECT_EQ(CompactDiff(diff, 3), "…\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n…");
  EXPECT_EQ(CompactDiff("--- a/f\n+++ b/f\n-x\n", 3), "-x");
  EXPECT_EQ(CompactDiff("--- a/f\n+++ b/f\n a\n", 3), "");
  // A head says how much it left out, a line cut in two among it.
  EXPECT_EQ(HeadOf("a\nb\nc\nd", 2, 100), "a\nb\n… 2 more lines");
  EXPECT_EQ(HeadOf("abcdef\ng\n", 5, 3), "abc\n… 2 more lines");
  EXPECT_EQ(HeadOf("ab\n", 1, 100), "ab\n");
  // Never inside a character.
  EXPECT_EQ(HeadOf("\xc3\xa9\xc3\xa9", 5, 3), "\xc3\xa9\n… 1 more lines");
  const std::string huge(5 << 20, 'x');
  permission::Request r;
  r.tool_name = "Write";
  r.params["content"] = huge;
  const auto details = RequestDetails(r);
  ASSERT_TRUE(details);
  EXPECT_LT(details->text.size(), 70u * 1024);
  EXPECT_TRUE(details->text.ends_with("… 1 more lines"));
}

// The whole panel as the view draws it: the accent rule and title, the
// command windowed in the rows left by the fixed blocks, the file, the
// answers and the keys' line; at any size from one column up it draws.
TEST(PermissionPanelTest, DrawnByTheFrameworkAtManySizes) {
  permission::Request r = BashRequest(Numbered(40));
  r.params["file_path"] = "/work/proj/a.txt";
  PermFixture f(r);
  panel::testing::PanelHost host(f.panel);
  host.DrawAtSizes({80, 200}, {16, 23, 40});
  // 32 rows offered: the panel takes 20, the fixed blocks 11, the command 9.
  const std::vector<std::string> screen = host.Screen(80, 32);
  ASSERT_EQ(screen.size(), 20u);
  EXPECT_TRUE(screen[0].starts_with("───"));
  EXPECT_EQ(screen[1], "Bash: Execute shell command");
  EXPECT_EQ(screen[2], "  command: 1");
  EXPECT_EQ(screen[9], std::string(11, ' ') + "8");
  EXPECT_EQ(screen[10], std::string(11, ' ') + "... (32 more lines, Shift+↓ to scroll)");
  EXPECT_EQ(screen[11], "  file: a.txt");
  EXPECT_EQ(screen[13], "  › Allow for this session");
  EXPECT_EQ(screen[17], "    Deny");
  EXPECT_EQ(screen[19], "  ↑↓ select  Enter confirm  Esc deny");
  host.Press(termui::KeyType::kShiftDown);
  EXPECT_EQ(host.Screen(80, 32)[10], std::string(11, ' ') + "... (lines 2-9 of 40, Shift+↑↓ scroll)");

  for (int w = 1; w <= 10; ++w) {
    for (int h : {1, 2, 5, 12}) {
      EXPECT_FALSE(panel::RenderSpecPanel(*f.panel, w, h).empty()) << w << "x" << h;
    }
  }
  // A panel without a command, path or reason: rule, title, answers, keys.
  permission::Request bare;
  bare.tool_name = "Write";
  PermFixture g(bare);
  panel::testing::PanelHost bare_host(g.panel);
  const std::vector<std::string> lines = bare_host.Screen(80, 23);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "Write: Write file");
  EXPECT_EQ(lines[3], "  › Allow for this session");
}

}  // namespace
}  // namespace zedod::cli::tui::core
