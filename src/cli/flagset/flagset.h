// The command line's flag parser, with the rules scripts rely on: "-x" and
// "--x" alike, "-x=v" or "-x v", a boolean flag set by its bare name or by
// "=true"/"=false", parsing stops at the first argument that is not a flag
// (or after "--"), and the complaints "flag provided but not defined: -x",
// "flag needs an argument: -x", "invalid value ... for flag -x: ...".
//
// Used by the process entry on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli {

// A text flag that may also be given bare: `set` tells that it was given; a
// bare flag (or "=true") leaves `value` empty.
struct OptionalStringFlag {
  bool set = false;
  std::string value;
};

// Whether `arg` asks for help: "-h", "-help", "--h" or "--help".
bool IsHelpFlag(std::string_view arg);
// Whether any of `args` before a "--" asks for help.
bool AsksForHelp(std::span<const std::string> args);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int* target, std::string usage);
  void Int64(std::string name, int64_t* target, std::string usage);
  void OptionalString(std::string name, OptionalStringFlag* target, std::string usage);
  // Each occurrence appends its text.
  void StringSlice(std::string name, std::vector<std::string>* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError, `complaint` holds
  // the parser's message (without line break).
  Outcome Parse(std::span<const std::string> args, std::string* complaint);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and the flag list, sorted by name.
  std::string Usage() const;
  // The flag list alone, sorted by name.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string type_name;  // "" for switches
    std::string default_text;
    bool is_bool = false;
    // Returns "" on success, else the reason the value was refused.
    std::function<std::string(std::string_view)> set;
  };
  void Add(Flag flag);
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace zedod::cli
