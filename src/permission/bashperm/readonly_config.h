// The flag configurations of the read-only check: for a command whose flags
// can write, run programs or reach a host the command line names, the only
// flags it may carry and an optional test of its arguments. Internal to the
// read-only check (readonly.cpp, readonly_tools.cpp); tables built once and
// only read, so any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission::bashperm {

using ConfigArgs = std::span<const std::string>;

// Whether a flag takes a value: none, a number or a text (both need one).
enum FlagArg { kFlagNone = 0, kFlagNumber = 1, kFlagText = 2 };

using FlagTable = std::map<std::string, FlagArg, std::less<>>;

struct CommandConfig {
  FlagTable safe_flags;
  // True means the arguments are dangerous. Its presence alone lets "--" pass.
  std::function<bool(ConfigArgs)> additional_check;
};

// A configuration from its flags of each kind and an optional check.
CommandConfig Flags(std::initializer_list<std::string_view> none,
                    std::initializer_list<std::string_view> number,
                    std::initializer_list<std::string_view> text,
                    std::function<bool(ConfigArgs)> check = nullptr);

// The positional arguments of `args` under `flags`: what is neither a flag nor
// a flag's value, and everything after "--".
std::vector<std::string_view> Positionals(ConfigArgs args, const FlagTable& flags);

// The configurations of the package and container tools (file, npm, pip,
// docker, go list), keyed by their one- or two-word command key.
std::map<std::string, CommandConfig, std::less<>> ToolConfigs();

}  // namespace zedod::permission::bashperm
