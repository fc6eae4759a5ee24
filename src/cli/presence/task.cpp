#include "cli/presence/task.h"

namespace zedod::cli::presence {

void WriteJSON(base::json::Writer& w, const Task& t) {
  w.BeginObject();
  w.Key("id").String(t.id);
  w.Key("repo_url").String(t.repo_url);
  w.Key("branch").String(t.branch);
  w.Key("user_name").String(t.user_name);
  w.Key("user_email").String(t.user_email);
  w.Key("workspace_id").Int(t.workspace_id);
  w.Key("session_id").String(t.session_id);
  w.Key("client_type").String(t.client_type);
  w.Key("client_version").String(t.client_version);
  w.Key("description").String(t.description);
  w.Key("status").String(t.status);
  w.Key("last_heartbeat").String(t.last_heartbeat);
  w.Key("created_at").String(t.created_at);
  w.StringIfNotEmpty("completed_at", t.completed_at);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const CreateTaskRequest& r) {
  w.BeginObject();
  w.Key("repo_url").String(r.repo_url);
  w.Key("branch").String(r.branch);
  w.Key("workspace_id").Int(r.workspace_id);
  w.Key("session_id").String(r.session_id);
  w.Key("client_type").String(r.client_type);
  w.Key("client_version").String(r.client_version);
  w.Key("description").String(r.description);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const UpdateTaskRequest& r) {
  w.BeginObject();
  w.Key("workspace_id").Int(r.workspace_id);
  if (r.session_id) w.Key("session_id").String(*r.session_id);
  if (r.branch) w.Key("branch").String(*r.branch);
  if (r.description) w.Key("description").String(*r.description);
  if (r.status) w.Key("status").String(*r.status);
  w.EndObject();
}

base::Result<Task> TaskFromJSON(const base::json::Json& value) {
  Task t;
  auto st = base::json::RecordReader(value)
                .Str("id", t.id)
                .Str("repo_url", t.repo_url)
                .Str("branch", t.branch)
                .Str("user_name", t.user_name)
                .Str("user_email", t.user_email)
                .Int("workspace_id", t.workspace_id)
                .Str("session_id", t.session_id)
                .Str("client_type", t.client_type)
                .Str("client_version", t.client_version)
                .Str("description", t.description)
                .Str("status", t.status)
                .Str("last_heartbeat", t.last_heartbeat)
                .Str("created_at", t.created_at)
                .Str("completed_at", t.completed_at)
                .Done();
  if (!st) return base::Fail(st.error());
  return t;
}

base::Result<std::vector<Task>> TasksFromJSON(const base::json::Json& value) {
  std::vector<Task> tasks;
  if (value.is_null()) return tasks;
  if (!value.is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a list of tasks",
                                   value.is_object() ? "object" : value.type_name()));
  }
  tasks.reserve(value.size());
  for (const auto& item : value) {
    auto t = TaskFromJSON(item);
    if (!t) return base::Fail(t.error());
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

}  // namespace zedod::cli::presence
