// Matcher expressions: the small boolean language behind "expr:" hook
// matchers, such as `tool_name == "Bash" && tool_input.command matches "^git "`.
//
// Parse turns the text into an Expr once; Eval answers it over the expression
// view of a hook input (a JSON object from text keys to values). Parsing is a
// pure function; an Expr is immutable apart from the compiled pattern each
// `matches` comparison caches under its own lock on first use, so one Expr may
// be evaluated from any number of threads at once. Called by the hook
// matcher (hook/match.h) and by the plugin loader, which checks and rewrites
// plugin matchers.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zedod::hook::matcherexpr {

namespace internal {
struct Node;
}

// A parsed expression. Cheap to copy: copies share the parsed tree (and the
// patterns its comparisons cached). A default Expr has no root and is false.
class Expr {
 public:
  Expr() = default;

  // The expression's value over `view`; never fails. A missing key, a walk
  // through a non-object and a pattern that does not compile make the value
  // empty or the comparison false.
  bool Eval(const base::json::Json& view) const;

 private:
  friend base::Result<Expr> Parse(std::string_view text);
  explicit Expr(std::shared_ptr<const internal::Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const internal::Node> root_;
};

// Whether `text`, without surrounding white space, is at least five bytes
// long and begins with "expr:" (case-sensitive).
bool HasExprPrefix(std::string_view text);

// Parses `text` (surrounding white space and one leading "expr:" removed,
// then surrounding white space again). Errors name byte offsets into that
// body: "matcherexpr: empty expression", "matcherexpr: unexpected trailing
// input at 9: \"== \\\"y\\\"\"", "matcherexpr: expected ')' at 7" and so on.
base::Result<Expr> Parse(std::string_view text);

}  // namespace zedod::hook::matcherexpr
