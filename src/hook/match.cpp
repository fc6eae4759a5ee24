/*
 * Picks the handlers to run for one occurrence of an event. FindHandlersForInput asks the event's
 * groups in turn; a group compiles its matcher text on first need, and the result tests either the
 * target or, for an expression, the JSON view built by InputToMap. The compiled form is cached in
 * the group under one lock shared by all groups, and copies take the cached pointer along. The
 * cache is not keyed by the text, so a group's matcher must be settled before its first match.
 */
#include "hook/match.h"

#include <re2/re2.h>

#include <mutex>

namespace zedod::hook {

using base::json::Json;

namespace internal {

namespace {

// Letters, digits, "_" and "|" only (ASCII: any other code point, multi-byte
// ones included, makes the text a regular expression).
bool IsNameList(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '|';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The order of the tests matters: "*" alone is not a valid regular expression, and an "expr:" text
// would otherwise be compiled as one. m starts as kNone, so a text that fails to parse or compile
// matches nothing.
CompiledMatcher CompileMatcher(std::string_view matcher) {
  CompiledMatcher m;
  if (matcher.empty() || matcher == "*") {
    m.kind = CompiledMatcher::Kind::kAll;
    return m;
  }
  if (matcherexpr::HasExprPrefix(matcher)) {
    // A text that does not parse matches nothing; the plugin loader reports it.
    if (auto expr = matcherexpr::Parse(matcher)) {
      m.kind = CompiledMatcher::Kind::kExpr;
      m.expr = std::move(*expr);
    }
    return m;
  }
  // A plain name must equal the target, so "Bash" does not match "BashOutput". One character
  // outside the list, as in "Bash.*", switches to an unanchored search.
  if (IsNameList(matcher)) {
    m.kind = CompiledMatcher::Kind::kNames;
    size_t from = 0;
    for (;;) {
      // For "Edit|Write" the first bar is at 4, giving "Edit" and from = 5; the next find gives
      // npos, so the rest, "Write", is taken and the loop ends.
      const size_t bar = matcher.find('|', from);
      const auto name = matcher.substr(from, bar == std::string_view::npos ? bar : bar - from);
      // Empty pieces are dropped, so "Edit|" does not match an empty target and "|||" matches
      // nothing.
      if (!name.empty()) m.names.emplace(name);
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    return m;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(matcher.data(), matcher.size()), options);
  if (re->ok()) {
    m.kind = CompiledMatcher::Kind::kRegex;
    m.regex = std::move(re);
  }
  return m;
}

bool CompiledMatcher::Matches(std::string_view target, const Input& input) const {
  switch (kind) {
    case Kind::kAll:
      return true;
    case Kind::kNone:
      return false;
    case Kind::kNames:
      return names.contains(std::string(target));
    case Kind::kRegex:
      // PartialMatch looks anywhere in the target: "Bash(git.*)" matches "xBashgit". A matcher
      // needs ^ and $ to cover the whole text.
      return re2::RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), *regex);
    case Kind::kExpr:
      return expr.Eval(InputToMap(target, input));
  }
  return false;
}

}  // namespace internal

Json InputToMap(std::string_view target, const Input& input) {
  Json view = Json::object();
  auto text = [&](const char* key, std::string_view value) { view[key] = std::string(value); };
  text("value", target);
  text("hook_event_name", input.hook_event_name);
  text("session_id", input.session_id);
  text("cwd", input.cwd);
  text("transcript_path", input.transcript_path);
  text("tool", input.tool_name);
  text("tool_name", input.tool_name);
  text("notification_type", input.notification_type);
  text("source", input.source);
  text("reason", input.reason);
  text("trigger", input.trigger);
  text("agent_type", input.agent_type);
  text("mcp_server_name", input.mcp_server_name);
  text("load_reason", input.load_reason);
  text("error", input.error);
  text("command_name", input.command_name);
  if (!input.zedod_permission_mode.empty()) {
    text("zedod_permission_mode", input.zedod_permission_mode);
  }
  auto object = [&](const char* key, const base::json::RawJson& raw) {
    if (raw.empty()) return;
    auto v = base::json::Parse(raw.text);
    // Other JSON, such as [1], and text that does not parse leave the key out, so paths below it
    // resolve to empty text.
    if (v && v->is_object()) view[key] = std::move(*v);
  };
  object("tool_input", input.tool_input);
  object("tool_output", input.tool_response);
  return view;
}

namespace {
// The one lock under which every group publishes its compiled matcher.
std::mutex& MatcherLock() {
  static std::mutex mu;
  return mu;
}
}  // namespace

MatcherGroup::MatcherGroup(const MatcherGroup& other) : matcher(other.matcher), hooks(other.hooks) {
  // Compiled() may fill other.compiled_ from another thread even though other is const, so reading
  // it needs the lock. matcher and hooks are not guarded by it.
  std::lock_guard lock(MatcherLock());
  compiled_ = other.compiled_;
}

MatcherGroup& MatcherGroup::operator=(const MatcherGroup& other) {
  if (this == &other) return *this;
  matcher = other.matcher;
  hooks = other.hooks;
  std::lock_guard lock(MatcherLock());
  compiled_ = other.compiled_;
  return *this;
}

MatcherGroup::~MatcherGroup() = default;

// Compiling under the lock means a group is compiled once even if threads race. The shared pointer
// lets the caller match after the lock is released.
std::shared_ptr<const internal::CompiledMatcher> MatcherGroup::Compiled() const {
  std::lock_guard lock(MatcherLock());
  if (!compiled_) {
    compiled_ =
        std::make_shared<const internal::CompiledMatcher>(internal::CompileMatcher(matcher));
  }
  return compiled_;
}

bool MatcherGroup::MatchesInput(std::string_view target, const Input& input) const {
  // Match-all groups skip the lock and the compile.
  if (matcher.empty() || matcher == "*") return true;
  return Compiled()->Matches(target, input);
}

std::vector<Handler> Settings::FindHandlersForInput(std::string_view event, std::string_view target,
                                                    const Input& input) const {
  std::vector<Handler> out;
  auto it = hooks.find(std::string(event));
  if (it == hooks.end()) return out;
  for (const auto& g : it->second) {
    if (!g.MatchesInput(target, input)) continue;
    out.insert(out.end(), g.hooks.begin(), g.hooks.end());
  }
  return out;
}

std::vector<Handler> Settings::FindHandlers(std::string_view event, std::string_view target) const {
  // With an empty Input, an expression sees the target as "value" and empty texts for the rest.
  return FindHandlersForInput(event, target, Input{});
}

}  // namespace zedod::hook
