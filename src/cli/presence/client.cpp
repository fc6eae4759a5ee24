#include "cli/presence/client.h"

#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/http/read_up_to.h"
#include "platform/http/urlform.h"

namespace zedod::cli::presence {

namespace {

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The text Go's decoder gives for empty input, which a missing `data` is.
const base::Error kErrNoData("unexpected end of JSON input");

template <class T>
base::Result<std::string> Body(const T& record) {
  return base::json::WriteRecord(record);
}

}  // namespace

std::string EscapePathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Client::Client(std::string base_url, TokenSource token_source, int64_t workspace_id,
               std::chrono::milliseconds timeout)
    : base_url_(WithoutTrailingSlashes(std::move(base_url))),
      token_source_(std::move(token_source)),
      workspace_id_(workspace_id),
      http_(platform::http::ClientOptions{.timeout = timeout}) {}

base::Result<Task> Client::CreateTask(const base::Context& ctx, CreateTaskRequest request) const {
  request.workspace_id = workspace_id_;
  auto body = Body(request);
  if (!body) return base::Fail(base::Wrap(body.error(), "marshal request"));
  auto data = Do(ctx, "POST", std::string(kTeamTasksPath), std::move(*body));
  if (!data) return base::Fail(data.error());
  if (!*data) return base::Fail(base::Wrap(kErrNoData, "unmarshal task"));
  auto task = TaskFromJSON(**data);
  if (!task) return base::Fail(base::Wrap(task.error(), "unmarshal task"));
  return task;
}

base::Status Client::UpdateTask(const base::Context& ctx, std::string_view id,
                                UpdateTaskRequest request) const {
  // A dot segment would be folded into its parent by the URL's normalisation
  // and so name another resource.
  if (id.empty() || id == "." || id == "..") {
    return base::Fail(base::Error("invalid task id"));
  }
  request.workspace_id = workspace_id_;
  auto body = Body(request);
  if (!body) return base::Fail(base::Wrap(body.error(), "marshal request"));
  auto data =
      Do(ctx, "PATCH", std::string(kTeamTasksPath) + "/" + EscapePathSegment(id), std::move(*body));
  if (!data) return base::Fail(data.error());
  return base::Ok();
}

base::Result<std::vector<Task>> Client::GetTasks(const base::Context& ctx,
                                                 const GetTasksFilter& filter) const {
  std::map<std::string, std::string> query{{"workspace_id", std::to_string(workspace_id_)}};
  if (!filter.repo_url.empty()) query["repo_url"] = filter.repo_url;
  if (!filter.user_email.empty()) query["user_email"] = filter.user_email;
  if (!filter.status.empty()) query["status"] = filter.status;
  auto data = Do(ctx, "GET", std::string(kTeamTasksPath) + "?" + platform::http::EncodeForm(query),
                 std::nullopt);
  if (!data) return base::Fail(data.error());
  if (!*data) return base::Fail(base::Wrap(kErrNoData, "unmarshal tasks"));
  auto tasks = TasksFromJSON(**data);
  if (!tasks) return base::Fail(base::Wrap(tasks.error(), "unmarshal tasks"));
  return tasks;
}

base::Result<std::optional<base::json::Json>> Client::Do(const base::Context& ctx,
                                                         std::string_view method,
                                                         const std::string& path_and_query,
                                                         std::optional<std::string> body) const {
  // An ended context sends nothing, however quickly the peer would answer.
  if (auto err = ctx.Err()) return base::Fail(*err);
  platform::http::Request req;
  req.method = std::string(method);
  req.url = base_url_ + path_and_query;
  if (body) req.body = std::move(*body);
  req.same_origin_redirects_only = true;

  auto token = token_source_
                   ? token_source_()
                   : base::Result<std::string>(base::Fail(base::Error("no token source")));
  if (!token) return base::Fail(base::Wrap(token.error(), "get token"));
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Workspace-ID", std::to_string(workspace_id_));

  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  auto read = platform::http::ReadUpTo(*resp->body, kMaxAnswerBytes + 1);
  resp->body->Close();
  if (read.err) return base::Fail(*read.err);
  if (read.bytes.size() > kMaxAnswerBytes) {
    return base::Fail(base::Errorf("answer longer than {} bytes", kMaxAnswerBytes));
  }
  const int status = resp->status_code;
  if (status >= 400) {
    return base::Fail(base::Errorf("API error {}: {}", status, read.bytes).WithStatus(status));
  }

  // The envelope's code and message are not examined: any status below 400
  // is a success.
  auto envelope = base::json::Parse(read.bytes);
  if (!envelope) return base::Fail(base::Wrap(envelope.error(), "unmarshal response"));
  int64_t code = 0;
  std::string message;
  auto st = base::json::RecordReader(*envelope).Int("code", code).Str("message", message).Done();
  if (!st && !envelope->is_null()) return base::Fail(base::Wrap(st.error(), "unmarshal response"));
  if (!envelope->is_object()) return std::optional<base::json::Json>();
  const base::json::Json* data = base::json::Field(*envelope, "data");
  if (data == nullptr) return std::optional<base::json::Json>();
  // The envelope is ours alone: its `data` moves out rather than being copied.
  return std::optional<base::json::Json>(std::move(*const_cast<base::json::Json*>(data)));
}

}  // namespace zedod::cli::presence
