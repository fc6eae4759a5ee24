/*
 * Decides whether a name is reserved by a linear scan of a fixed list, and serves the prompt
 * commands from a table that is filled on the first call. Find walks that same table, so whichever
 * of the two is called first also fetches the prompt text.
 */
#include "command/command.h"

#include <algorithm>
#include <array>
#include <vector>

#include "prompt/prompt.h"

namespace zedod::command {
namespace {

// The size is written out: an extra name fails to compile, but a missing one leaves an empty view
// at the end, and IsReserved("") would turn true.
constexpr std::array<std::string_view, 27> kReserved = {
    "agents",     "clear",      "continue",       "exit",   "fork",   "help",   "hooks",  "init",
    "language",   "login",      "logout",         "mcp",    "memory", "models", "plan",   "plugin",
    "plugins",    "quit",       "remote-control", "rename", "resume", "rewind", "skills", "status",
    "suggestion", "team-tasks", "voice",
};

}  // namespace

bool IsReserved(std::string_view name) {
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

std::span<const std::string_view> ReservedNames() { return kReserved; }

std::span<const BuiltinCommand> BuiltinCommands() {
  // A function-local static is initialised once even under concurrent first calls, and the
  // returned span points into it.
  static const std::vector<BuiltinCommand> commands = {
      {.name = "init",
       .description = "Analyze codebase and create/update AGENTS.md",
       .prompt = prompt::Text(prompt::kInitCommand)},
  };
  return commands;
}

std::optional<BuiltinCommand> Find(std::string_view name) {
  for (const BuiltinCommand& c : BuiltinCommands()) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

}  // namespace zedod::command
