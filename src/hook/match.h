// Matching one occurrence of an event against a matcher group: the compiled
// matcher and the expression view of a hook input. Used by MatcherGroup (in
// hook.h); exposed for the plugin loader's checks and for tests. Pure
// functions, any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "hook/hook.h"
#include "hook/matcherexpr/expr.h"

namespace re2 {
class RE2;
}

namespace zedod::hook {

namespace internal {

// What a matcher text compiles to: an expression over the input's view, or
// a test of the matcher target.
struct CompiledMatcher {
  enum class Kind { kAll, kNone, kNames, kRegex, kExpr };
  Kind kind = Kind::kNone;
  std::unordered_set<std::string> names;  // kNames
  std::shared_ptr<const re2::RE2> regex;  // kRegex
  matcherexpr::Expr expr;                 // kExpr

  bool Matches(std::string_view target, const Input& input) const;
};

CompiledMatcher CompileMatcher(std::string_view matcher);

}  // namespace internal

// The view an "expr:" matcher sees: value (the target), hook_event_name,
// session_id, cwd, transcript_path, tool and tool_name (both the tool name),
// notification_type, source, reason, trigger, agent_type, mcp_server_name,
// load_reason, error, command_name (all texts, empty when unset);
// zedod_permission_mode when set; tool_input and tool_output (from
// tool_response) when they decode as JSON objects.
base::json::Json InputToMap(std::string_view target, const Input& input);

}  // namespace zedod::hook
