/*
 * Moves hook records between C++ structs and JSON. ParseSettings descends through ReadHookMap,
 * ReadGroup and ReadHandler, then stamps the origin on each handler and logs those with
 * conditions. ParseOutput parses an answer's text and hands its nested objects to ReadSpecific and
 * ReadDecision. A failed read travels up as a Status and the caller gets the error alone, since
 * the half-filled record is a local that is dropped. The WriteJSON overloads nest through one
 * shared Writer, so their call order is the key order of the result, and small helpers skip empty
 * values together with their keys.
 */
#include "hook/hook.h"

#include "base/log.h"

namespace zedod::hook {

using base::json::Json;
using base::json::RecordReader;
using base::json::Writer;

// The switch sorts kinds into three outcomes: true by kind alone, decided by in_project, and false
// for the rest.
bool Origin::NeedsTrust() const {
  switch (kind) {
    case OriginKind::kProject:
    case OriginKind::kLocal:
      return true;
    case OriginKind::kSkill:
    case OriginKind::kAgent:
      // The kind alone does not settle it here: a skill with in_project false gives false, the
      // same skill read from the project's folders gives true.
      return in_project;
    // Covers kUnknown, kUser and kPlugin, so a default-built Origin gives false. A kind added to
    // the enum also lands here until it gets its own case.
    default:
      return false;
  }
}

namespace {

// Copies the stored text into the output as it is, so it has to be one complete JSON value
// already. The key is written only after the empty check, because a key without a value would
// break the enclosing object.
void Raw(Writer& w, std::string_view key, const base::json::RawJson& raw) {
  if (raw.empty()) return;
  w.Key(key).Raw(raw.text);
}

// An empty list leaves no trace, so a key given as [] on input is gone when the record is written
// again; both read back as the same empty vector.
void StringList(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Keys come out in the sorted order of std::map, not in the order they had in the source.
void StringMap(Writer& w, std::string_view key, const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : map) w.Key(k).String(v);
  w.EndObject();
}

void Updates(Writer& w, std::string_view key,
             const std::vector<permission::PermissionUpdate>& updates) {
  if (updates.empty()) return;
  w.Key(key).BeginArray();
  // hook.h declares no WriteJSON for a PermissionUpdate; this overload is found through the
  // namespaces of the argument types.
  for (const auto& u : updates) WriteJSON(w, u);
  w.EndArray();
}

// Shared wording for the type checks done by hand here. For path "hooks" and want "array" it
// gives: json: cannot unmarshal into field "hooks": expected array.
base::Error TypeError(std::string_view path, std::string_view want) {
  return base::Errorf("json: cannot unmarshal into field \"{}\": expected {}", path, want);
}

// Adds to `out` rather than replacing it, and entries read before a failing one stay in it. The
// error path gets the key appended, so key "A" under path "headers" is reported as "headers.A".
base::Status ReadStringMap(const Json& v, const std::string& path,
                           std::map<std::string, std::string>& out) {
  if (!v.is_object()) return base::Fail(TypeError(path, "object"));
  for (const auto& [k, item] : v.items()) {
    // A null value counts as not given: {"A":null,"B":"x"} yields only B, with no empty string for
    // A.
    if (item.is_null()) continue;
    if (!item.is_string()) return base::Fail(TypeError(path + "." + k, "string"));
    out[k] = item.get<std::string>();
  }
  return base::Ok();
}

// Appends one update per array element, reading just destination, behavior and rule.
base::Status ReadUpdates(const Json& v, const std::string& path,
                         std::vector<permission::PermissionUpdate>& out) {
  if (!v.is_array()) return base::Fail(TypeError(path, "array"));
  for (const auto& item : v) {
    permission::PermissionUpdate u;
    // A null element skips the reader but is still pushed below, as a default update, so the
    // vector keeps the length and positions of the array.
    if (!item.is_null()) {
      auto st = RecordReader(item, path)
                    .Str("destination", u.destination)
                    .Str("behavior", u.behavior)
                    .Str("rule", u.rule)
                    .Done();
      if (!st) return st;
    }
    out.push_back(std::move(u));
  }
  return base::Ok();
}

// Fills only the fields that have a JSON key. The source, plugin and origin fields are untouched;
// the origin is set later by SetOrigin, once the whole map is read.
base::Status ReadHandler(const Json& v, const std::string& path, Handler& h) {
  return RecordReader(v, path)
      .Str("type", h.type)
      .Str("command", h.command)
      .Int("timeout", h.timeout)
      .Str("shell", h.shell)
      .Bool("async", h.async)
      .Bool("asyncRewake", h.async_rewake)
      .Str("prompt", h.prompt)
      .Str("model", h.model)
      .Str("url", h.url)
      .Member("headers",
              [&](const Json& m, const std::string& p) { return ReadStringMap(m, p, h.headers); })
      .StrList("allowedEnvVars", h.allowed_env_vars)
      .Str("statusMessage", h.status_message)
      .Bool("once", h.once)
      .Str("if", h.if_condition)
      .Done();
}

// Stores the matcher as plain text and does not compile it, so a malformed pattern is no error at
// this stage.
base::Status ReadGroup(const Json& v, const std::string& path, MatcherGroup& g) {
  return RecordReader(v, path)
      .Str("matcher", g.matcher)
      .Member("hooks",
              [&](const Json& list, const std::string& p) -> base::Status {
                if (!list.is_array()) return base::Fail(TypeError(p, "array"));
                for (const auto& item : list) {
                  Handler h;
                  // A null handler becomes a default Handler, whose empty type counts as
                  // "command".
                  if (!item.is_null()) {
                    // The path is that of the list, without an index, so an error in the second
                    // handler reads the same as one in the first.
                    if (auto st = ReadHandler(item, p, h); !st) return st;
                  }
                  g.hooks.push_back(std::move(h));
                }
                return base::Ok();
              })
      .Done();
}

// Top of the descent from event to groups to handlers. Event names are taken as they stand and not
// checked against the known ones, so an unknown event is kept in the map.
base::Status ReadHookMap(const Json& v, const std::string& path, HookMap& out) {
  if (!v.is_object()) return base::Fail(TypeError(path, "object"));
  for (const auto& [event, groups] : v.items()) {
    // Creates the entry before the null check, so {"Stop":null} leaves "Stop" in the map with no
    // groups, and WriteJSON then gives it as an empty array.
    auto& list = out[event];
    if (groups.is_null()) continue;
    const std::string p = path + "." + event;
    if (!groups.is_array()) return base::Fail(TypeError(p, "array"));
    for (const auto& item : groups) {
      MatcherGroup g;
      // A null group is kept as a default one: an empty matcher, which applies to every
      // occurrence, but no handlers to run.
      if (!item.is_null()) {
        if (auto st = ReadGroup(item, p, g); !st) return st;
      }
      list.push_back(std::move(g));
    }
  }
  return base::Ok();
}

base::Status ReadDecision(const Json& v, const std::string& path, PermissionRequestDecision& d) {
  return RecordReader(v, path)
      .Str("behavior", d.behavior)
      .Str("message", d.message)
      .Bool("interrupt", d.interrupt)
      .Member("updatedInput",
              [&](const Json&, const std::string&) {
                // The value passed to the callback is ignored; ReadRaw takes the member from the
                // enclosing object `v` by its key and fills a RawJson, which Raw can later write
                // back unchanged.
                return base::json::ReadRaw(v, "updatedInput", d.updated_input);
              })
      .Member("updatedPermissions",
              [&](const Json& u, const std::string& p) {
                return ReadUpdates(u, p, d.updated_permissions);
              })
      .Done();
}

base::Status ReadSpecific(const Json& v, const std::string& path, HookSpecificOutput& s) {
  using base::json::ReadRaw;
  // Builds a member callback that keeps a value as raw JSON. The key is captured by value because
  // the parameter is gone when the callback runs; `v` and the target field are captured by
  // reference and outlive the reader chain.
  auto raw = [&](std::string_view key, base::json::RawJson& out) {
    return [&v, key, &out](const Json&, const std::string&) { return ReadRaw(v, key, out); };
  };
  return RecordReader(v, path)
      .Str("hookEventName", s.hook_event_name)
      .Str("permissionDecision", s.permission_decision)
      .Str("permissionDecisionReason", s.permission_decision_reason)
      .Member("updatedInput", raw("updatedInput", s.updated_input))
      .Str("additionalContext", s.additional_context)
      .Member("updatedToolOutput", raw("updatedToolOutput", s.updated_tool_output))
      .Member("updatedMCPToolOutput", raw("updatedMCPToolOutput", s.updated_mcp_tool_output))
      .Bool("retry", s.retry)
      .Member("decision",
              [&](const Json& d, const std::string& p) {
                // The optional must hold a value before it is dereferenced for reading. An empty
                // object therefore still leaves a decision set, with default fields, which differs
                // from no decision at all.
                s.decision.emplace();
                return ReadDecision(d, p, *s.decision);
              })
      .Str("initialUserMessage", s.initial_user_message)
      .StrList("watchPaths", s.watch_paths)
      .Str("sessionTitle", s.session_title)
      .Str("worktreePath", s.worktree_path)
      .Str("action", s.elicitation_action)
      .Member("content", raw("content", s.elicitation_content))
      .Member("deferredToolUse",
              [&](const Json& d, const std::string& p) {
                s.deferred_tool_use.emplace();
                auto& t = *s.deferred_tool_use;
                return RecordReader(d, p)
                    .Str("tool_name", t.tool_name)
                    .Member("tool_input",
                            [&](const Json&, const std::string&) {
                              // Reads from the nested object `d`. The `raw` helper above cannot
                              // serve here, as it is bound to the outer `v`.
                              return ReadRaw(d, "tool_input", t.tool_input);
                            })
                    .Str("tool_use_id", t.tool_use_id)
                    .Done();
              })
      .Done();
}

}  // namespace

// The type is written even when empty, unlike the other keys. The fields set by loaders, such as
// origin and the plugin paths, are left out on purpose of the format, so a handler read back has
// lost them.
void WriteJSON(Writer& w, const Handler& h) {
  w.BeginObject().Key("type").String(h.type);
  w.StringIfNotEmpty("command", h.command)
      .IntIfNotZero("timeout", h.timeout)
      .StringIfNotEmpty("shell", h.shell)
      .BoolIfTrue("async", h.async)
      .BoolIfTrue("asyncRewake", h.async_rewake)
      .StringIfNotEmpty("prompt", h.prompt)
      .StringIfNotEmpty("model", h.model)
      .StringIfNotEmpty("url", h.url);
  // The chain is broken here because the map and list helpers take the Writer as an argument;
  // moving these calls would change the key order.
  StringMap(w, "headers", h.headers);
  StringList(w, "allowedEnvVars", h.allowed_env_vars);
  w.StringIfNotEmpty("statusMessage", h.status_message)
      .BoolIfTrue("once", h.once)
      .StringIfNotEmpty("if", h.if_condition)
      .EndObject();
}

// "hooks" is written even when the group has no handlers, as an empty array.
void WriteJSON(Writer& w, const MatcherGroup& g) {
  w.BeginObject().StringIfNotEmpty("matcher", g.matcher).Key("hooks").BeginArray();
  for (const auto& h : g.hooks) WriteJSON(w, h);
  w.EndArray().EndObject();
}

void WriteJSON(Writer& w, const Settings& s) {
  w.BeginObject();
  // Without events the result is {}, not an object with an empty "hooks". An event that has no
  // groups still gets its key, with [].
  if (!s.hooks.empty()) {
    w.Key("hooks").BeginObject();
    for (const auto& [event, groups] : s.hooks) {
      w.Key(event).BeginArray();
      for (const auto& g : groups) WriteJSON(w, g);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

// The statements alternate between Writer chains and helper calls to follow the field order of
// Input; a new field belongs at the matching place in both.
void WriteJSON(Writer& w, const Input& in) {
  w.BeginObject()
      .StringIfNotEmpty("session_id", in.session_id)
      .StringIfNotEmpty("transcript_path", in.transcript_path)
      .StringIfNotEmpty("cwd", in.cwd)
      .StringIfNotEmpty("permission_mode", in.permission_mode)
      .StringIfNotEmpty("agent_id", in.agent_id)
      .StringIfNotEmpty("agent_type", in.agent_type)
      .Key("hook_event_name")
      .String(in.hook_event_name);
  // Presence decides, not content: a workspace whose two fields are empty is written as {}.
  if (in.workspace) {
    w.Key("workspace")
        .BeginObject()
        .StringIfNotEmpty("cwd", in.workspace->cwd)
        .StringIfNotEmpty("project_dir", in.workspace->project_dir)
        .EndObject();
  }
  if (in.cost) {
    w.Key("cost")
        .BeginObject()
        .IntIfNotZero("input_tokens", in.cost->input_tokens)
        .IntIfNotZero("output_tokens", in.cost->output_tokens)
        .IntIfNotZero("cache_read_input_tokens", in.cost->cache_read_input_tokens)
        .IntIfNotZero("cache_creation_input_tokens", in.cost->cache_creation_input_tokens)
        .EndObject();
  }
  w.StringIfNotEmpty("host", in.host)
      .StringIfNotEmpty("host_version", in.host_version)
      .StringIfNotEmpty("zedod_permission_mode", in.zedod_permission_mode)
      .StringIfNotEmpty("tool_name", in.tool_name);
  Raw(w, "tool_input", in.tool_input);
  w.StringIfNotEmpty("tool_use_id", in.tool_use_id);
  Raw(w, "tool_response", in.tool_response);
  w.StringIfNotEmpty("error", in.error)
      .BoolIfTrue("is_interrupt", in.is_interrupt)
      .StringIfNotEmpty("prompt", in.prompt)
      .StringIfNotEmpty("source", in.source)
      .StringIfNotEmpty("model", in.model)
      .StringIfNotEmpty("reason", in.reason);
  // Tests whether the optional is set, then writes its value, so an explicit false reaches the
  // handler. BoolIfTrue would lose it.
  if (in.stop_hook_active) w.Key("stop_hook_active").Bool(*in.stop_hook_active);
  w.StringIfNotEmpty("last_assistant_message", in.last_assistant_message)
      .StringIfNotEmpty("error_details", in.error_details)
      .StringIfNotEmpty("message", in.message)
      .StringIfNotEmpty("title", in.title)
      .StringIfNotEmpty("notification_type", in.notification_type)
      .StringIfNotEmpty("agent_transcript_path", in.agent_transcript_path)
      .StringIfNotEmpty("trigger", in.trigger)
      .StringIfNotEmpty("custom_instructions", in.custom_instructions)
      .StringIfNotEmpty("compact_summary", in.compact_summary);
  Updates(w, "permission_suggestions", in.permission_suggestions);
  w.StringIfNotEmpty("teammate_name", in.teammate_name)
      .StringIfNotEmpty("team_name", in.team_name)
      .StringIfNotEmpty("task_id", in.task_id)
      .StringIfNotEmpty("task_subject", in.task_subject)
      .StringIfNotEmpty("task_description", in.task_description)
      .StringIfNotEmpty("mcp_server_name", in.mcp_server_name)
      .StringIfNotEmpty("elicitation_id", in.elicitation_id)
      .StringIfNotEmpty("mode", in.elicitation_mode)
      .StringIfNotEmpty("url", in.elicitation_url);
  Raw(w, "requested_schema", in.requested_schema);
  w.StringIfNotEmpty("action", in.action);
  Raw(w, "content", in.content);
  w.StringIfNotEmpty("file_path", in.file_path)
      .StringIfNotEmpty("memory_type", in.memory_type)
      .StringIfNotEmpty("load_reason", in.load_reason);
  StringList(w, "globs", in.globs);
  w.StringIfNotEmpty("trigger_file_path", in.trigger_file_path)
      .StringIfNotEmpty("parent_file_path", in.parent_file_path)
      .StringIfNotEmpty("name", in.name)
      .StringIfNotEmpty("worktree_path", in.worktree_path)
      .StringIfNotEmpty("old_cwd", in.old_cwd)
      .StringIfNotEmpty("new_cwd", in.new_cwd)
      .StringIfNotEmpty("event", in.file_event);
  if (!in.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& c : in.tool_calls) {
      // Within an entry the name and id are written even when empty, while the two raw values may
      // be missing: {"tool_name":"Read","tool_use_id":"a"}.
      w.BeginObject().Key("tool_name").String(c.tool_name);
      Raw(w, "tool_input", c.tool_input);
      w.Key("tool_use_id").String(c.tool_use_id);
      Raw(w, "tool_response", c.tool_response);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringIfNotEmpty("expansion_type", in.expansion_type)
      .StringIfNotEmpty("command_name", in.command_name)
      .StringIfNotEmpty("command_args", in.command_args)
      .StringIfNotEmpty("command_source", in.command_source)
      .EndObject();
}

void WriteJSON(Writer& w, const Output& out) {
  w.BeginObject();
  // A set false must be written, since leaving it out would read back as unset and ShouldContinue
  // would turn from false to true.
  if (out.continue_) w.Key("continue").Bool(*out.continue_);
  w.BoolIfTrue("suppressOutput", out.suppress_output)
      .StringIfNotEmpty("stopReason", out.stop_reason)
      .StringIfNotEmpty("decision", out.decision)
      .StringIfNotEmpty("systemMessage", out.system_message)
      .StringIfNotEmpty("reason", out.reason)
      .StringIfNotEmpty("additionalContext", out.additional_context);
  // Binds to the optional itself, and the condition tests whether it holds a value; inside, `s->`
  // reaches the record.
  if (const auto& s = out.hook_specific_output) {
    w.Key("hookSpecificOutput")
        .BeginObject()
        .StringIfNotEmpty("hookEventName", s->hook_event_name)
        .StringIfNotEmpty("permissionDecision", s->permission_decision)
        .StringIfNotEmpty("permissionDecisionReason", s->permission_decision_reason);
    Raw(w, "updatedInput", s->updated_input);
    w.StringIfNotEmpty("additionalContext", s->additional_context);
    Raw(w, "updatedToolOutput", s->updated_tool_output);
    Raw(w, "updatedMCPToolOutput", s->updated_mcp_tool_output);
    w.BoolIfTrue("retry", s->retry);
    // Written whenever it is set, even if each field is empty, matching how ReadSpecific sets it
    // from an empty object.
    if (const auto& d = s->decision) {
      w.Key("decision")
          .BeginObject()
          .StringIfNotEmpty("behavior", d->behavior)
          .StringIfNotEmpty("message", d->message)
          .BoolIfTrue("interrupt", d->interrupt);
      Raw(w, "updatedInput", d->updated_input);
      Updates(w, "updatedPermissions", d->updated_permissions);
      w.EndObject();
    }
    w.StringIfNotEmpty("initialUserMessage", s->initial_user_message);
    StringList(w, "watchPaths", s->watch_paths);
    w.StringIfNotEmpty("sessionTitle", s->session_title)
        .StringIfNotEmpty("worktreePath", s->worktree_path)
        .StringIfNotEmpty("action", s->elicitation_action);
    Raw(w, "content", s->elicitation_content);
    if (const auto& t = s->deferred_tool_use) {
      // The tool name is written even when empty; the input and the id only when they have
      // content.
      w.Key("deferredToolUse").BeginObject().Key("tool_name").String(t->tool_name);
      Raw(w, "tool_input", t->tool_input);
      w.StringIfNotEmpty("tool_use_id", t->tool_use_id).EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Only the "hooks" member is read, and one malformed handler fails the whole call, so a caller
// never gets part of a settings object.
base::Result<Settings> ParseSettings(const Json& object, const Origin& origin) {
  Settings s;
  auto st = RecordReader(object)
                .Member("hooks", [&](const Json& v,
                                     const std::string& p) { return ReadHookMap(v, p, s.hooks); })
                .Done();
  if (!st) return base::Fail(st.error());
  // Must come before the warning, which logs each handler's origin folder; in the other order that
  // folder would be empty.
  SetOrigin(s.hooks, origin);
  internal::WarnUnusedConditions(s.hooks);
  return s;
}

base::Result<Output> ParseOutput(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Output out;
  // Returns before the record reader sees the null. The default Output has no "continue" value, so
  // ShouldContinue is true.
  if (doc->is_null()) return out;
  auto st = RecordReader(*doc)
                .Member("continue",
                        [&](const Json& v, const std::string& p) -> base::Status {
                          // Checked by hand because the target is an optional: a missing key has
                          // to stay distinct from false. A string such as "false" is an error, not
                          // a value.
                          if (!v.is_boolean()) return base::Fail(TypeError(p, "bool"));
                          out.continue_ = v.get<bool>();
                          return base::Ok();
                        })
                .Bool("suppressOutput", out.suppress_output)
                .Str("stopReason", out.stop_reason)
                .Str("decision", out.decision)
                .Str("systemMessage", out.system_message)
                .Str("reason", out.reason)
                .Str("additionalContext", out.additional_context)
                .Member("hookSpecificOutput",
                        [&](const Json& v, const std::string& p) {
                          // Set before reading so that ReadSpecific has a record to fill. If it
                          // fails, the error returned below drops `out` with everything read so
                          // far.
                          out.hook_specific_output.emplace();
                          return ReadSpecific(v, p, *out.hook_specific_output);
                        })
                .Done();
  if (!st) return base::Fail(st.error());
  return out;
}

void ApplyPermissionMode(Input& input, std::string_view mode) {
  // These four names leave zedod_permission_mode as it was; only "auto" writes both fields. The
  // comparison is exact, so "Plan" matches nothing and changes nothing.
  if (mode == "default" || mode == "plan" || mode == "acceptEdits" || mode == "bypassPermissions") {
    input.permission_mode = std::string(mode);
  } else if (mode == "auto") {
    input.permission_mode = "default";
    input.zedod_permission_mode = "auto";
  }
}

void SetOrigin(HookMap& hooks, const Origin& origin) {
  for (auto& [event, groups] : hooks) {
    for (auto& g : groups) {
      // Overwrites any origin already there, and each handler gets its own copy, so it stays valid
      // when the handler is copied out of the map.
      for (auto& h : g.hooks) h.origin = origin;
    }
  }
}

namespace internal {

// Logs only and leaves the handlers in place, one warning per handler even when it sets both keys.
void WarnUnusedConditions(const HookMap& hooks) {
  for (const auto& [event, groups] : hooks) {
    for (const auto& g : groups) {
      for (const auto& h : g.hooks) {
        if (h.if_condition.empty() && !h.once) continue;
        base::log::Warn(
            "hook handler sets \"if\" or \"once\", which are not acted on; an \"if\" handler "
            "cannot allow or change permissions",
            {{"event", event},
             {"command", h.command.empty() ? h.url : h.command},
             {"if", h.if_condition},
             {"once", h.once},
             {"folder", h.origin.folder}});
      }
    }
  }
}

}  // namespace internal

}  // namespace zedod::hook
