// The team-task client against a loopback backend: the bytes of each request,
// the envelope and error rules, hostile answers; and RepoURL on real git
// repositories.
#include "cli/presence/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "fakegateway/fake_gateway.h"

namespace zedod::cli::presence {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

constexpr std::string_view kTaskJSON =
    R"({"id":"t-1","repo_url":"git@example.com:team/app.git","branch":"main",)"
    R"("user_name":"Ada","user_email":"ada@example.com","workspace_id":42,"session_id":"s-1",)"
    R"("client_type":"vuvid-oza","client_version":"1.2.3","description":"build presence",)"
    R"("status":"in_progress","last_heartbeat":"2026-12-15T10:00:00Z",)"
    R"("created_at":"2026-12-15T09:00:00Z"})";

std::string Envelope(std::string_view data, int code = 0) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":"ok","data":)" + std::string(data) +
         "}";
}

class ClientTest : public ::testing::Test {
 protected:
  Client MakeClient() {
    return Client(
        backend_.BaseUrl() + "/",
        [this]() -> base::Result<std::string> {
          ++token_calls_;
          if (token_error_) return base::Fail(base::Error("refresh refused"));
          return std::string("tok-1");
        },
        42);
  }
  std::vector<fakegateway::RecordedRequest> Requests() const { return backend_.Requests(); }

  fakegateway::FakeGateway backend_;
  std::atomic<int> token_calls_{0};
  bool token_error_ = false;
};

TEST_F(ClientTest, CreateSendsTheClientsWorkspaceAndReadsTheTaskEvenWithANonZeroCode) {
  backend_.Enqueue(Response::Json(Envelope(kTaskJSON, 17)));
  auto task = MakeClient().CreateTask(base::Context::Background(),
                                      {.repo_url = "git@example.com:team/app.git",
                                       .branch = "main",
                                       .workspace_id = 999,
                                       .session_id = "s-1",
                                       .client_type = "vuvid-oza",
                                       .client_version = "1.2.3",
                                       .description = "build <presence> & more"});
  ASSERT_TRUE(task) << task.error().What();
  EXPECT_EQ(task->id, "t-1");
  EXPECT_EQ(task->workspace_id, 42);
  EXPECT_EQ(task->last_heartbeat, "2026-12-15T10:00:00Z");
  EXPECT_EQ(task->completed_at, "");
  auto written = base::json::WriteRecord(*task);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, kTaskJSON);  // key order, completed_at left out

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/code/api/v1/experiment/presence/teamtasks");
  EXPECT_EQ(reqs[0].body,
            R"({"repo_url":"git@example.com:team/app.git","branch":"main","workspace_id":42,)"
            R"("session_id":"s-1","client_type":"vuvid-oza","client_version":"1.2.3",)"
            R"("description":"build \u003cpresence\u003e \u0026 more"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "42");
}

TEST_F(ClientTest, UpdateBodiesAndTheIdAsOneEscapedSegment) {
  struct Case {
    std::string id;
    UpdateTaskRequest request;
    std::string target;
    std::string body;
  };
  const std::string base = "/code/api/v1/experiment/presence/teamtasks/";
  const std::vector<Case> cases = {
      {"t-1", {.workspace_id = 7}, base + "t-1", R"({"workspace_id":42})"},
      {"t-1",
       {.session_id = "s", .branch = "b", .description = "d", .status = "completed"},
       base + "t-1",
       R"({"workspace_id":42,"session_id":"s","branch":"b","description":"d","status":"completed"})"},
      {"t-1", {.status = "completed"}, base + "t-1", R"({"workspace_id":42,"status":"completed"})"},
      {"../../../v1/users/me?x=1#y",
       {},
       base + "..%2F..%2F..%2Fv1%2Fusers%2Fme%3Fx%3D1%23y",
       R"({"workspace_id":42})"},
      {"a b\x01\xff", {}, base + "a%20b%01%FF", R"({"workspace_id":42})"},
  };
  for (const Case& c : cases) {
    backend_.Enqueue(Response::Json(Envelope("null")));
    auto st = MakeClient().UpdateTask(base::Context::Background(), c.id, c.request);
    ASSERT_TRUE(st) << c.id << ": " << st.error().What();
    auto reqs = Requests();
    EXPECT_EQ(reqs.back().method, "PATCH");
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().body, c.body);
  }
  // Ids that would name another path once dot segments are folded, and the
  // collection itself, are refused unsent.
  for (std::string_view id : {"", ".", ".."}) {
    auto st = MakeClient().UpdateTask(base::Context::Background(), id, {});
    EXPECT_FALSE(st) << id;
  }
  EXPECT_EQ(Requests().size(), cases.size());
}

