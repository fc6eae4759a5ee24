#include "cli/presence/task.h"

#include <array>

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

namespace {

constexpr std::array<std::string_view, 14> kTaskKeys = {
    "id",           "repo_url",       "branch",      "user_name",      "user_email",
    "workspace_id", "session_id",     "client_type", "client_version", "description",
    "status",       "last_heartbeat", "created_at",  "completed_at"};
constexpr std::size_t kWorkspaceKey = 5;

std::string* TaskString(Task& t, std::size_t key) {
  switch (key) {
    case 0:
      return &t.id;
    case 1:
      return &t.repo_url;
    case 2:
      return &t.branch;
    case 3:
      return &t.user_name;
    case 4:
      return &t.user_email;
    case 6:
      return &t.session_id;
    case 7:
      return &t.client_type;
    case 8:
      return &t.client_version;
    case 9:
      return &t.description;
    case 10:
      return &t.status;
    case 11:
      return &t.last_heartbeat;
    case 12:
      return &t.created_at;
    case 13:
      return &t.completed_at;
    default:
      return nullptr;
  }
}

// The field `key` names: exactly, else ignoring case; kTaskKeys.size() for none.
std::size_t TaskKey(std::string_view key) {
  for (std::size_t i = 0; i < kTaskKeys.size(); ++i) {
    if (key == kTaskKeys[i]) return i;
  }
  for (std::size_t i = 0; i < kTaskKeys.size(); ++i) {
    if (base::json::EqualFoldKey(key, kTaskKeys[i])) return i;
  }
  return kTaskKeys.size();
}

// Walks the members once (a listing may hold many thousands of tasks) rather
// than looking each field up, and fills `t` in place.
base::Status ReadTask(const base::json::Json& value, Task& t) {
  if (!value.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a task",
                                   value.is_array() ? "array" : value.type_name()));
  }
  for (const auto& [key, member] : value.items()) {
    const std::size_t k = TaskKey(key);
    if (k == kTaskKeys.size()) continue;
    auto st = k == kWorkspaceKey
                  ? base::json::detail::ReadIntAt(&member, key, t.workspace_id)
                  : base::json::detail::ReadStringAt(&member, key, *TaskString(t, k));
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Result<Task> TaskFromJSON(const base::json::Json& value) {
  Task t;
  auto st = ReadTask(value, t);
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
  tasks.resize(value.size());
  std::size_t i = 0;
  for (const auto& item : value) {
    auto st = ReadTask(item, tasks[i++]);
    if (!st) return base::Fail(st.error());
  }
  return tasks;
}

}  // namespace zedod::cli::presence
