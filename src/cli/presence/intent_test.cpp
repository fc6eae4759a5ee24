// The intent extractor against a loopback model gateway (the side model) and
// a loopback team-task backend: the prompts it sends, how each answer moves
// the session's team task, and what reaches the backend.
#include "cli/presence/intent.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "base/json.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/presence/session.h"
#include "fakegateway/fake_gateway.h"
#include "platform/trace/recorder.h"

namespace zedod::cli::presence {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;

// BackendLog cuts this prefix off request targets by its length, without comparing the text.
constexpr std::string_view kTasksPath = "/code/api/v1/experiment/presence/teamtasks";
// Branch and session differ from those Make sets ("dev" and "s-0" against "main" and "s-1"), so an
// adopting request shows the new values. The prompt check compares this text exactly, so field
// order and the lack of spaces matter.
constexpr std::string_view kOpenTask =
    R"({"id":"t-open","repo_url":"git@example.com:team/app.git","branch":"dev",)"
    R"("user_name":"Ada","user_email":"ada@example.com","workspace_id":42,"session_id":"s-0",)"
    R"("client_type":"vuvid-oza","client_version":"1.2.2","description":"team presence",)"
    R"("status":"in_progress","last_heartbeat":"2026-12-14T10:00:00Z",)"
    R"("created_at":"2026-12-14T09:00:00Z"})";

// What the side model does with the next request.
struct Turn {
  // kText streams the text as a reply, kFail answers with status 500, and kHang opens a stream
  // that delivers nothing, so the call lasts until it is cancelled.
  enum Kind { kText, kFail, kHang } kind = kText;
  std::string text;
};
Turn Says(std::string text) { return {Turn::kText, std::move(text)}; }
const Turn kFails{Turn::kFail, ""};
const Turn kHangs{Turn::kHang, ""};

// The prompt text of a recorded model request.
std::string PromptOf(const RecordedRequest& r) {
  auto body = base::json::Parse(r.body);
  if (!body) return "<unparsable body>";
  const auto& content = (*body)["messages"][0]["content"];
  // Accepts both forms of message content, a plain string or a list of blocks, and takes the first
  // block's text from a list.
  if (content.is_string()) return content.get<std::string>();
  return content[0]["text"].get<std::string>();
}

// Runs the extractor with the real client and model code against two local gateways. The handlers
// and the test bodies share the scripted turns and reply settings, so both sides lock mu_ to reach
// them.
class IntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retries are off so that one scripted failure uses up exactly one turn; a retry would take
    // the turn meant for the next request.
    auto llm = std::make_shared<llm::ziruva::Ziruva>(
        llm::ziruva::Config{.base_url = model_.BaseUrl(),
                            .token_source = [] { return base::Result<std::string>("token"); },
                            .retry = {.max_retries = 0}});
    router_.Register("anthropic", [llm] { return llm; });
    model_.SetHandler([this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      // A model call that no test scripted fails at once instead of waiting.
      if (turns_.empty()) return Response::Error(500, R"({"type":"error"})");
      Turn t = turns_.front();
      turns_.pop_front();
      switch (t.kind) {
        case Turn::kFail:
          return Response::Error(500, R"({"type":"error","error":{"type":"api_error"}})");
        case Turn::kHang:
          return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
        case Turn::kText:
          break;
      }
      return Response::Sse(fakegateway::AnthropicTextBody(t.text), 0);
    });
    backend_.SetHandler([this](const RecordedRequest& r) { return Backend(r); });
    client_ = std::make_shared<Client>(
        backend_.BaseUrl(), [] { return base::Result<std::string>("tok"); }, 42);
  }

  Response Backend(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    // The listing is answered whatever post_status_ and patch_status_ say, so Init can succeed
    // while other requests are made to fail.
    if (r.method == "GET") return Response::Json(R"({"code":0,"data":)" + listing_ + "}");
    if (r.method == "POST") {
      if (post_status_ != 200) return Response::Error(post_status_, "no");
      // The counter rises only on a successful creation, so a refused POST leaves no gap in the
      // ids: after "new-3" and one failure comes "new-4".
      return Response::Json(R"({"code":0,"message":"ok","data":{"id":"new-)" +
                            std::to_string(++created_) + R"(","status":"in_progress"}})");
    }
    if (patch_status_ != 200) return Response::Error(patch_status_, "no");
    return Response::Json(R"({"code":0,"message":"ok","data":null})");
  }

  // The client type is left out, so the expected bodies carry the default from SessionInfo.
  std::unique_ptr<IntentExtractor> Make(std::vector<std::string> chain = {"anthropic/m-presence"}) {
    return std::make_unique<IntentExtractor>(router_, std::move(chain), client_,
                                             SessionInfo{.repo_url = "git@example.com:team/app.git",
                                                         .branch = "main",
                                                         .user_name = "Ada",
                                                         .user_email = "ada@example.com",
                                                         .workspace_id = 42,
                                                         .session_id = "s-1",
                                                         .client_version = "1.2.3"});
  }
  void Script(std::vector<Turn> turns) {
    std::lock_guard lock(mu_);
    // Replaces turns left over from an earlier script, so each call starts from a known queue.
    turns_.assign(turns.begin(), turns.end());
  }
  void SetPatchStatus(int s) {
    std::lock_guard lock(mu_);
    patch_status_ = s;
  }
  void SetPostStatus(int s) {
    std::lock_guard lock(mu_);
    post_status_ = s;
  }
  // The backend's requests from the `from`th on, one line each: the method,
  // the path after the collection, then the body or the query.
  std::vector<std::string> BackendLog(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto reqs = backend_.Requests();
    for (std::size_t i = from; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      // A POST goes to the collection itself, so this part is empty and its log line has two
      // spaces after the method, as the expected strings do.
      std::string rest = r.target.substr(kTasksPath.size());
      out.push_back(r.method + " " + rest + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& r : model_.Requests()) out.push_back(PromptOf(r));
    return out;
  }
  static void Run(IntentExtractor& x, std::string input) {
    x.Analyze(base::Context::Background(), std::move(input));
  }

  fakegateway::FakeGateway model_;
  fakegateway::FakeGateway backend_;
  provider::Router router_;
  std::shared_ptr<Client> client_;

  mutable std::mutex mu_;  // guards the fields below
  std::deque<Turn> turns_;
  std::string listing_ = "[]";
  int created_ = 0;
  int post_status_ = 200;
  int patch_status_ = 200;
};

