// The parser backend over the vendored tree-sitter runtime and bash grammar.
//
// Each ParseRaw call creates its own parser, parses the command with no
// earlier tree, copies the tree into a SyntaxTree under the node limit and
// releases the parser and its tree before returning, so one backend value
// serves any number of threads at once. The clock only measures the time
// budget; tests pass one that they move.
#pragma once

#include "base/clock.h"
#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {

class TreeSitterBackend final : public ParserBackend {
 public:
  explicit TreeSitterBackend(const base::Clock& clock = base::SystemClock()) : clock_(&clock) {}

  // "aborted" when the command is longer than the length limit, the tree has
  // more nodes than the node limit, or parsing outlasts the time limit;
  // "unavailable" when the grammar cannot be loaded; "error" when the parser
  // gives no tree.
  RawParseResult ParseRaw(std::string_view command, const ParseBudget& budget) const override;

 private:
  const base::Clock* clock_;
};

// Reasons of the backend's answers.
inline constexpr std::string_view kReasonTooLong = "command exceeds maximum length budget";
inline constexpr std::string_view kReasonTooManyNodes = "command exceeds node budget";
inline constexpr std::string_view kReasonTooSlow = "command exceeds parse time budget";

}  // namespace zedod::permission::bashperm
