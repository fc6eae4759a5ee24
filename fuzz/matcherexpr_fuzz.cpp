// Any hook matcher expression: parsing must not crash (thousands of
// parentheses or operators included), must be the same every time, must fail
// only with the parser's own errors, and any expression read must evaluate
// over a hook input without crashing, with the same answer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "hook/matcherexpr/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace me = zedod::hook::matcherexpr;
  using zedod::base::json::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expr = me::Parse(text);
  auto again = me::Parse(text);
  if (expr.has_value() != again.has_value()) std::abort();
  if (!expr) {
    const std::string why = expr.error().What();
    if (!why.starts_with("matcherexpr: ") || why != again.error().What()) std::abort();
    return 0;
  }
  static const Json view = [] {
    Json v = Json::object();
    v["tool_name"] = "Bash";
    v["hook_event_name"] = "PreToolUse";
    v["tool_input"] = {{"command", "git status"}, {"file_path", "/tmp/a b.txt"}, {"n", 3}};
    v["list"] = Json::array({1, "two", nullptr, true});
    return v;
  }();
  const bool first = expr->Eval(view);
  if (expr->Eval(view) != first || again->Eval(view) != first) std::abort();
  (void)expr->Eval(Json::object());
  (void)expr->Eval(Json());
  return 0;
}
