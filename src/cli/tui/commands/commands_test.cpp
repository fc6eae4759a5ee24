// The slash-command table: lookup by name, name with arguments and alias;
// descriptions; and how the submit step runs a row and records what it
// showed for the next turn.
#include "cli/tui/commands/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// Pins positions as well as names: 24 fixed rows at 0 to 23, the one prompt command at 24, then
// the two closing rows, 27 in all. Adding or moving a row means updating these numbers.
TEST(SlashCommandTable, NamesInTableOrder) {
  const std::vector<std::string>& names = SlashCommandNames();
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(names.front(), "/agents");
  EXPECT_EQ(names[4], "/plan");
  EXPECT_EQ(names[20], "/btw");
  EXPECT_EQ(names[23], "/sandbox");
  EXPECT_EQ(names[24], "/init");
  EXPECT_EQ(names[25], "/suggestion");
  EXPECT_EQ(names.back(), "/help");
  // Checks the either-or rule for each row: a handler is missing exactly when a command name is
  // set. A row with both or with neither fails.
  for (const SlashCommand& row : SlashCommands()) {
    // Only the prompt-command row lacks a handler, and it alone names a command.
    EXPECT_EQ(row.run == nullptr, !row.command.empty()) << row.name;
  }
}

// Covers the edges of the match rule: prefixes such as "/he", wrong case, a tab in place of the
// blank, and aliases with and without arguments. In "/rename  my name " the second blank belongs
// to the arguments and is trimmed away.
TEST(SlashCommandTable, Lookup) {
  struct Case {
    std::string text;
    std::string row;  // empty: none
    std::string args;
  } cases[] = {
      {"/plan", "/plan", ""},
      {"/rename  my name ", "/rename", "my name"},
      {"/plugins", "/plugin", ""},
      {"/marketplace", "/plugin", ""},
      {"/plugins install x", "", ""},  // an alias takes no arguments
      {"/plugin install x", "/plugin", "install x"},
      {"/he", "", ""},
      {"/help", "/help", ""},
      {"", "", ""},
      {"/", "", ""},
      {"/PLAN", "", ""},
      {"/plan\tx", "", ""},    // only a blank separates the arguments
      {"/planx", "", ""},
      {"/init", "/init", ""},
      {"/btw why?", "/btw", "why?"},
      {std::string("/btw \0x", 7), "/btw", std::string("\0x", 2)},
      {"/stop " + std::string(100000, 'a'), "/stop", std::string(100000, 'a')},
  };
  // The failure message is cut to 40 characters because one case carries a 100000-character
  // argument. The case with an embedded zero byte is built with an explicit length, 7, since a
  // plain literal would end at that byte.
  for (const Case& c : cases) {
    const CommandMatch m = FindCommand(c.text);
    EXPECT_EQ(m.row == nullptr ? "" : m.row->name, c.row) << c.text.substr(0, 40);
    EXPECT_EQ(m.args, c.args) << c.text.substr(0, 40);
  }
}

// The expected texts are English, so the test relies on the catalogue being in that language.
// "/suggestion" expects the "Disable" text because the switch starts on; a test that turns it off
// must turn it back on.
TEST(SlashCommandTable, Descriptions) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"/hooks", "List active hooks (read-only, session-only disable)"},
      {"/init", "Analyze codebase and create/update AGENTS.md"},
      {"/plugins", "Manage plugins"},
      {"/plugin x", "Manage plugins"},
      {"/suggestion", "Disable AI suggestion"},
      {"/review", ""},  // a skill's name is not a row
      {"/tools:lint", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandDescription(c.name), c.want) << c.name;
}

// A started model with its conversation flattened to strings: "cmd" for a command echo, "sys" for
// a system line and "other" for the rest. Tests can then compare the whole conversation, order
// included, in one step.
struct CommandSession : testing::DrivenModel {
  CommandSession() { Start(); }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto c = std::dynamic_pointer_cast<conversation::CommandMessage>(b)) {
        out.push_back("cmd " + c->Command());
      } else if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back("sys " + s->Text());
      } else {
        out.push_back("other");
      }
    }
    return out;
  }
};

