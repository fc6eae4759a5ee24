/*
 * Holds the one table of slash commands and looks typed text up in it. A row starts with a handler
 * that only reports the command as not available; BuildTable replaces it for the commands that
 * have a real one. The table is built on first use and constant from then on, so the row pointers
 * that FindCommand returns stay valid. Names and descriptions are read from the same table, which
 * keeps them in step with the lookup.
 */
#include "cli/tui/core/commands.h"

#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/core/model.h"
#include "command/command.h"

namespace zedod::cli::tui::core {

namespace {

// The handler of a row whose command comes with later work: it says so and
// changes nothing.
std::function<termui::Cmd(Model&)> NotYetAvailable(std::string name) {
  return [name = std::move(name)](Model& m) {
    m.ShowInfo(i18n::T("cmd.not_available", name));
    return termui::Cmd();
  };
}

SlashCommand Row(std::string name, std::string key) {
  SlashCommand row{.name = std::move(name), .desc_key = std::move(key)};
  // Takes the name from the row, since the parameter has already been moved from.
  row.run = NotYetAvailable(row.name);
  return row;
}

// Row order matters: FindCommand takes the first match, so a row added later cannot replace an
// earlier one of the same name.
std::vector<SlashCommand> BuildTable() {
  std::vector<SlashCommand> t;
  t.push_back(Row("/agents", "cmd.agents"));
  t.push_back(Row("/clear", "cmd.clear"));
  t.push_back(Row("/fork", "cmd.fork"));
  t.push_back(Row("/mcp", "cmd.mcp"));
  SlashCommand plan = Row("/plan", "cmd.plan");
  plan.run = [](Model& m) { return m.TogglePlanMode(); };
  t.push_back(std::move(plan));
  t.push_back(Row("/resume", "cmd.resume"));
  t.push_back(Row("/rewind", "cmd.rewind"));
  SlashCommand skills = Row("/skills", "cmd.skills");
  skills.run = [](Model& m) { return ShowSkills(m); };
  t.push_back(std::move(skills));
  // The empty key makes CommandDescription fall back to the literal description set below.
  SlashCommand hooks = Row("/hooks", "");
  hooks.run = [](Model& m) { return ShowHooks(m); };
  hooks.description = "List active hooks (read-only, session-only disable)";
  t.push_back(std::move(hooks));
  t.push_back(Row("/ps", "cmd.ps"));
  t.push_back(Row("/stop", "cmd.stop"));
  t.push_back(Row("/models", "cmd.models"));
  t.push_back(Row("/status", "cmd.status"));
  t.push_back(Row("/remote-control", "cmd.remote_control"));
  t.push_back(Row("/team-tasks", "cmd.team_tasks"));
  t.push_back(Row("/language", "cmd.language"));
  t.push_back(Row("/voice", "cmd.voice"));
  t.push_back(Row("/rename", "cmd.rename"));
  t.push_back(Row("/memory", "cmd.memory"));
  t.push_back(Row("/login", "cmd.login"));
  SlashCommand btw = Row("/btw", "cmd.btw");
  btw.allow_while_running = true;
  btw.arg_hint_key = "btw.arg_hint";
  t.push_back(std::move(btw));
  SlashCommand plugin = Row("/plugin", "cmd.plugin");
  plugin.aliases = {"/plugins", "/marketplace"};
  plugin.run = [](Model& m) { return ShowPlugins(m); };
  t.push_back(std::move(plugin));
  SlashCommand reload = Row("/reload-plugins", "cmd.reload_plugins");
  reload.run = [](Model& m) { return ReloadPlugins(m); };
  t.push_back(std::move(reload));
  t.push_back(Row("/sandbox", "cmd.sandbox"));
  // Appended at start: the built-in prompt commands, then the two rows
  // that read the finished table.
  for (const command::BuiltinCommand& c : command::BuiltinCommands()) {
    // These rows get no handler here; `command` carries the name without its slash.
    t.push_back(SlashCommand{.name = "/" + c.name, .description = c.description, .command = c.name});
  }
  t.push_back(Row("/suggestion", "cmd.suggestion_on"));
  t.push_back(Row("/help", "cmd.help"));
  return t;
}

}  // namespace

const std::vector<SlashCommand>& SlashCommands() {
  static const std::vector<SlashCommand> table = BuildTable();
  return table;
}

const std::vector<std::string>& SlashCommandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const SlashCommand& row : SlashCommands()) out.push_back(row.name);
    return out;
  }();
  return names;
}

// Splits typed text into a row and its trimmed argument: "/rename  a b " gives the row "/rename"
// with "a b". An alias is compared with the whole text, so it comes without an argument.
CommandMatch FindCommand(std::string_view text) {
  for (const SlashCommand& row : SlashCommands()) {
    if (text == row.name) return {&row, {}};
    // The space must follow the name directly, so "/plugins" is not taken for "/plugin" plus "s"
    // and goes on to the alias check. The size test keeps the index in range.
    if (text.size() > row.name.size() && text.starts_with(row.name) &&
        text[row.name.size()] == ' ') {
      return {&row, std::string(base::TrimSpace(text.substr(row.name.size() + 1)))};
    }
    for (const std::string& alias : row.aliases) {
      if (text == alias) return {&row, {}};
    }
  }
  return {};
}

// Goes through FindCommand, so an alias gives its row's description; an unknown name gives an
// empty text. A translation key wins over a literal description.
std::string CommandDescription(std::string_view name) {
  const CommandMatch m = FindCommand(name);
  if (m.row == nullptr) return {};
  if (!m.row->desc_key.empty()) return i18n::T(m.row->desc_key);
  return m.row->description;
}

}  // namespace zedod::cli::tui::core
