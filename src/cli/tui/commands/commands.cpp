/*
 * Builds the table of slash commands once, finds the row for a typed text and gives a row's
 * description. BuildTable sets the order, and both the lookup and the list of names walk the table
 * in that order. Rows are constant after the build, so the one thing that changes, whether
 * suggestions are on, lives in a separate flag. CommandDescription goes through FindCommand and
 * then consults that flag for the /suggestion row. Handlers are only stored here, not run.
 */
#include "cli/tui/commands/commands.h"

#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/commands/cmd_plugins.h"
#include "cli/tui/model/model.h"
#include "command/command.h"

namespace zedod::cli::tui::core {

namespace {

// Whether next-action suggestions are on: the /suggestion row offers the
// opposite. UI thread.
bool& SuggestionRowOn() {
  static bool on = true;
  return on;
}

// The handler is a plain function pointer, so a lambda passed here must capture nothing and reach
// its state through the Model argument.
SlashCommand Row(std::string name, std::string key, platform::termui::Cmd (*handler)(Model&)) {
  SlashCommand row{.name = std::move(name), .desc_key = std::move(key)};
  row.run = handler;
  return row;
}

std::vector<SlashCommand> BuildTable() {
  std::vector<SlashCommand> t;
  t.push_back(Row("/agents", "cmd.agents", ShowAgents));
  t.push_back(Row("/clear", "cmd.clear", [](Model& m) { return m.ClearSession(); }));
  t.push_back(Row("/fork", "cmd.fork", [](Model& m) { return m.ShowFork(); }));
  t.push_back(Row("/mcp", "cmd.mcp", ShowMcp));
  t.push_back(Row("/plan", "cmd.plan", [](Model& m) { return m.TogglePlanMode(); }));
  t.push_back(Row("/resume", "cmd.resume", [](Model& m) { return m.ShowResume(); }));
  t.push_back(Row("/rewind", "cmd.rewind", [](Model& m) { return m.ShowRewind(); }));
  t.push_back(Row("/skills", "cmd.skills", ShowSkills));
  // The empty key makes CommandDescription fall back to the literal text, so this description is
  // not translated.
  SlashCommand hooks = Row("/hooks", "", ShowHooks);
  hooks.description = "List active hooks (read-only, session-only disable)";
  t.push_back(std::move(hooks));
  // ShowBackgroundProcesses yields no command, so the lambda returns an empty one to fit the
  // handler's signature.
  t.push_back(Row("/ps", "cmd.ps", [](Model& m) {
    m.ShowBackgroundProcesses();
    return termui::Cmd();
  }));
  t.push_back(Row("/stop", "cmd.stop", [](Model& m) {
    m.StopBackgroundProcess();
    return termui::Cmd();
  }));
  t.push_back(Row("/models", "cmd.models", [](Model& m) { return m.ShowModelSelector(); }));
  t.push_back(Row("/status", "cmd.status", ShowStatus));
  t.push_back(Row("/remote-control", "cmd.remote_control", ShowRemoteControl));
  t.push_back(Row("/team-tasks", "cmd.team_tasks", ShowTeam));
  t.push_back(Row("/language", "cmd.language", [](Model& m) { return m.ShowLanguageSelector(); }));
  t.push_back(Row("/voice", "cmd.voice", [](Model& m) { return m.ToggleVoice(); }));
  t.push_back(Row("/rename", "cmd.rename", [](Model& m) { return m.ShowRename(); }));
  t.push_back(Row("/memory", "cmd.memory", ShowMemory));
  t.push_back(Row("/login", "cmd.login", ShowLogin));
  SlashCommand btw = Row("/btw", "cmd.btw", [](Model& m) { return m.RunBtw(); });
  btw.allow_while_running = true;
  btw.arg_hint_key = "btw.arg_hint";
  t.push_back(std::move(btw));
  SlashCommand plugin = Row("/plugin", "cmd.plugin", ShowPlugins);
  plugin.aliases = {"/plugins", "/marketplace"};
  t.push_back(std::move(plugin));
  t.push_back(Row("/reload-plugins", "cmd.reload_plugins", ReloadPlugins));
  t.push_back(Row("/sandbox", "cmd.sandbox", ShowSandbox));
  // Appended at start: the built-in prompt commands, then the two rows
  // that read the finished table.
  for (const command::BuiltinCommand& c : command::BuiltinCommands()) {
    t.push_back(SlashCommand{.name = "/" + c.name, .description = c.description, .command = c.name});
  }
  t.push_back(Row("/suggestion", "cmd.suggestion_on", [](Model& m) { return m.ToggleSuggestion(); }));
  t.push_back(Row("/help", "cmd.help", ShowHelp));
  return t;
}

}  // namespace

// Built on the first call and kept until exit, so row pointers handed out by FindCommand stay
// valid.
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

void SetSuggestionCommandOn(bool on) { SuggestionRowOn() = on; }

CommandMatch FindCommand(std::string_view text) {
  for (const SlashCommand& row : SlashCommands()) {
    if (text == row.name) return {&row, {}};
    // The length test comes first so that the index after the name is in range. The blank is
    // required: "/plugins" starts with "/plugin" but its next character is "s", so it falls
    // through to the aliases.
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

std::string CommandDescription(std::string_view name) {
  const CommandMatch m = FindCommand(name);
  if (m.row == nullptr) return {};
  // The row's own key is fixed as the "on" text when the table is built, so this must come before
  // the general desc_key case.
  if (m.row->name == "/suggestion") {
    return i18n::T(SuggestionRowOn() ? "cmd.suggestion_on" : "cmd.suggestion_off");
  }
  if (!m.row->desc_key.empty()) return i18n::T(m.row->desc_key);
  return m.row->description;
}

}  // namespace zedod::cli::tui::core