TEST_F(ClientTest, ListingQueryHasSortedKeysAndOnlyTheGivenFilters) {
  struct Case {
    GetTasksFilter filter;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, "workspace_id=42"},
      {{.status = "in_progress"}, "status=in_progress&workspace_id=42"},
      {{.repo_url = "https://example.com/a b.git",
        .user_email = "a+b@example.com",
        .status = "in_progress"},
       "repo_url=https%3A%2F%2Fexample.com%2Fa+b.git&status=in_progress&"
       "user_email=a%2Bb%40example.com&workspace_id=42"},
  };
  for (const Case& c : cases) {
    backend_.Enqueue(Response::Json(Envelope("[" + std::string(kTaskJSON) + "]")));
    auto tasks = MakeClient().GetTasks(base::Context::Background(), c.filter);
    ASSERT_TRUE(tasks) << tasks.error().What();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(Requests().back().method, "GET");
    EXPECT_EQ(Requests().back().target, "/code/api/v1/experiment/presence/teamtasks?" + c.query);
    EXPECT_EQ(Requests().back().Header("Content-Type"), "application/json");
    EXPECT_EQ(Requests().back().body, "");
  }
  backend_.Enqueue(Response::Json(Envelope("null")));
  auto none = MakeClient().GetTasks(base::Context::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ClientTest, FailuresNameTheirCause) {
  const std::string html = "<html><body><h1>404 Not Found</h1>\n</body></html>";
  struct Case {
    Response answer;
    std::string want;  // the error's whole text, or its beginning when it ends in "*"
  };
  const std::vector<Case> cases = {
      {Response::Error(404, html).Header("Content-Type", "text/html"), "API error 404: " + html},
      {Response::Error(503, ""), "API error 503: "},
      {Response::Json("not json"), "unmarshal response: *"},
      {Response::Json(R"({"code":"x","data":[]})"), "unmarshal response: *"},
      {Response::Json(Envelope("{}")), "unmarshal tasks: *"},
      {Response::Json(R"({"code":0})"), "unmarshal tasks: unexpected end of JSON input"},
      {Response::Json(Envelope(R"([{"id":5}])")), "unmarshal tasks: *"},
      {Response::Json(Envelope(std::string(10000, '[') + std::string(10000, ']'))),
       "unmarshal response: *"},
  };
  for (const Case& c : cases) {
    backend_.Enqueue(c.answer);
    auto tasks = MakeClient().GetTasks(base::Context::Background(), {});
    ASSERT_FALSE(tasks) << c.want;
    const std::string what = tasks.error().What();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(what.starts_with(c.want.substr(0, c.want.size() - 1))) << what;
    } else {
      EXPECT_EQ(what, c.want);
    }
  }
  backend_.Enqueue(Response::Error(404, html));
  auto st = MakeClient().UpdateTask(base::Context::Background(), "t-1", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Status(), 404);
  backend_.Enqueue(Response::Json(R"({"code":0,"message":"ok"})"));
  auto created = MakeClient().CreateTask(base::Context::Background(), {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().What(), "unmarshal task: unexpected end of JSON input");
}

TEST_F(ClientTest, NothingIsSentWithoutATokenOrOnAnEndedContext) {
  token_error_ = true;
  auto tasks = MakeClient().GetTasks(base::Context::Background(), {});
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().What(), "get token: refresh refused");
  auto st = MakeClient().UpdateTask(base::Context::Background(), "t-1", {});
  EXPECT_FALSE(st);

  token_error_ = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(MakeClient().UpdateTask(ctx, "t-1", {}));
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ClientTest, HostileListingsAreKeptAsData) {
  // 100,000 tasks in one answer.
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) many += ',';
    many += R"({"id":"t-)" + std::to_string(i) + R"("})";
  }
  many += "]";
  backend_.Enqueue(Response::Json(Envelope(many)));
  auto tasks = MakeClient().GetTasks(base::Context::Background(), {});
  ASSERT_TRUE(tasks) << tasks.error().What();
  ASSERT_EQ(tasks->size(), 100000u);
  EXPECT_EQ(tasks->back().id, "t-99999");

  // Control characters stay as they were; invalid UTF-8 reads as U+FFFD.
  backend_.Enqueue(Response::Json(
      Envelope("[{\"id\":\"t\",\"description\":\"a\\u0000b\\u001b[31mc\\u0001\xff\"}]")));
  tasks = MakeClient().GetTasks(base::Context::Background(), {});
  ASSERT_TRUE(tasks) << tasks.error().What();
  EXPECT_EQ(tasks->at(0).description, std::string("a\0b\x1b[31mc\x01\xEF\xBF\xBD", 13));
}

class RepoURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zedod-presence-repo-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + dir_.string() + "' " + args + " >/dev/null 2>&1").c_str()),
              0)
        << args;
  }
  fs::path dir_;
};

TEST_F(RepoURLTest, OriginOfARealRepositoryOrEmpty) {
  const auto bg = base::Context::Background();
  EXPECT_EQ(RepoURL(bg, dir_.string()), "");  // not a repository
  Git("init -q");
  EXPECT_EQ(RepoURL(bg, dir_.string()), "");  // no origin
  Git("remote add origin git@example.com:team/app.git");
  EXPECT_EQ(RepoURL(bg, (dir_ / "sub").string()), "git@example.com:team/app.git");
  // Credentials in the URL are not passed on; an ssh user name is no secret.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://ada:ghp_secret@example.com/team/app.git", "https://example.com/team/app.git"},
      {"HTTPS://ghp_secret@example.com/a@b.git", "HTTPS://example.com/a@b.git"},
      {"ssh://git@example.com:2222/team/app.git", "ssh://git@example.com:2222/team/app.git"},
      {"ssh://git:pw@example.com/team/app.git", "ssh://example.com/team/app.git"},
  };
  for (const auto& [url, want] : urls) {
    Git("remote set-url origin " + url);
    EXPECT_EQ(RepoURL(bg, dir_.string()), want);
  }
  EXPECT_EQ(RepoURL(bg, (dir_ / "missing").string()), "");
}

}  // namespace
}  // namespace zedod::cli::presence
