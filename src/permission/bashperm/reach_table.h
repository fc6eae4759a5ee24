// The option tables behind CommandReach (reach.h): for each known program,
// which of its options take a value and whether that value is a file it
// reads, a file or folder it writes, or a program, hooks or templates folder,
// configuration or other project it runs; and what its positional arguments
// are. Internal to the reach judgement (reach.cpp, reach_git.cpp,
// reach_tools.cpp); the tables are constant and only read, so any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bashperm/reach.h"

namespace zedod::permission::bashperm {

// What an option's value (or the option itself) reaches. Ordered from least
// to most: where an abbreviation fits several options, the one that reaches
// furthest is assumed.
enum class Does { kFlag, kValue, kReads, kWrites, kRuns };

// Whether an option takes a value. An optional value is only ever attached
// (`--name=value`, `-xvalue`), never the next word.
enum class Takes { kNothing, kValue, kOptional };

struct Option {
  std::string_view name;  // one letter for a short option, else the long name
  Does does;
  Takes takes;
};

// Table entries: a flag, a harmless value, a file read, a file or folder
// written, a program (or what names one) run, and one run with no value or an
// optional one.
constexpr Option Flag(std::string_view n) { return {n, Does::kFlag, Takes::kNothing}; }
constexpr Option Val(std::string_view n) { return {n, Does::kValue, Takes::kValue}; }
constexpr Option ReadsFile(std::string_view n) { return {n, Does::kReads, Takes::kValue}; }
constexpr Option WritesFile(std::string_view n) { return {n, Does::kWrites, Takes::kValue}; }
constexpr Option Runs(std::string_view n) { return {n, Does::kRuns, Takes::kValue}; }
constexpr Option RunsFlag(std::string_view n) { return {n, Does::kRuns, Takes::kNothing}; }
constexpr Option RunsMaybe(std::string_view n) { return {n, Does::kRuns, Takes::kOptional}; }

// How a program spells its long options.
enum class Style {
  kGnu,  // `--name[=value]` or `--name value`, any unambiguous beginning; grouped `-xyz`
  kNpm,  // as kGnu, but beginnings of three letters or more, letter case and "_" ignored,
         // and `--name.key` for a dotted family
  kGo,   // `-name[=value]` or `--name[=value]` or `-name value`, whole names only
};

// One option as the command line gives it.
struct SeenOption {
  const Option* option;  // nullptr for one the table does not know
  size_t index;          // of its word in the vector
  std::optional<std::string_view> value;
};

// A vector parsed under a program's table.
struct Parsed {
  std::vector<SeenOption> options;
  std::vector<size_t> positionals;  // indexes in the vector, in order
  std::span<const std::string> argv;

  bool Has(std::string_view name) const;
  std::string_view Word(size_t positional) const { return argv[positionals[positional]]; }
};

// What a program's positional arguments reach, given the parsed vector.
using PositionalRule = void (*)(const Parsed& parsed, Reach& reach);

struct Program {
  std::string_view name;  // the program, or "git <subcommand>"
  std::span<const Option> options;
  Style style = Style::kGnu;
  PositionalRule positionals = nullptr;
  // Command-line variables (`CC=prog`) change what its recipes run.
  bool variables = false;
};

// Parses `argv[from..]` (from > 0: the program's name and whatever came before
// are left alone) under `tables` in order, "--" ending the options.
Parsed ParseOptions(std::span<const std::string> argv, size_t from,
                    std::span<const std::span<const Option>> tables, Style style);

// Adds what the seen options reach, and then what the program's rule says of
// its positional arguments.
void AddReach(const Parsed& parsed, const Program& program, Reach& reach);

// Parses `argv` under the program's own table and adds what it reaches.
void AddProgramReach(std::span<const std::string> argv, const Program& program, Reach& reach);

// Positional rules shared by several tables.
void AllPositionalsWrite(const Parsed& parsed, Reach& reach);
void PositionalsAfterFirstWrite(const Parsed& parsed, Reach& reach);
void PositionalsRead(const Parsed& parsed, Reach& reach);

// Whether `word` is a shell assignment (`NAME=value`).
bool IsAssignmentWord(std::string_view word);
// The last component of a program's path ("/usr/bin/git" is "git").
std::string_view BaseName(std::string_view path);

// What a git command line reaches: git's own options, then its subcommand's.
void AddGitReach(std::span<const std::string> argv, Reach& reach);

// What a command of one of the other known programs reaches; false when no
// table knows `name`.
bool AddToolReach(std::string_view name, std::span<const std::string> argv, Reach& reach);

}  // namespace zedod::permission::bashperm