// Follows one output through two submits. The first shows the line, starts no turn, empties the
// output buffer and leaves one pending record. The second starts a turn that carries the record to
// the agent and clears it.
TEST(SlashCommandSubmit, ARowNotYetBuiltSaysSoAndReachesTheNextTurn) {
  CommandSession s;
  s.Submit("/status");
  EXPECT_EQ(s.Kinds(), (std::vector<std::string>{"cmd /status", "sys /status: not available yet"}));
  EXPECT_TRUE(s.host.turns.empty());
  EXPECT_TRUE(s.m.composer.Value().empty());
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].output, "/status: not available yet");
  EXPECT_TRUE(s.m.command_output_buf.empty());

  s.Submit("hello");
  ASSERT_EQ(s.host.turns.size(), 1u);
  // The record must be the first block of the turn. The text is compared exactly, tags and line
  // breaks included.
  const auto* block = std::get_if<message::TextBlock>(&s.host.turns[0][0]);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->reminder_source, "cli_command");
  EXPECT_EQ(block->text,
            "<local-command>\n<command-name>/status</command-name>\n"
            "<command-output>/status: not available yet</command-output>\n</local-command>");
  EXPECT_TRUE(s.m.pending_commands.empty());
}

// /plan only switches the input mode. With no output there is nothing on screen, not even the
// echo, yet the next turn still learns of the command through a record with an empty output.
TEST(SlashCommandSubmit, ASilentCommandLeavesNoEchoButIsRecorded) {
  CommandSession s;
  s.Submit("/plan");
  EXPECT_EQ(s.m.input_mode, InputMode::kPlan);
  EXPECT_TRUE(s.Kinds().empty());
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].name, "/plan");
  EXPECT_EQ(s.m.pending_commands[0].output, "");
}

// The blanks around the text are dropped before the lookup, which by itself would not match a
// leading blank. The turn holds the command block alone, with the name without its slash, and
// nothing is left pending.
TEST(SlashCommandSubmit, ThePromptCommandRunsATurnWithItsCommandBlock) {
  CommandSession s;
  s.Submit("  /init  ");
  ASSERT_EQ(s.host.turns.size(), 1u);
  ASSERT_EQ(s.host.turns[0].size(), 1u);
  const auto* c = std::get_if<message::CommandBlock>(&s.host.turns[0][0]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "init");
  EXPECT_TRUE(s.m.pending_commands.empty());
}

// The running flag is set by hand, so no real turn is needed. /clear lacks allow_while_running and
// is passed on as an interjection, as typed; /btw has it and runs, so the count of interjections
// stays at 1.
TEST(SlashCommandSubmit, DuringATurnOnlyRowsAllowedThenRun) {
  CommandSession s;
  s.m.running = true;
  s.Submit("/clear");
  EXPECT_EQ(s.host.interjects, (std::vector<std::string>{"/clear"}));
  s.Submit("/btw why?");
  EXPECT_EQ(s.host.interjects.size(), 1u);  // ran, not sent
  EXPECT_EQ(s.m.last_command_args, "why?");
  EXPECT_TRUE(s.m.pending_commands.empty());  // nothing is recorded during a turn
}

// Calls RecordPanelDismiss directly, with no submit and no open panel before it. The echo, the
// system line and the pending record therefore all come from that one call, and the catalogue key
// appears as its translated text.
TEST(SlashCommandSubmit, ADismissedPanelRecordsItsLine) {
  CommandSession s;
  s.m.RecordPanelDismiss("/sandbox", "sandbox.panel_dismissed");
  EXPECT_EQ(s.m.active_panel, nullptr);
  ASSERT_EQ(s.m.pending_commands.size(), 1u);
  EXPECT_EQ(s.m.pending_commands[0].name, "/sandbox");
  EXPECT_EQ(s.m.pending_commands[0].output, "Sandbox panel dismissed");
  EXPECT_EQ(s.Kinds(),
            (std::vector<std::string>{"cmd /sandbox", "sys Sandbox panel dismissed"}));
}

}  // namespace
}  // namespace zedod::cli::tui::core