constexpr std::string_view kNotDev = R"({"is_dev_task":false,"task":"","existing_task_id":null})";
// The body of an update that sets no field: just the workspace id the fixture's client was built
// with.
const std::string kHeartbeat = R"({"workspace_id":42})";

// The window in numbers: eleven texts and the mixed message make twelve, and the blank one is
// skipped, so the last ten run from "in-3" to "first\nsecond". Analyze then adds "in-13", which
// pushes out "in-3", and the prompt starts at "in-4".
TEST_F(IntentTest, HistoryKeepsTheLastTenUserTextsAndAnEleventhDropsTheOldest) {
  std::vector<message::Message> history;
  for (int i = 1; i <= 11; ++i) {
    history.push_back({.role = "user", .content = {message::TextBlock{"in-" + std::to_string(i)}}});
    history.push_back({.role = "assistant", .content = {message::TextBlock{"reply"}}});
  }
  // The two plain blocks join as "  first\nsecond \n\n" and are trimmed to "first\nsecond". The
  // reminder and the tool result between them add neither text nor a newline.
  history.push_back(
      {.role = "user",
       .content = {message::TextBlock{"  first"},
                   message::TextBlock{.text = "injected", .reminder_source = "cli_caveat"},
                   message::ToolResultBlock{}, message::TextBlock{"second \n"}}});
  history.push_back({.role = "user", .content = {message::TextBlock{" \n "}}});
  EXPECT_EQ(ExtractUserMessages(history).front(), "in-3");
  EXPECT_EQ(ExtractUserMessages(history).back(), "first\nsecond");

  auto x = Make();
  x->LoadHistory(history);
  Script({Says(std::string(kNotDev))});
  Run(*x, "in-13");
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  std::string inputs;
  for (int i = 4; i <= 11; ++i) inputs += "in-" + std::to_string(i) + "\n---\n";
  inputs += "first\nsecond\n---\nin-13";
  EXPECT_NE(prompts[0].find("User's incomplete tasks from previous sessions:\nnone\n"),
            std::string::npos)
      << prompts[0];
  EXPECT_NE(prompts[0].find("(last 10, includes text messages, bash commands, and slash "
                            "commands):\n" +
                            inputs + "\n\nRespond in JSON:"),
            std::string::npos)
      << prompts[0];
  // An answer that denies a development task ends the analysis before the backend is contacted.
  EXPECT_TRUE(BackendLog().empty());
  EXPECT_EQ(x->CurrentTaskID(), "");
}

