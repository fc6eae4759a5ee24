// Slash commands: the reserved names of the built-in commands and the
// built-in prompt commands (commands that expand into a fixed prompt).
//
// Built once on first use (the prompt library must be usable by then) and
// read-only afterwards; safe on any thread. Called by the interactive front
// end's command table and by the agent when a user message carries a command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zedod::command {

// Whether `name` is one of the 27 names kept for the built-in slash commands
// (exact match, without the leading "/").
bool IsReserved(std::string_view name);
std::span<const std::string_view> ReservedNames();

struct BuiltinCommand {
  std::string name;
  std::string description;
  std::string prompt;
};

// The built-in prompt commands: only "init".
std::span<const BuiltinCommand> BuiltinCommands();

// The built-in prompt command with exactly this name (no "/", same case).
std::optional<BuiltinCommand> Find(std::string_view name);

}  // namespace zedod::command
