// The team-task client: the program's only access to the backend's
// team-presence API. It creates, updates (a heartbeat is an update that
// changes nothing), and lists the team tasks of one workspace, with the
// user's bearer token. Also RepoURL, which names the repository tasks belong
// to.
//
// Built once per workspace selection by the interactive application; used by
// the intent extractor (intent.h), the stale-task tip and the team panel.
// Errors are returned, never retried; callers drop them or show them.
//
// THREAD-SAFETY: a Client holds no mutable state after construction and may
// be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/presence/task.h"
#include "platform/http/http.h"

namespace zedod::cli::presence {

// The user's current access token, or why there is none; called once per
// request.
using TokenSource = std::function<base::Result<std::string>()>;

// The collection's path under the API base URL.
inline constexpr std::string_view kTeamTasksPath = "/code/api/v1/experiment/presence/teamtasks";

// The most of an answer read before the request fails: a listing of a large
// workspace fits many times over.
inline constexpr std::size_t kMaxAnswerBytes = 64 << 20;

class Client {
 public:
  // `base_url` is the backend's API base URL (trailing slashes dropped).
  Client(std::string base_url, TokenSource token_source, int64_t workspace_id,
         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // POSTs a new task with the client's workspace id (whatever `request`
  // held) and returns the task the backend made.
  base::Result<Task> CreateTask(const base::Context& ctx, CreateTaskRequest request) const;
  // PATCHes task `id` with the client's workspace id. The id is sent as one
  // path segment, escaped; an empty id or a dot segment is refused unsent.
  base::Status UpdateTask(const base::Context& ctx, std::string_view id,
                          UpdateTaskRequest request) const;
  // The workspace's tasks that match `filter`.
  base::Result<std::vector<Task>> GetTasks(const base::Context& ctx,
                                           const GetTasksFilter& filter) const;

  int64_t workspace_id() const { return workspace_id_; }

 private:
  // The envelope's `data` (nullopt when it has none), once the status and
  // the envelope are good.
  base::Result<std::optional<base::json::Json>> Do(const base::Context& ctx,
                                                   std::string_view method,
                                                   const std::string& path_and_query,
                                                   std::optional<std::string> body) const;

  const std::string base_url_;
  const TokenSource token_source_;
  const int64_t workspace_id_;
  const platform::http::Client http_;
};

// `id` as one URL path segment: every byte but letters, digits and "-._~"
// as "%XX".
std::string EscapePathSegment(std::string_view id);

// The origin remote's URL of the repository at `dir` ("git remote get-url
// origin", trimmed), without any user name or password it embeds; "" when
// git is missing, `dir` is not in a repository or it has no origin remote.
std::string RepoURL(const base::Context& ctx, const std::string& dir);

}  // namespace zedod::cli::presence
