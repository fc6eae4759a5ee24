/*
 * Carries permission requests between the agent, its saved records and its error values. Requests
 * and the interrupts that wrap them are written to JSON and read back, with the nested request
 * handled by its own pair of functions. The error builders tie a message to a sentinel, so callers
 * can match the kind of stop whatever the text says. The rest turns a request into rule text and
 * passes a tool call's id along in a context.
 */
#include "agent/permission.h"

#include <utility>

namespace zedod::agent {

const base::Error& kErrPermissionDenied = tool::kErrPermissionDenied;
const base::Error kErrInterrupted =
    base::Error::Sentinel("interrupted: waiting for user confirmation");
const base::Error kErrPermissionFlowTerminated =
    base::Error::Sentinel("aborted: permission flow terminated");

// The sentinel is attached as a cause kept out of the text, which would otherwise say the same
// thing twice. The payload lets whoever catches the error recover the request that paused.
base::Error NewInterruptedError(PermissionRequest request) {
  return base::Error(kErrInterrupted.What())
      .WithCause(kErrInterrupted, /*in_text=*/false)
      .WithPayload(InterruptedRequest{std::move(request)});
}

// With a message of its own the error reads differently from the sentinel but still matches it
// through the cause.
base::Error NewAbortedError(std::string message) {
  if (message.empty()) return kErrPermissionFlowTerminated;
  return base::Error(std::move(message)).WithCause(kErrPermissionFlowTerminated, false);
}

void WriteJSON(base::json::Writer& w, const PermissionRequest& r) {
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("toolName").String(r.tool_name);
  w.Key("description").String(r.description);
  w.StringIfNotEmpty("promptReason", r.prompt_reason);
  w.Key("params");
  // The reader treats null like a missing key, so an empty map comes back as an empty map.
  if (r.params.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : r.params) w.Key(k).Value(v);
    w.EndObject();
  }
  if (r.sandbox) {
    w.Key("sandbox");
    tool::WriteJSON(w, *r.sandbox);
  }
  w.BoolIfTrue("passthrough", r.passthrough);
  w.BoolIfTrue("requiresApproval", r.requires_approval);
  w.EndObject();
}

// Reads the flat fields first and stops at their first failure, then the two nested values. An
// error in a nested value names its place, such as "request.params", so a bad record can be
// traced.
base::Result<PermissionRequest> PermissionRequestFromJson(const base::json::Json& value) {
  PermissionRequest r;
  auto st = base::json::RecordReader(value, "request")
                .Str("id", r.id)
                .Str("toolName", r.tool_name)
                .Str("description", r.description)
                .Str("promptReason", r.prompt_reason)
                .Bool("passthrough", r.passthrough)
                .Bool("requiresApproval", r.requires_approval)
                .Done();
  if (!st) return base::Fail(st.error());
  if (const auto* p = base::json::Field(value, "params"); p != nullptr && !p->is_null()) {
    // Null and absent were let through above; an array or a string here is an error and not an
    // empty set of parameters.
    if (!p->is_object()) return base::Fail(base::Error("request.params: expected object"));
    for (const auto& [k, v] : p->items()) r.params[k] = v;
  }
  if (const auto* s = base::json::Field(value, "sandbox"); s != nullptr && !s->is_null()) {
    auto plan = tool::SandboxExecutionPlanFromJSON(*s);
    if (!plan) return base::Fail(base::Wrap(plan.error(), "request.sandbox"));
    r.sandbox = std::move(*plan);
  }
  return r;
}

void WriteJSON(base::json::Writer& w, const InterruptInfo& info) {
  w.BeginObject();
  w.Key("toolCallId").String(info.tool_call_id);
  w.Key("toolName").String(info.tool_name);
  w.Key("request");
  WriteJSON(w, info.request);
  w.StringIfNotEmpty("kind", info.kind);
  w.EndObject();
}

// A record without a request is accepted and leaves a default one in place. Errors from the nested
// reader are passed on unwrapped because their text already begins with the request's own path.
base::Result<InterruptInfo> InterruptInfoFromJson(const base::json::Json& value) {
  InterruptInfo info;
  auto st = base::json::RecordReader(value)
                .Str("toolCallId", info.tool_call_id)
                .Str("toolName", info.tool_name)
                .Str("kind", info.kind)
                .Done();
  if (!st) return base::Fail(st.error());
  if (const auto* r = base::json::Field(value, "request"); r != nullptr && !r->is_null()) {
    auto req = PermissionRequestFromJson(*r);
    if (!req) return base::Fail(req.error());
    info.request = std::move(*req);
  }
  return info;
}

namespace {

// Puts a backslash before parentheses, which delimit the content of a rule, and before the
// backslash itself, so that an escape can be told from a literal one: "echo (a)" becomes "echo
// \(a\)".
std::string EscapeRuleContent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

// Missing, non-string and empty values all give null, which lets the caller fall through to its
// next key. The pointer refers into `params` and is good while that map is left unchanged.
const std::string* StringParam(const tool::Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->second.is_string()) return nullptr;
  const auto& s = it->second.get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

}  // namespace

// The first usable key wins, so a request with both a command and a path is described by its
// command.
std::string FormatRuleFromRequest(const PermissionRequest& request) {
  std::string content;
  if (const auto* cmd = StringParam(request.params, "command")) {
    content = *cmd;
  } else if (const auto* path = StringParam(request.params, "file_path")) {
    // One more slash marks an absolute path: "/etc/hosts" on a tool named Write gives
    // "Write(//etc/hosts)", while "src/a.c" gives "Write(src/a.c)".
    content = path->starts_with("/") ? "/" + *path : *path;
  } else if (const auto* domain = StringParam(request.params, "domain")) {
    content = "domain:" + *domain;
  }
  if (content.empty()) return request.tool_name;
  return request.tool_name + "(" + EscapeRuleContent(content) + ")";
}

namespace {
struct ToolCallIDValue {
  std::string id;
};
// The key sits in an unnamed namespace, so code elsewhere has to go through the two functions
// below.
inline constexpr base::ContextKey<ToolCallIDValue> kToolCallIDKey;
}  // namespace

base::Context WithToolCallID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, kToolCallIDKey, ToolCallIDValue{std::move(id)});
}

std::string ToolCallIDFromContext(const base::Context& ctx) {
  if (const auto* v = ctx.Value(kToolCallIDKey)) return v->id;
  return "";
}

}  // namespace zedod::agent