TEST_F(IntentTest, EachAnswerCreatesAdoptsOrLeavesTheTaskAlone) {
  // Creating and adopting are both followed by a heartbeat, so each successful case expects two
  // requests.
  const std::string create_hb = "PATCH /new-1 " + kHeartbeat;
  const std::string adopt =
      R"(PATCH /t-open {"workspace_id":42,"session_id":"s-1","branch":"main","description":"presence"})";
  // The id is pasted in as raw JSON, so a caller passes its own quotes. This lets the table tell
  // the literal null from the string "null".
  auto answer = [](std::string_view id) {
    return R"({"is_dev_task":true,"task":"presence","existing_task_id":)" + std::string(id) + "}";
  };
  // One model reply with the backend requests and the current task it must lead to.
  struct Case {
    std::string name;
    Turn turn;
    std::vector<std::string> requests;  // after the listing
    std::string task_id;
  };
  const std::string post =
      R"(POST  {"repo_url":"git@example.com:team/app.git","branch":"main","workspace_id":42,)"
      R"("session_id":"s-1","client_type":"vuvid-oza","client_version":"1.2.3","description":"presence"})";
  // The cases without requests fail at different points: prose before the JSON is not stripped, a
  // lone fence strips to an empty text, and 10000 nested brackets give no usable record.
  const std::vector<Case> cases = {
      {"null", Says(answer("null")), {post, create_hb}, "new-1"},
      {"empty", Says(answer(R"("")")), {post, create_hb}, "new-1"},
      {"text null", Says(answer(R"("null")")), {post, create_hb}, "new-1"},
      {"open task", Says(answer(R"("t-open")")), {adopt, "PATCH /t-open " + kHeartbeat}, "t-open"},
      // An id that is not one of the user's open tasks is never sent.
      {"foreign id", Says(answer(R"("../../../v1/admin")")), {post, create_hb}, "new-1"},
      {"json fence",
       Says("```json\n" + answer(R"("t-open")") + "\n```"),
       {adopt, "PATCH /t-open " + kHeartbeat},
       "t-open"},
      {"bare fence", Says("```\n" + answer("null") + "\n```"), {post, create_hb}, "new-1"},
      {"prose", Says("Sure! " + answer("null")), {}, ""},
      {"only a fence", Says("```json```"), {}, ""},
      {"not a dev task", Says(std::string(kNotDev)), {}, ""},
      {"wrong type", Says(R"({"is_dev_task":"yes","task":"x"})"), {}, ""},
      {"deep", Says(std::string(10000, '[') + std::string(10000, ']')), {}, ""},
      {"model fails", kFails, {}, ""},
  };
  {
    std::lock_guard lock(mu_);
    listing_ = "[" + std::string(kOpenTask) + "]";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Restarted for each case so that its first created task is "new-1" again.
      created_ = 0;
    }
    // A new extractor for each case, so no current task carries over and every case takes the
    // create-or-match path.
    auto x = Make();
    // The gateways live as long as the test and keep adding up requests, so each case looks only
    // at what came after these counts.
    const std::size_t before = backend_.Requests().size();
    const std::size_t prompts_before = model_.Requests().size();
    x->Init(base::Context::Background());
    Script({c.turn});
    Run(*x, "implement presence");
    auto log = BackendLog(before);
    ASSERT_FALSE(log.empty());
    // The query values are percent-encoded: "@" becomes %40, ":" becomes %3A and "/" becomes %2F.
    EXPECT_EQ(log.front(),
              "GET ?repo_url=git%40example.com%3Ateam%2Fapp.git&status=in_progress&"
              "user_email=ada%40example.com&workspace_id=42");
    log.erase(log.begin());
    EXPECT_EQ(log, c.requests);
    EXPECT_EQ(x->CurrentTaskID(), c.task_id);
    auto prompts = Prompts();
    // One model request for each case, the failing one included, since retries are off and the
    // chain holds one model.
    ASSERT_EQ(prompts.size(), prompts_before + 1);
    // The listed task reaches the prompt unchanged, so parsing it and writing it back must keep
    // every field and its order.
    EXPECT_NE(prompts.back().find("previous sessions:\n[" + std::string(kOpenTask) + "]\n"),
              std::string::npos);
  }
}

