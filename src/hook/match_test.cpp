// Choosing handlers: matcher texts, the expression view and group order.
#include "hook/match.h"

#include <gtest/gtest.h>

#include <thread>

namespace zedod::hook {
namespace {

using base::json::Json;

TEST(HookMatch, MatcherTexts) {
  struct Case {
    std::string matcher, target;
    bool want;
  };
  // The target is not split at bars, so "Edit|Write" does not match itself. In "Bash(git.*)" the
  // parentheses form a group, so the target must contain "Bashgit". "[unclosed" fails to compile
  // and does not fall back to a literal comparison. A quoted "x" alone is true because its text is
  // not empty.
  const std::vector<Case> cases = {
      {"", "", true},
      {"*", "", true},
      {"*", "Bash", true},
      {"Edit|Write", "Edit", true},
      {"Edit|Write", "Write", true},
      {"Edit|Write", "MultiEdit", false},
      {"Edit|Write", "Edit|Write", false},
      {"Edit|", "Edit", true},
      {"Edit|", "", false},
      {"|||", "", false},
      {"Bash", "BashOutput", false},
      {"mcp__srv__do_thing", "mcp__srv__do_thing", true},
      {"mcp__srv__do_thing", "mcp__srv__do_thing2", false},
      {"mcp__srv__.*", "mcp__srv__anything", true},
      {"mcp__srv__.*", "mcp__other__x", false},
      {"Bash(git.*)", "Bash", false},
      {"Bash(git.*)", "xBashgit", true},
      {"[unclosed", "[unclosed", false},
      {"[unclosed", "", false},
      {"expr: tool_name ==", "tool_name ==", false},
      {"Bäsh", "Bäsh", true},  // regular expression, not a name
      {".*", "", true},
      {"Bash", "", false},
      {"expr: \"x\"", "", true},
      {"expr: value == \"\"", "", true},
      {"expr:value==\"Read\"", "Read", true},
  };
  for (const auto& c : cases) {
    // The group is built anew for each case because it keeps its compiled matcher.
    MatcherGroup g(c.matcher, {});
    EXPECT_EQ(g.MatchesInput(c.target, Input{}), c.want) << c.matcher << " vs " << c.target;
  }
}

TEST(HookMatch, ExpressionsSeeTheInputView) {
  const Input bash{.hook_event_name = "PreToolUse",
                   .tool_name = "Bash",
                   .tool_input = {R"({"command":"git push","timeout":600000})"}};
  const Input post{.hook_event_name = "PostToolUse",
                   .tool_name = "Bash",
                   .tool_response = {R"({"exitCode":"1"})"}};
  // The tool input is valid JSON but a list, so the view has no tool_input and the command
  // resolves to empty text.
  const Input list_input{.tool_name = "Bash", .tool_input = {"[1]"}};
  struct Case {
    std::string matcher;
    const Input* input;
    bool want;
  };
  // The tool's answer is visible as tool_output, not under its field name tool_response. The
  // number 600000 equals the quoted "600000" because both sides are compared as text. "prompt" is
  // not in the view, so it is empty and false.
  const std::vector<Case> cases = {
      {R"(expr: tool_input.command matches "^git ")", &bash, true},
      {R"(expr: tool_input.command matches "^git ")", &list_input, false},
      {R"(expr: tool_input.timeout == "600000")", &bash, true},
      {R"(expr: tool_output.exitCode == "1")", &post, true},
      {R"(expr: tool_response.exitCode == "1")", &post, false},
      {R"(expr: tool == "Bash" && hook_event_name == "PreToolUse")", &bash, true},
      {R"(expr: prompt)", &bash, false},
  };
  for (const auto& c : cases) {
    MatcherGroup g(c.matcher, {});
    EXPECT_EQ(g.MatchesInput(c.input->tool_name, *c.input), c.want) << c.matcher;
  }

  const Json view = InputToMap("T", Input{.zedod_permission_mode = "auto"});
  EXPECT_EQ(view.at("value"), "T");
  EXPECT_EQ(view.at("zedod_permission_mode"), "auto");
  EXPECT_FALSE(view.contains("tool_input"));
  EXPECT_FALSE(view.contains("permission_mode"));
  // Sixteen texts are present even when unset; the three optional keys are missing here. A text
  // added to InputToMap changes this count.
  EXPECT_EQ(InputToMap("", Input{}).size(), 16u);
}

TEST(HookMatch, FindHandlersKeepsGroupAndHandlerOrder) {
  Settings s;
  s.hooks["PreToolUse"] = {
      MatcherGroup("Bash", {Handler{.command = "a"}, Handler{.command = "b"}}),
      MatcherGroup("Read", {Handler{.command = "r"}}),
      MatcherGroup("", {Handler{.command = "a"}}),
  };
  // Stop is asked with an empty target: the name list "Bash" does not hold it, but ".*" matches
  // empty text.
  s.hooks["Stop"] = {MatcherGroup("Bash", {Handler{.command = "never"}}),
                     MatcherGroup(".*", {Handler{.command = "stop"}})};
  std::vector<std::string> got;
  for (const auto& h : s.FindHandlers("PreToolUse", "Bash")) got.push_back(h.command);
  // The result follows group order and then handler order, and the second "a" stays because
  // duplicates are not merged.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(s.FindHandlers("Stop", "").size(), 1u);
  EXPECT_TRUE(s.FindHandlers("SessionEnd", "x").empty());
  EXPECT_TRUE(Settings{}.FindHandlers("Stop", "").empty());
}

TEST(HookMatch, GroupsMatchedFromManyThreads) {
  Settings s;
  s.hooks["PreToolUse"] = {
      MatcherGroup(R"(expr: tool_input.command matches "^git ")", {Handler{.command = "x"}}),
      MatcherGroup("Ba.h", {Handler{.command = "y"}})};
  const Input in{.tool_name = "Bash", .tool_input = {R"({"command":"git log"})"}};
  std::atomic<int> found = 0;
  {
    // The vector sits in its own block so that the jthreads are joined at its end, before the
    // total is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          found += static_cast<int>(s.FindHandlersForInput("PreToolUse", "Bash", in).size());
          // The copy may be taken while another thread is still publishing a compiled matcher in
          // s, which is the race the lock in the copy constructor covers.
          Settings copy = s;  // copies share what is compiled
          found += static_cast<int>(copy.FindHandlers("PreToolUse", "Bash").size());
        }
      });
    }
  }
  // Each round finds 3 handlers: both groups match the full input, but FindHandlers passes an
  // empty one, where the command is missing and just "Ba.h" matches. That makes 8 * 100 * 3 =
  // 2400.
  EXPECT_EQ(found.load(), 8 * 100 * 3);
}

}  // namespace
}  // namespace zedod::hook
