// The records of the backend's team-presence API: a team task as the API
// sends it, the bodies of a create and an update, and the filter of a
// listing, with their JSON forms. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::cli::presence {

// The client type every task of this program carries.
inline constexpr std::string_view kClientType = "vuvid-oza";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusCompleted = "completed";

// One team task: who works on what in which repository. Descriptions and
// names are outside text, kept as received; whoever shows them sanitises.
struct Task {
  std::string id;
  std::string repo_url;
  std::string branch;
  std::string user_name;
  std::string user_email;
  int64_t workspace_id = 0;
  std::string session_id;
  std::string client_type;
  std::string client_version;
  std::string description;
  std::string status;          // "in_progress" or "completed"
  std::string last_heartbeat;  // RFC 3339
  std::string created_at;
  std::string completed_at;  // empty (and left out of the JSON) until completed
  friend bool operator==(const Task&, const Task&) = default;
};

// The body of a create; every key is always written.
struct CreateTaskRequest {
  std::string repo_url;
  std::string branch;
  int64_t workspace_id = 0;
  std::string session_id;
  std::string client_type;
  std::string client_version;
  std::string description;
};

// The body of an update: `workspace_id` always, the rest only when given.
// An update that gives none of them is a heartbeat.
struct UpdateTaskRequest {
  int64_t workspace_id = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> branch;
  std::optional<std::string> description;
  std::optional<std::string> status;
};

// Which tasks a listing returns; an empty field does not filter.
struct GetTasksFilter {
  std::string repo_url;
  std::string user_email;
  std::string status;
};

void WriteJSON(base::json::Writer& w, const Task& t);
void WriteJSON(base::json::Writer& w, const CreateTaskRequest& r);
void WriteJSON(base::json::Writer& w, const UpdateTaskRequest& r);

// One task from a decoded JSON value (keys matched exactly, then ignoring case).
base::Result<Task> TaskFromJSON(const base::json::Json& value);
// A list of tasks; JSON null reads as an empty list.
base::Result<std::vector<Task>> TasksFromJSON(const base::json::Json& value);

}  // namespace zedod::cli::presence
