/*
 * Decides whether a simple command must be refused an automatic verdict, by running separate tests
 * over its words and its source text. HasUnsafeCommandSemantics joins them with a short-circuit
 * or, so one hit is enough and their order does not change the answer. Tests on `argv` look at
 * single words, while those on `text` depend on quotes and line breaks. The two compiled patterns
 * are built on first use and shared from then on.
 */
#include "permission/bashperm/semantics.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace zedod::permission::bashperm {
namespace {

const RE2& JqSystemPattern() {
  // The `\b` requires `system` to start a word, so `filesystem(` does not match, while `SYSTEM (`
  // does.
  static const RE2 re(R"((?i)\bsystem\s*\()");
  return re;
}

const RE2& CommentLinePattern() {
  static const RE2 re(R"((?m)^\s*#)");
  return re;
}

bool IsJq(std::span<const std::string> argv) {
  return !argv.empty() && base::EqualFoldASCII(argv[0], "jq");
}

bool IsJqSystem(std::span<const std::string> argv) {
  if (!IsJq(argv)) return false;
  // The arguments are joined with spaces so that one search covers them all, and a match may span
  // two words, as with `system` followed by `(`.
  std::string rest;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) rest.push_back(' ');
    rest += argv[i];
  }
  return RE2::PartialMatch(rest, JqSystemPattern());
}

bool IsUnsafeCommandName(std::string_view name) {
  return name.find_first_of("$` \n") != std::string_view::npos;
}

// Builtins that read some of their arguments as variable names, array
// subscripts or arithmetic expressions, and so run the command substitutions
// inside them, quoted or not: `test -v 'a[$(cmd)]'`, `printf -v`, `read`,
// `let`, the declaration family.
constexpr std::string_view kNameEvaluatingBuiltins[] = {
    "read",    "unset", "test",   "[",        "[[",      "printf",    "let",     "declare",
    "typeset", "local", "export", "readonly", "mapfile", "readarray", "getopts", "wait"};

// Words that run the builtin named after them (`builtin test`, `command -p
// read`, `time let`).
bool RunsBuiltinAfter(std::string_view word) {
  return word == "builtin" || word == "command" || word == "time" || word == "-p" || word == "--";
}

bool HasNameCharacters(std::string_view word) {
  return word.find_first_of("$`[]") != std::string_view::npos;
}

// Steps over words such as `command -p` to reach the builtin's name, then checks the arguments
// behind it. For `command -p read 'a[0]'` the name is at index 2 and `a[0]` is a hit because of
// its brackets.
bool IsBashNameParameterInjection(std::span<const std::string> argv) {
  size_t at = 0;
  while (at < argv.size() && RunsBuiltinAfter(argv[at])) ++at;
  if (at >= argv.size()) return false;
  const std::string_view name = argv[at];
  if (std::find(std::begin(kNameEvaluatingBuiltins), std::end(kNameEvaluatingBuiltins), name) ==
      std::end(kNameEvaluatingBuiltins)) {
    return false;
  }
  const std::span<const std::string> args = argv.subspan(at + 1);
  // `test` and `[` evaluate the operand of -v and -R only; printf the name
  // after -v (also written against it); the others take names throughout.
  const bool test = name == "test" || name == "[";
  const bool printf = name == "printf";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // For these the remaining operands are plain data, so `test -n 'a[0]'` passes while `test -v
    // 'a[0]'` is a hit.
    if (test || printf) {
      const bool takes_name = a == "-v" || (test && a == "-R");
      if (takes_name && i + 1 < args.size() && HasNameCharacters(args[i + 1])) return true;
      // The size check leaves a bare `-v` to the test above, which looks at the next word; this
      // one handles `-va[0]`.
      if (printf && a.size() > 2 && a.starts_with("-v") && HasNameCharacters(a)) return true;
      continue;
    }
    if (HasNameCharacters(a)) return true;
  }
  return false;
}

bool IsJqFileReadFlag(std::span<const std::string> argv) {
  if (!IsJq(argv)) return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (a == "-f" || a == "--from-file" || a == "--rawfile" || a.starts_with("--from-file=") ||
        a.starts_with("--rawfile=")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasDangerousGitFlags(std::span<const std::string> argv) {
  if (argv.empty() || !base::EqualFoldASCII(argv[0], "git")) return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    // Prefix tests catch both spellings of the long options, with the value attached by `=` or in
    // the next word.
    if (a == "-c" || a.starts_with("-c=") || a.starts_with("--exec-path") ||
        a.starts_with("--config-env")) {
      return true;
    }
    // Ends at the first word without a dash, so the `-c` in `git log -c` is not counted as a
    // global option.
    if (a == "--" || !a.starts_with("-")) break;
  }
  return false;
}

bool HasHiddenCommandComment(std::string_view text) {
  if (text.find('#') == std::string_view::npos) return false;
  if (text.find('\n') != std::string_view::npos) {
    size_t start = 0;
    // The `<=` lets an empty last line be looked at when the text ends in a line feed; `start`
    // then becomes size + 1 and the loop ends.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (base::TrimSpace(text.substr(start, end - start)).starts_with('#')) return true;
      start = end + 1;
    }
    return false;
  }
  return RE2::PartialMatch(text, CommentLinePattern());
}

bool HasUnsafeCommandSemantics(const SimpleCommand& command) {
  const std::vector<std::string>& argv = command.argv;
  // Must come first, because the tests below read `argv[0]`.
  if (argv.empty()) return false;
  return IsJqSystem(argv) || IsUnsafeCommandName(argv[0]) || IsBashNameParameterInjection(argv) ||
         IsJqFileReadFlag(argv) || ContainsUnquotedExpansion(command.text) ||
         HasDangerousGitFlags(argv) || HasHiddenCommandComment(command.text);
}

// Scans once while tracking quotes. The shell expands `$` inside double quotes but not globs, so
// `"$x"` and a bare `*` are hits, while `'$x'`, `"*"` and `\$x` are not.
bool ContainsUnquotedExpansion(std::string_view text) {
  bool escaped = false, in_single = false, in_double = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    // A backslash is literal inside single quotes, so the quote that ends `'a\'` still closes it.
    if (c == '\\' && !in_single) {
      escaped = true;
      continue;
    }
    if (c == '\'' && !in_double) {
      in_single = !in_single;
      continue;
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
      continue;
    }
    if (!in_single && c == '$' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_' ||
          n == '@' || n == '*' || n == '#' || n == '?' || n == '!' || n == '$' || n == '-') {
        return true;
      }
    }
    if (!in_single && !in_double && (c == '*' || c == '?' || c == '[' || c == ']')) return true;
  }
  return false;
}

}  // namespace zedod::permission::bashperm
