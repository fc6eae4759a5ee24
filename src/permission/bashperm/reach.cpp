/*
 * Works out from an argument vector which files a command reads and writes and which of its words
 * make it run a program. The base name of the first word picks the git or the general route.
 * ParseOptions sorts words into options and positionals by the tables it is given, and AddReach
 * turns those into entries, leaving the program's own positional rule until last. Functions here
 * only append to the caller's Reach, so several passes can fill the same one.
 */
#include "permission/bashperm/reach.h"

#include <algorithm>
#include <cctype>

#include "permission/bashperm/reach_table.h"

namespace zedod::permission::bashperm {
namespace {

// npm and its kin read `--Script_Shell` as `--script-shell`.
std::string FoldNpmName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Beginnings shorter than this name no option (npm's abbreviations).
size_t MinimumBeginning(Style style) { return style == Style::kNpm ? 3 : 1; }

// The long option `name` (without dashes and value): an exact name first,
// then, where the program takes beginnings, the furthest-reaching option that
// `name` begins; nothing for an option the tables do not know.
const Option* FindLong(std::string_view written, std::span<const std::span<const Option>> tables,
                       Style style) {
  const std::string name = style == Style::kNpm ? FoldNpmName(written) : std::string(written);
  const bool go = style == Style::kGo;
  for (std::span<const Option> table : tables) {
    for (const Option& o : table) {
      // Outside the Go style a one-letter name is a short option, so `--n` must not match it.
      if ((go || o.name.size() > 1) && o.name == name) return &o;
    }
  }
  // Go flags take no beginnings. The minimum also stops an empty name, as in `--=x`, which would
  // otherwise begin every option.
  if (go || name.size() < MinimumBeginning(style)) return nullptr;
  const Option* best = nullptr;
  for (std::span<const Option> table : tables) {
    for (const Option& o : table) {
      if (o.name.size() < 2) continue;
      const bool beginning = o.name.starts_with(name);
      const bool dotted = style == Style::kNpm && name.size() > o.name.size() &&
                          name.starts_with(o.name) && name[o.name.size()] == '.';
      // An ambiguous beginning is judged by its most serious reading. This relies on the order of
      // the values in Does; on a tie the earlier entry stays.
      if ((beginning || dotted) && (best == nullptr || o.does > best->does)) best = &o;
    }
  }
  return best;
}

const Option* FindShort(char letter, std::span<const std::span<const Option>> tables) {
  for (std::span<const Option> table : tables) {
    for (const Option& o : table) {
      if (o.name.size() == 1 && o.name[0] == letter) return &o;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool Parsed::Has(std::string_view name) const {
  // Unknown options are kept with a null option, hence the test. An abbreviated option is found
  // under its full table name.
  return std::any_of(options.begin(), options.end(), [&](const SeenOption& s) {
    return s.option != nullptr && s.option->name == name;
  });
}

bool IsAssignmentWord(std::string_view word) {
  const size_t eq = word.find('=');
  // `A=1` and `A=` are assignments; `=x`, `1a=b` and `a-b=c` are not.
  if (eq == 0 || eq == std::string_view::npos) return false;
  const auto letter = [](char c) {
    return c == '_' || std::isalpha(static_cast<unsigned char>(c)) != 0;
  };
  const auto name_char = [&](char c) {
    return letter(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  return letter(word[0]) &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

Parsed ParseOptions(std::span<const std::string> argv, size_t from,
                    std::span<const std::span<const Option>> tables, Style style) {
  Parsed p;
  p.argv = argv;
  bool options = true;  // before "--"
  for (size_t i = from; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    // A lone `-` is a positional, and a positional does not end the options: later words with a
    // dash are still parsed.
    if (!options || w.size() < 2 || w[0] != '-') {
      p.positionals.push_back(i);
      continue;
    }
    if (style == Style::kGo || w.starts_with("--")) {
      const std::string_view body = w.substr(w.starts_with("--") ? 2 : 1);
      const size_t eq = body.find('=');
      const Option* o = FindLong(body.substr(0, eq), tables, style);
      // The index is stored before `i` can move on to a value, so it names the option's own word.
      SeenOption seen{o, i, std::nullopt};
      if (eq != std::string_view::npos) {
        seen.value = body.substr(eq + 1);
      } else if (o != nullptr && o->takes == Takes::kValue && i + 1 < argv.size()) {
        // The next word is taken whatever it looks like, so a `--` here is a value and does not
        // end the options.
        seen.value = argv[++i];
      }
      p.options.push_back(seen);
      continue;
    }
    // A group of short options; one that takes a value ends the group, and
    // the rest of the word, or else the next word, is its value.
    for (size_t j = 1; j < w.size(); ++j) {
      // If `n` takes nothing and `o` takes a value, `-nofile` gives `n`, then `o` with `file`;
      // `-no file` gives the same. An unknown letter does not end the group.
      const Option* o = FindShort(w[j], tables);
      SeenOption seen{o, i, std::nullopt};
      if (o != nullptr && o->takes != Takes::kNothing) {
        if (j + 1 < w.size()) {
          seen.value = w.substr(j + 1);
        } else if (o->takes == Takes::kValue && i + 1 < argv.size()) {
          seen.value = argv[++i];
        }
        p.options.push_back(seen);
        break;
      }
      p.options.push_back(seen);
    }
  }
  return p;
}

void AddReach(const Parsed& parsed, const Program& program, Reach& reach) {
  for (const SeenOption& s : parsed.options) {
    if (s.option == nullptr) continue;
    // A missing or empty value names no file, so it adds nothing to reads or writes.
    const bool valued = s.value && !s.value->empty();
    switch (s.option->does) {
      case Does::kReads:
        if (valued) reach.reads.emplace_back(*s.value);
        break;
      case Does::kWrites:
        if (valued) reach.writes.emplace_back(*s.value);
        break;
      case Does::kRuns:
        // Recorded even without a value, and as the option's position, not the program's name.
        reach.runs.push_back(s.index);
        break;
      case Does::kFlag:
      case Does::kValue:
        break;
    }
  }
  if (program.variables) {
    // A command-line variable counts wherever it stands, "--" or not.
    for (size_t i : parsed.positionals) {
      if (IsAssignmentWord(parsed.argv[i])) reach.runs.push_back(i);
    }
  }
  if (program.positionals != nullptr) program.positionals(parsed, reach);
}

void AddProgramReach(std::span<const std::string> argv, const Program& program, Reach& reach) {
  const std::span<const Option> tables[] = {program.options};
  // Parsing starts at 1 to leave out the program name.
  AddReach(ParseOptions(argv, 1, tables, program.style), program, reach);
}

void AllPositionalsWrite(const Parsed& parsed, Reach& reach) {
  for (size_t i : parsed.positionals) reach.writes.push_back(parsed.argv[i]);
}

void PositionalsAfterFirstWrite(const Parsed& parsed, Reach& reach) {
  // `k` counts positionals, not words of argv: for `a b c` this adds `b` and `c`, and for one or
  // none it adds nothing.
  for (size_t k = 1; k < parsed.positionals.size(); ++k) reach.writes.emplace_back(parsed.Word(k));
}

void PositionalsRead(const Parsed& parsed, Reach& reach) {
  for (size_t i : parsed.positionals) reach.reads.push_back(parsed.argv[i]);
}

Reach CommandReach(std::span<const std::string> argv) {
  Reach reach;
  if (argv.empty()) return reach;
  const std::string_view name = BaseName(argv[0]);
  // Comparing the base name makes `/usr/bin/git` take the same route as `git`.
  if (name == "git") {
    AddGitReach(argv, reach);
  } else {
    AddToolReach(name, argv, reach);
  }
  return reach;
}

}  // namespace zedod::permission::bashperm
