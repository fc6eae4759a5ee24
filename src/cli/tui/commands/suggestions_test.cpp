// The slash-command list: which names a prefix offers and in what order,
// the five-row window, the cut of a row's description, Tab, the argument
// hint, and the list as the model rebuilds it from the prompt.
#include "cli/tui/commands/suggestions.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/tui/commands/commands.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using Names = std::vector<std::string>;

Names Tail(const Names& all, size_t from) { return Names(all.begin() + from, all.end()); }

TEST(SlashMatches, Table) {
  const std::vector<SkillSummary> skills = {
      {"review", "", false}, {"clear", "", false}, {"secret", "", true}, {"plugins-sync", "", false}};
  const std::vector<PluginCommandSummary> plugins = {
      {"p:ship", "", {"s", "", "ship", "help"}},  // "" and the reserved "help" are dropped
      {"q:plan", "", {}},                         // a reserved short name
      {"a:build", "", {}},
      {"b:build", "", {}},
      {":odd", "", {}},  // nothing before the ":": no short name
      {"odd:", "", {}},
  };
  struct Case {
    std::string prefix;
    Names want;
  } cases[] = {
      {"/re", {"/resume", "/rewind", "/remote-control", "/rename", "/reload-plugins", "/review"}},
      {"/plugins", {"/plugins-sync"}},
      {"/cl", {"/clear"}},
      {"/se", {}},  // the hidden skill is not offered
      {"/p", {"/plan", "/ps", "/plugin", "/plugins-sync", "/p:ship"}},
      {"/q", {"/q:plan"}},
      {"/s", {"/skills", "/stop", "/status", "/sandbox", "/suggestion", "/ship", "/s"}},
      {"/b", {"/btw", "/build", "/b:build", "/build"}},
      {"/build", {"/build", "/build"}},
      {"/:", {"/:odd"}},
      {"/odd", {"/odd:"}},
      {"/x", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CollectSlashMatches(c.prefix, skills, plugins), c.want) << c.prefix;
  }
  // "/" alone: the 27 rows in table order, then skills, then plugin commands.
  const Names all = CollectSlashMatches("/", skills, plugins);
  ASSERT_GE(all.size(), 27u);
  EXPECT_EQ(Names(all.begin(), all.begin() + 27), SlashCommandNames());
  EXPECT_EQ(Tail(all, 27),
            (Names{"/review", "/plugins-sync", "/p:ship", "/ship", "/s", "/q:plan", "/a:build",
                   "/build", "/b:build", "/build", "/:odd", "/odd:"}));
}

TEST(SlashMatches, WindowFollowsTheSelection) {
  struct Case {
    int selected, offset, count, want;
  } cases[] = {
      {0, 0, 8, 0}, {5, 0, 8, 1}, {7, 1, 8, 3}, {0, 3, 8, 0}, {4, 0, 8, 0},
      {2, 0, 3, 0}, {6, 6, 8, 3},  // the end may not pass the last match
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuggestionWindowStart(c.selected, c.offset, c.count), c.want)
        << c.selected << " " << c.offset << " " << c.count;
  }
}

