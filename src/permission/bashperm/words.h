// Word values: what bash makes of one word of a command line that the analyser
// accepted, by quote removal alone. Internal to the bash analyser (ast.cpp).
//
// Only the forms whose value is known without running anything are accepted:
// plain characters, backslash escapes, line continuations, single quotes and
// double quotes without expansions. A word that bash would expand (a
// parameter, a command or arithmetic substitution, `$'...'`, `$"..."`, a tilde
// prefix, braces with a comma or `..`, a glob character) has no value here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zedod::permission::bashperm {

// Reasons a word has no value; each is also the analysis's reason text.
inline constexpr std::string_view kReasonArgumentExpansion =
    "command argument contains variable or command expansion";
inline constexpr std::string_view kReasonBraceExpansion =
    "command contains brace expansion (too complex for automatic analysis)";
inline constexpr std::string_view kReasonUnsafeSemantics =
    "command has unsafe bash semantics for automatic analysis";
inline constexpr std::string_view kReasonQuoting =
    "command contains unsupported quoting (too complex for automatic analysis)";

// The value of the word whose source text is `raw`, or the reason it has none.
// A tilde is refused at the start and after every unquoted "=" or ":", which
// covers bash's tilde prefixes in arguments and in assignment values alike.
std::expected<std::string, std::string_view> WordValue(std::string_view raw);

// `text` without one pair of enclosing matching quotes (double or single), when
// it has at least two bytes.
std::string_view StripOneQuotePair(std::string_view text);

}  // namespace zedod::permission::bashperm
