/*
 * Turns command-line arguments into values in variables the caller owns. Registration stores, for
 * each flag, its usage text and a setter that holds a pointer to the caller's variable, so that
 * variable must outlive the last Parse. Parse walks the arguments from the left, finds each flag
 * by name and hands the value's text to the setter, which returns "" or the reason for refusing
 * it. Values are written as they are met, so flags set before a failing one keep their new values.
 */
#include "cli/flagset/flagset.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/strconv.h"

namespace zedod::cli {
namespace {

// The boolean spellings a switch accepts after "=".
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// An integer with an optional sign and a 0x, 0o, 0b or 0 (octal) prefix;
// "" on success, else "parse error" or "value out of range".
std::string ParseInteger(std::string_view s, int64_t min, int64_t max, int64_t* out) {
  // The sign is taken off first, so a prefix may follow it: "-0x10" gives -16. A second sign, as
  // in "--5", is left in the digits and refused as a parse error.
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "010" is octal and gives 8, while "08" is refused because 8 is no
  // octal digit.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16, digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  // Catches "", a bare sign and a bare prefix such as "0x".
  if (digits.empty()) return "parse error";
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Checked before the range, because on overflow from_chars still moves past all the digits. A
  // number that is both too long and followed by stray text is thus a parse error.
  if (end != digits.data() + digits.size()) return "parse error";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "parse error";
  // Adding 1 to min before negating avoids overflow: for the 64-bit minimum, -(min + 1) is
  // 9223372036854775807, and the final 1 is added unsigned. `out` is written only once the range
  // check has passed.
  if (negative) {
    // -min is max + 1 for the two's-complement ranges used here.
    uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (magnitude > limit) return "value out of range";
    *out = magnitude == limit ? min : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(max)) return "value out of range";
    *out = static_cast<int64_t>(magnitude);
  }
  return "";
}

}  // namespace

void FlagSet::Add(Flag flag) { flags_.push_back(std::move(flag)); }

// A linear search in order of registration, so the first of two flags with one name wins. The
// pointer is good until the next Add, which may move the flags.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The default text is taken from the target now, at registration. False gives "", which makes
// Defaults leave out the "(default ...)" part.
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Add({std::move(name), std::move(usage), "", *target ? "true" : "", true,
       [target](std::string_view v) -> std::string {
         auto b = ParseBool(v);
         if (!b) return "parse error";
         *target = *b;
         return "";
       }});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Add({std::move(name), std::move(usage), "string", target->empty() ? "" : base::Quote(*target),
       false, [target](std::string_view v) -> std::string {
         *target = std::string(v);
         return "";
       }});
}

void FlagSet::Int(std::string name, int* target, std::string usage) {
  Add({std::move(name), std::move(usage), "int", *target ? std::to_string(*target) : "", false,
       [target](std::string_view v) -> std::string {
         int64_t n = 0;
         // The flag's integers are 64-bit, as the command line has always
         // taken them; a value beyond int is out of range here.
         std::string err =
             ParseInteger(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &n);
         if (err.empty()) *target = static_cast<int>(n);
         return err;
       }});
}

// ParseInteger writes straight into the target, which a refused value leaves unchanged.
void FlagSet::Int64(std::string name, int64_t* target, std::string usage) {
  Add({std::move(name), std::move(usage), "int", *target ? std::to_string(*target) : "", false,
       [target](std::string_view v) -> std::string {
         return ParseInteger(v, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), target);
       }});
}

// Registered as a switch so that Parse never takes the next argument as its value. Parse hands a
// bare switch the text "true", which is why that text maps to an empty value; "=false" is ordinary
// text here.
void FlagSet::OptionalString(std::string name, OptionalStringFlag* target, std::string usage) {
  Add({std::move(name), std::move(usage), "", "", true,
       [target](std::string_view v) -> std::string {
         target->set = true;
         target->value = v == "true" ? "" : std::string(v);
         return "";
       }});
}

// Appends to what the target already holds; nothing clears it first.
void FlagSet::StringSlice(std::string name, std::vector<std::string>* target, std::string usage) {
  Add({std::move(name), std::move(usage), "value", "", false,
       [target](std::string_view v) -> std::string {
         target->emplace_back(v);
         return "";
       }});
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string* complaint) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" count as positional and stay in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *complaint = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    // Step past the flag now, so that `i` already points at a possible separate value.
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "-p=a=b" gives the value "a=b". "-p=" has a value, the empty
    // one, and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a registered "h" or "help" flag takes
      // precedence.
      if (name == "help" || name == "h") return Outcome::kHelp;
      *complaint = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    if (flag->is_bool) {
      std::string err = flag->set(has_value ? value : "true");
      if (!err.empty()) {
        *complaint = "invalid boolean value " + base::Quote(value) + " for -" + std::string(name) +
                     ": " + err;
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) {
        *complaint = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // The next argument is taken even if it starts with a dash, which lets negative numbers and
      // texts like "-x" through.
      value = args[i++];
    }
    if (std::string err = flag->set(value); !err.empty()) {
      *complaint =
          "invalid value " + base::Quote(value) + " for flag -" + std::string(name) + ": " + err;
      return Outcome::kError;
    }
  }
  // Reached only on success; after kHelp or kError, Args() still returns what it held before.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help";
}

// Scans the text without knowing the flags, and goes on past positional arguments, where Parse
// would stop.
bool AsksForHelp(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (IsHelpFlag(a)) return true;
  }
  return false;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + Defaults(); }

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  // Sorting pointers leaves the registration order of the flags themselves alone.
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->type_name.empty()) line += " " + f->type_name;
    // Only a one-letter switch fits in 4 characters ("  -v") and keeps its usage on the same line.
    // "  -p string" is longer and moves it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->default_text.empty()) line += " (default " + f->default_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace zedod::cli