TEST(SlashMatches, DescriptionsFitTheRoomAtCharacterBoundaries) {
  const std::string ascii80(80, 'd');
  struct Case {
    std::string desc;
    int room;
    std::string want;
  } cases[] = {
      {ascii80, 30, std::string(27, 'd') + "…"},
      {"short", 30, "short"},
      {"exactly", 7, "exactly"},
      {"toolong", 2, "…"},
      {"toolong", 1, "…"},
      {"toolong", 3, "…"},
      {"toolong", 0, "toolong"},
      {"toolong", -5, "toolong"},
      // Wide characters take two cells and are never split.
      {"设置项目的权限规则和沙箱", 10, "设置项…"},
      {"设置项目的权限规则和沙箱", 9, "设置项…"},
      {"a设置项目的权限规则", 9, "a设置…"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitDescription(c.desc, c.room), c.want) << c.room;
}

TEST(SlashMatches, RowsAtWidthForty) {
  // " /abcdef  " is 10 cells; 30 are left for the description.
  const std::string row =
      termui::StripAnsi(RenderSuggestionRow("/abcdef", std::string(80, 'x'), 40, false));
  EXPECT_EQ(row, " /abcdef  " + std::string(27, 'x') + "…");
  const std::string cjk = termui::StripAnsi(
      RenderSuggestionRow("/abcdef", "为当前会话创建一个独立副本并继续在副本中工作", 40, true));
  EXPECT_EQ(cjk, " /abcdef  为当前会话创建一个独立副本…");
  EXPECT_LE(termui::StringWidth(cjk), 40);
  // Outside text: control bytes never reach the terminal raw, invalid
  // UTF-8 is not passed on as is.
  const std::string hostile = RenderSuggestionRow(
      std::string("/x\x1b[2J", 6), std::string("a\0b\xff\xfe\x1b]0;t\a", 11), 40, false);
  EXPECT_EQ(termui::StripAnsi(hostile).find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(hostile.find('\0'), std::string::npos);
  EXPECT_EQ(CollapseSpace("  run\n\tthe   linter \r\n"), " run the linter ");
}

struct SuggestSession {
  StaticAppInfo app;
  testing::RecordingHost host;
  Model m{app};
  std::vector<std::string> printed;
  explicit SuggestSession(int width = 80) {
    m.turn_host = &host;
    (void)m.composer.Focus();
    Send(termui::WindowSizeMsg{width, 24});
  }
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  void Key(termui::KeyType t) { Send(termui::KeyMsg{.type = t}); }
  // Types the text into an empty prompt, as keys.
  void Type(std::string_view text) {
    m.composer.ResetBuffer();
    for (char c : text) Send(termui::KeyMsg{.type = termui::KeyType::kRunes, .runes = {char32_t(c)}});
  }
  Names Rows() const {
    Names out;
    for (std::string_view l : termui::SplitLines(termui::StripAnsi(m.suggestion.hint))) {
      out.emplace_back(l);
    }
    return out;
  }
};

TEST(SlashSuggestions, TheListFollowsThePromptAndTheArrows) {
  SuggestSession s;
  s.Type("/re");
  EXPECT_EQ(s.m.suggestion.count, 5);
  EXPECT_EQ(s.Rows(), (Names{" /resume  Resume a previous session",
                             " /rewind  Revert code and/or conversation to a checkpoint",
                             " /remote-control  Connect remote channels (WeChat)",
                             " /rename  Rename the current session",
                             " /reload-plugins  Reload installed plugins from disk"}));
  s.Type("/");
  ASSERT_EQ(s.m.suggestion.count, 27);
  for (int i = 0; i < 5; ++i) s.Key(termui::KeyType::kDown);
  EXPECT_EQ(s.m.suggestion.selected_idx, 5);
  EXPECT_EQ(s.m.suggestion.scroll_offset, 1);
  EXPECT_TRUE(s.Rows().back().starts_with(" /resume  "));
  s.Key(termui::KeyType::kUp);
  s.Key(termui::KeyType::kUp);
  EXPECT_EQ(s.m.suggestion.scroll_offset, 1);
  s.Type("/");  // the selection (3) is kept while it is below the count
  EXPECT_EQ(s.m.suggestion.selected_idx, 3);
  for (int i = 0; i < 24; ++i) s.Key(termui::KeyType::kDown);  // wraps to the first
  EXPECT_EQ(s.m.suggestion.selected_idx, 0);
  EXPECT_EQ(s.m.suggestion.scroll_offset, 0);
  s.Key(termui::KeyType::kUp);  // before the first, the last
  EXPECT_EQ(s.m.suggestion.selected_idx, 26);
  EXPECT_EQ(s.m.suggestion.scroll_offset, 22);
  // A blank or a line break ends the list.
  s.Type("/clear now");
  EXPECT_EQ(s.m.suggestion.count, 0);
  EXPECT_TRUE(s.m.suggestion.hint.empty());
  EXPECT_TRUE(s.m.suggestion.matched.empty());
}

TEST(SlashSuggestions, SkillAndPluginRowsAndTheirDescriptions) {
  SuggestSession s;
  // Descriptions come from the matchers, white space collapsed.
  s.host.skill_list = {{"review", "", false}};
  s.host.plugin_list = {{"tools:lint", "", {}},
                        {"alpha:deploy", "A", {}},
                        {"beta:deploy", "B", {}}};
  s.Type("/rev");
  EXPECT_EQ(s.Rows(), (Names{" /review  Review the diff."}));
  s.Type("/li");
  EXPECT_EQ(s.Rows(), (Names{" /lint  Lint the code."}));
  s.Type("/dep");
  EXPECT_EQ(s.Rows(), (Names{" /deploy  ", " /deploy  "}));  // the registry finds no one
}

TEST(SlashSuggestions, TabStepsThroughTheSameMatchesUntilARebuild) {
  SuggestSession s;
  s.Type("/re");
  Names seen;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.m.CompleteSlashCommand());
    seen.push_back(s.m.composer.Value());
  }
  EXPECT_EQ(seen, (Names{"/resume", "/rewind", "/remote-control", "/rename", "/reload-plugins",
                         "/resume"}));
  s.m.RebuildSuggestionHint();
  ASSERT_TRUE(s.m.CompleteSlashCommand());
  EXPECT_EQ(s.m.composer.Value(), "/resume");
  EXPECT_EQ(s.m.suggestion.count, 1);
  s.Type("hello");
  EXPECT_FALSE(s.m.CompleteSlashCommand());
}

TEST(SlashSuggestions, EnterOnTheList) {
  SuggestSession s;
  s.host.skill_list = {{"review", "", false}};
  // A skill waits for its arguments.
  s.Type("/rev");
  s.Key(termui::KeyType::kEnter);
  EXPECT_EQ(s.m.composer.Value(), "/review ");
  EXPECT_TRUE(s.host.turns.empty());
  EXPECT_EQ(s.m.suggestion.count, 0);
  // A built-in command runs at once.
  s.Type("/pla");
  s.Key(termui::KeyType::kEnter);
  EXPECT_EQ(s.m.input_mode, InputMode::kPlan);
  EXPECT_TRUE(s.m.composer.Value().empty());
}

TEST(SlashSuggestions, ArgumentHint) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"/btw ", "<question>"}, {"/btw  ", "<question>"}, {"/btw", ""},     {"/btw why", ""},
      {"/stop ", ""},          {"/btw \n", ""},          {" /btw ", ""},   {"/BTW ", ""},
  };
  SuggestSession s;
  for (const Case& c : cases) {
    s.m.composer.SetValue(c.text);
    EXPECT_EQ(termui::StripAnsi(s.m.InlineArgHint()), c.want) << c.text;
  }
  s.Type("/btw ");
  EXPECT_EQ(s.m.composer.Widget().GetCursorMode(), termui::CursorMode::kStatic);
  // The hint follows the text and the cursor's cell on the box's line.
  const std::string view = termui::StripAnsi(s.m.View());
  EXPECT_TRUE(std::regex_search(view, std::regex("> /btw  ?<question>"))) << view;
  s.Send(termui::KeyMsg{.type = termui::KeyType::kRunes, .runes = {U'x'}});
  EXPECT_EQ(s.m.composer.Widget().GetCursorMode(), termui::CursorMode::kBlink);
}

}  // namespace
}  // namespace zedod::cli::tui::core
