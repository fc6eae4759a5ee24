// The prompt's built-in slash commands: one ordered table, the lookup of a
// typed text (name, name with arguments, or alias) and a row's description.
//
// The submit step of the UI model is the only place that runs a row; the
// suggestion list and the help text read the table in its order. A row
// either runs a handler on the UI model or names a built-in prompt command
// that goes to the agent as a command block.
//
// THREAD-SAFETY: the table is built on first use and read-only afterwards;
// handlers run on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

class Model;

struct SlashCommand {
  std::string name;         // as typed, with its "/"
  std::string desc_key;     // catalogue key of the description; empty: `description`
  std::string description;  // literal description, used when desc_key is empty
  std::vector<std::string> aliases;  // further spellings, each with its "/"
  // The command's effect on the UI thread; empty for a prompt-command row.
  std::function<platform::termui::Cmd(Model&)> run;
  std::string command;  // the built-in prompt command's name; prompt-command rows only
  bool allow_while_running = false;
  std::string arg_hint_key;  // catalogue key of the hint shown after "name "
};

// A lookup's answer: no row, or the row with the arguments typed after it.
struct CommandMatch {
  const SlashCommand* row = nullptr;
  std::string args;
};

// The table in its order: the fixed rows, one row per built-in prompt
// command, then "/suggestion" and "/help".
const std::vector<SlashCommand>& SlashCommands();
// The rows' names in table order; aliases are not in it.
const std::vector<std::string>& SlashCommandNames();

// Tries the rows in order: the text equal to the name, the name followed by
// a blank (the rest, trimmed, is the arguments), the text equal to an
// alias. Exact and case-sensitive; an alias with arguments finds nothing.
CommandMatch FindCommand(std::string_view text);
// The description of the row `name` finds (aliases and arguments too), in
// the current language; empty when none.
std::string CommandDescription(std::string_view name);

// The /suggestion row's description follows the switch: "Disable AI
// suggestion" while suggestions are on, "Enable AI suggestion" while off.
void SetSuggestionCommandOn(bool on);

}  // namespace zedod::cli::tui::core