TEST_F(IntentTest, InputsMoveTheTaskThroughCreateUpdateAndDoneOnceEach) {
  auto x = Make();
  // Changed before the first input, so the creation below must carry "s-2" and not the "s-1" from
  // Make.
  x->SetSessionID("s-2");
  // One reply for each input: create, rename, complete. The last is fenced, which checks that the
  // tracking path strips fences too.
  Script({Says(R"({"is_dev_task":true,"task":"presence","existing_task_id":null})"),
          Says(R"({"completed":false,"task":"presence v2"})"), Says(R"(```json
{"completed":true,"task":"presence v2"}
```)")});
  Run(*x, "let's build presence");
  Run(*x, "now the panel too");
  Run(*x, "tests pass, done");
  // Three inputs make four requests, because only the creation is followed by a separate
  // heartbeat. The completing answer also names a task, but its request carries just the status.
  EXPECT_EQ(BackendLog(), (std::vector<std::string>{
                              R"(POST  {"repo_url":"git@example.com:team/app.git","branch":"main",)"
                              R"("workspace_id":42,"session_id":"s-2","client_type":"vuvid-oza",)"
                              R"("client_version":"1.2.3","description":"presence"})",
                              "PATCH /new-1 " + kHeartbeat,
                              R"(PATCH /new-1 {"workspace_id":42,"description":"presence v2"})",
                              R"(PATCH /new-1 {"workspace_id":42,"status":"completed"})"}));
  EXPECT_EQ(x->CurrentTaskID(), "");
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // Each tracking prompt quotes the name stored by the answer before it: "presence" from the
  // creation, then "presence v2" from the rename.
  EXPECT_NE(prompts[1].find("Current task: \"presence\"\n"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[2].find("Current task: \"presence v2\"\n"), std::string::npos);
  EXPECT_NE(prompts[2].find("let's build presence\n---\nnow the panel too\n---\ntests pass, done"),
            std::string::npos);

  // The request itself: one user text, no system blocks or tools, 256 tokens.
  auto body = base::json::Parse(model_.Requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["max_tokens"], 256);
  EXPECT_EQ((*body)["model"], "anthropic/m-presence");
  EXPECT_FALSE(body->contains("system"));
  EXPECT_FALSE(body->contains("tools"));
  EXPECT_EQ((*body)["messages"].size(), 1u);
}

TEST_F(IntentTest, WhileTrackingFailuresKeepTheTaskAliveAndCompletionAlwaysForgetsIt) {
  auto x = Make();
  // This creation is the backend's first request, at index 0, which is why the log below is read
  // from 1.
  x->SetIntent(base::Context::Background(), "ship presence");
  EXPECT_EQ(x->CurrentTaskID(), "new-1");
  // The first input after a manual intent only sends a heartbeat.
  Run(*x, "go");
  // No model request yet: the manual intent was used up by "go" without asking.
  EXPECT_TRUE(Prompts().empty());
  // For the next three inputs: a failed call, a reply that is not JSON, and a completion. The
  // first two must each end in a heartbeat.
  Script({kFails, Says("no idea"), Says(R"({"completed":true,"task":"ship presence"})")});
  Run(*x, "a");
  Run(*x, "b");
  // From here the backend refuses updates, so the completion for "c" fails there, yet the session
  // must forget the task.
  SetPatchStatus(500);
  Run(*x, "c");
  EXPECT_EQ(x->CurrentTaskID(), "");
  // Three heartbeats, for "go", "a" and "b", then the attempted completion for "c".
  EXPECT_EQ(BackendLog(1),
            (std::vector<std::string>{"PATCH /new-1 " + kHeartbeat, "PATCH /new-1 " + kHeartbeat,
                                      "PATCH /new-1 " + kHeartbeat,
                                      R"(PATCH /new-1 {"workspace_id":42,"status":"completed"})"}));
  ASSERT_EQ(Prompts().size(), 3u);
  EXPECT_NE(Prompts()[0].find("Current task: \"ship presence\""), std::string::npos);
}

TEST_F(IntentTest, ManualChangesCompleteTheOldTaskAndFailuresLeaveNone) {
  auto x = Make();
  x->SetIntent(base::Context::Background(), "one");
  x->SetIntent(base::Context::Background(), "two");
  EXPECT_EQ(x->CurrentTaskID(), "new-2");
  // The id of a task already replaced matches nothing, so "new-2" stays current.
  x->ClearCurrentTask("new-1");
  EXPECT_EQ(x->CurrentTaskID(), "new-2");
  x->CompleteTask(base::Context::Background());
  EXPECT_EQ(x->CurrentTaskID(), "");
  x->CompleteTask(base::Context::Background());  // nothing to complete: nothing sent
  auto log = BackendLog();
  // Two creations and two completions; neither ClearCurrentTask nor the second CompleteTask sent a
  // request.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("POST "));
  EXPECT_EQ(log[1], R"(PATCH /new-1 {"workspace_id":42,"status":"completed"})");
  EXPECT_TRUE(log[2].starts_with("POST ") && log[2].ends_with(R"("description":"two"})"));
  EXPECT_EQ(log[3], R"(PATCH /new-2 {"workspace_id":42,"status":"completed"})");

  x->SetIntent(base::Context::Background(), "three");
  SetPostStatus(503);
  // Completes "three" first and then fails to create "four", so the session is left without a task
  // instead of going back to the old one.
  x->SetIntent(base::Context::Background(), "four");
  EXPECT_EQ(x->CurrentTaskID(), "");
  // The empty id equals the empty current id, so the fields are cleared again with no visible
  // change.
  x->ClearCurrentTask("");  // no task: stays none
  EXPECT_EQ(x->CurrentTaskID(), "");

  SetPostStatus(200);
  x->SetIntent(base::Context::Background(), "five");
  // "five" received "new-4" because the refused creation did not advance the counter. Here the id
  // matches, so the task is forgotten.
  x->ClearCurrentTask("new-4");
  EXPECT_EQ(x->CurrentTaskID(), "");
}

TEST_F(IntentTest, ANewerInputCancelsTheOlderAnalysisWhichSendsNothing) {
  auto x = Make();
  x->SetIntent(base::Context::Background(), "presence");
  // Uses up the manual override, so the next input really asks the model.
  Run(*x, "override used");
  const std::size_t before = backend_.Requests().size();
  // The first turn goes to the older input and keeps it inside its model call; the second answers
  // the newer one.
  Script({kHangs, Says(R"({"completed":false,"task":"presence"})")});
  // The future is declared after x, and a future from std::async waits in its destructor, so x
  // outlives the call that uses it.
  auto older = std::async(std::launch::async, [&x] { Run(*x, "older"); });
  // Waits until the older request has reached the model, so the newer input surely comes second
  // and receives the second turn.
  ASSERT_TRUE(model_.WaitForRequests(1, std::chrono::seconds(30)));
  Run(*x, "newer");
  // The newer input ended the older analysis; its model call failed, and the
  // heartbeat it then falls back to is not sent on its ended context.
  ASSERT_EQ(older.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Only the newer analysis reaches the backend: its update is the one request after the count was
  // taken.
  EXPECT_EQ(
      BackendLog(before),
      (std::vector<std::string>{R"(PATCH /new-1 {"workspace_id":42,"description":"presence"})"}));
  ASSERT_EQ(Prompts().size(), 2u);
  // The older input was recorded before its analysis was cancelled, so the newer prompt still
  // contains it.
  EXPECT_NE(Prompts()[1].find("override used\n---\nolder\n---\nnewer"), std::string::npos);
}

TEST_F(IntentTest, BackgroundWorkEndsWithTheExtractor) {
  auto x = Make();
  Script({kHangs});
  x->StartInit(base::Context::Background());
  x->StartAnalyze(base::Context::Background(), "hangs");
  // Both requests must be under way before the extractor goes, or the test would not show that
  // running work is cancelled.
  ASSERT_TRUE(model_.WaitForRequests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(backend_.WaitForRequests(1, std::chrono::seconds(30)));
  x.reset();  // cancels the hanging call and joins both threads
  EXPECT_EQ(BackendLog().front().substr(0, 4), "GET ");
  // Only the listing was sent; the cancelled analysis added no request of its own.
  EXPECT_EQ(BackendLog().size(), 1u);
}

TEST_F(IntentTest, TheCallIsTracedAsAnAnalysisWithAChatBeneathIt) {
  auto recorder = std::make_shared<platform::trace::RecordingProvider>();
  // The tracer provider is global, so the previous one is kept and put back once the two runs are
  // over.
  auto previous = platform::trace::SetTracerProvider(recorder);
  auto x = Make({"anthropic/m-presence", "anthropic/m-backup"});
  // The first run takes one turn. The second takes two failures, one for each model in the chain,
  // because a single failure would only move on to the backup.
  Script({Says(std::string(kNotDev)), kFails, kFails});
  Run(*x, "one");
  Run(*x, "two");
  platform::trace::SetTracerProvider(previous);
  auto spans = recorder->Ended();
  // Two spans for each run, with the chat first because it ends first. Falling back to the second
  // model adds no span at this level.
  ASSERT_EQ(spans.size(), 4u);
  const auto& chat = spans[0];
  const auto& analysis = spans[1];
  EXPECT_EQ(chat.name, "chat anthropic/m-presence");
  EXPECT_EQ(chat.kind, platform::trace::SpanKind::kClient);
  EXPECT_EQ(chat.instrumentation_name, "presence");
  EXPECT_EQ(analysis.name, "intent_analysis");
  EXPECT_EQ(chat.parent.span_id, analysis.span_context.span_id);
  // Returns "<absent>" for a missing attribute, so that one cannot be mistaken for an attribute
  // with an empty value.
  auto str = [](const platform::trace::SpanData& s, std::string_view key) {
    const auto* v = s.Attribute(key);
    return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v)
                                                                   : std::string("<absent>");
  };
  EXPECT_EQ(str(analysis, "zedod.intent.mode"), "create_or_match");
  EXPECT_EQ(str(analysis, "gen_ai.conversation.id"), "s-1");
  EXPECT_EQ(str(analysis, "gen_ai.agent.name"), "team_presence");
  // The model name belongs to the chat span alone; the analysis span has just the shared
  // attributes.
  EXPECT_EQ(str(analysis, "gen_ai.request.model"), "<absent>");
  EXPECT_EQ(str(chat, "gen_ai.request.model"), "anthropic/m-presence");
  EXPECT_EQ(str(chat, "zedod.model_chain"), "anthropic/m-presence,anthropic/m-backup");
  EXPECT_EQ(str(chat, "zedod.feature"), "team_task");
  const auto* internal = chat.Attribute("zedod.internal");
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(*internal, platform::trace::AttributeValue(true));
  // A successful call sets no status, while a failed one marks both of its spans with the same
  // description.
  EXPECT_EQ(analysis.status_code, platform::trace::StatusCode::kUnset);
  EXPECT_EQ(spans[2].status_code, platform::trace::StatusCode::kError);
  EXPECT_EQ(spans[3].status_code, platform::trace::StatusCode::kError);
  EXPECT_EQ(spans[3].status_description, spans[2].status_description);
}

TEST_F(IntentTest, PresenceStartsOnlyForAnAccountInARepositoryWithAnOrigin) {
  // Builds a selection that differs only in the two conditions under test. Workspace 7 differs
  // from the fixture's 42, so a value from the wrong source would show.
  auto selection = [this](bool account, std::string repo) {
    return WorkspaceSelection{.account_login = account,
                              .api_base_url = backend_.BaseUrl(),
                              .token_source = [] { return base::Result<std::string>("tok"); },
                              .workspace_id = 7,
                              .repo_url = std::move(repo),
                              .branch = "main",
                              .user_email = "ada@example.com",
                              .session_id = "s-9",
                              .client_version = "1.2.3",
                              .models = {"anthropic/m-presence"}};
  };
  const std::vector<message::Message> history = {
      {.role = "user", .content = {message::TextBlock{"earlier input"}}}};
  // Each round breaks one condition and meets the other: a repository without an account, then an
  // account without a repository.
  for (auto [account, repo] : {std::pair{false, "git@example.com:team/app.git"}, {true, ""}}) {
    auto p = StartPresence(base::Context::Background(), router_, selection(account, repo), history);
    EXPECT_EQ(p.client, nullptr);
    EXPECT_EQ(p.extractor, nullptr);
  }
  // Neither refused start contacted the backend, so the request awaited below can only come from
  // the accepted one.
  EXPECT_TRUE(backend_.Requests().empty());

  auto p = StartPresence(base::Context::Background(), router_,
                         selection(true, "git@example.com:team/app.git"), history);
  ASSERT_NE(p.extractor, nullptr);
  ASSERT_NE(p.client, nullptr);
  EXPECT_EQ(p.client->workspace_id(), 7);
  // The test waits for the listing before it reads the front of the log, which must not be empty.
  ASSERT_TRUE(backend_.WaitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(BackendLog().front(),
            "GET ?repo_url=git%40example.com%3Ateam%2Fapp.git&status=in_progress&"
            "user_email=ada%40example.com&workspace_id=7");
  Script({Says(std::string(kNotDev))});
  p.extractor->Analyze(base::Context::Background(), "now");
  ASSERT_EQ(Prompts().size(), 1u);
  // The earlier text comes ahead of the new input, which shows that the history was loaded before
  // the first analysis.
  EXPECT_NE(Prompts()[0].find("earlier input\n---\nnow"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::presence
