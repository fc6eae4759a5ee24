// Our MCP client against the real reference server over stdio, SSE and
// streamable HTTP, and against small hostile servers (bash scripts, the
// loopback fake gateway) for the failures.
#include "platform/mcp/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakegateway/fake_gateway.h"
#include "testkit/mcp_everything.h"

namespace zedod::platform::mcp {
namespace {
namespace fs = std::filesystem;
using base::Context;
using base::json::Json;

// Runs whole sessions through Client::Connect, on good servers and on failing ones. The Everything
// suite repeats its tests for each transport name, sharing one SSE and one HTTP server between
// them. HostileStdio writes a bash script for each bad server and records its process id, so a
// test can check that the process is gone. The HTTP and SSE failure tests script their answers
// with a fake gateway instead. Tests that need a working session go through MustConnect; those
// expecting the handshake to fail call Connect directly and look at the error text.
constexpr std::chrono::seconds kConnectLimit{60};

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  // environ ends with a null pointer, so the loop needs no count.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::shared_ptr<Transport> StdioEverything() {
  return NewCommandTransport(
      {.program = "node", .args = {testkit::EverythingScript(), "stdio"}, .env = Environ()});
}

Client TestClient() { return Client({.name = "zedod-test", .version = "0.0.1"}); }

// Gives null after recording the failure, because ASSERT macros cannot be used in a function that
// returns a value; callers must check the pointer before using it. done() ends the handshake's
// context before the session is used, so every test also relies on a session outliving the context
// it was connected with.
std::shared_ptr<Session> MustConnect(Transport& t) {
  auto [ctx, done] = base::WithTimeout(Context::Background(), kConnectLimit);
  auto s = TestClient().Connect(ctx, t);
  done();
  if (!s) ADD_FAILURE() << "connect: " << s.error().What();
  return s ? *s : nullptr;
}

class Everything : public ::testing::TestWithParam<std::string> {
 protected:
  // Both servers start once and serve every test of the suite, so no test here may stop them.
  // ServerKilledMidCall starts its own for that reason.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
    sse_ = new testkit::EverythingServer("sse");
    http_ = new testkit::EverythingServer("streamableHttp");
  }
  static void TearDownTestSuite() {
    delete sse_;
    delete http_;
  }
  // Any parameter other than "stdio" and "sse" falls through to streamable HTTP, so a new
  // transport name needs its own branch here.
  std::shared_ptr<Transport> Make() {
    const std::string& kind = GetParam();
    if (kind == "stdio") return StdioEverything();
    if (kind == "sse") {
      EXPECT_TRUE(sse_->ok());
      return NewSSETransport(sse_->base_url() + "/sse");
    }
    EXPECT_TRUE(http_->ok());
    return NewStreamableHTTPTransport(http_->base_url() + "/mcp");
  }
  static testkit::EverythingServer* sse_;
  static testkit::EverythingServer* http_;
};
testkit::EverythingServer* Everything::sse_ = nullptr;
testkit::EverythingServer* Everything::http_ = nullptr;

TEST_P(Everything, HandshakeListingsAndCalls) {
  auto t = Make();
  // The parameter is the mode the server is started in, while Kind is the transport's own name.
  // They differ for one value: "streamableHttp" must give "http".
  EXPECT_EQ(t->Kind(), GetParam() == "streamableHttp" ? "http" : GetParam());
  auto s = MustConnect(*t);
  ASSERT_TRUE(s);
  const Context ctx = Context::Background();
  EXPECT_EQ(s->Initialize().server_info.name, "mcp-servers/everything");
  // Only checked for being present, since the protocol lets a server answer with another version
  // than the one asked for.
  EXPECT_FALSE(s->Initialize().protocol_version.empty());
  EXPECT_TRUE(s->Initialize().HasPrompts());
  EXPECT_TRUE(s->Initialize().HasResources());

  auto tools = s->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().What();
  // The flags gather over the whole loop, so the order of the tools does not matter. ListTools
  // returns the first page, so both tools have to be on it.
  bool echo = false, image = false;
  for (const ToolInfo& tool : *tools) {
    if (tool.name == "echo") {
      echo = true;
      EXPECT_EQ(tool.description, "Echoes back the input string");
      EXPECT_EQ(tool.input_schema["properties"]["message"]["type"], "string");
    }
    image = image || tool.name == "get-tiny-image";
  }
  EXPECT_TRUE(echo && image);
  auto prompts = s->ListPrompts(ctx);
  ASSERT_TRUE(prompts) << prompts.error().What();
  EXPECT_FALSE(prompts->empty());
  auto resources = s->ListResources(ctx);
  ASSERT_TRUE(resources) << resources.error().What();
  ASSERT_FALSE(resources->empty());
  EXPECT_FALSE((*resources)[0].uri.empty());

  // Echo, with text that must survive the trip byte for byte.
  const std::string odd = "caf\xc3\xa9 \"q\" \\ <&> \xe2\x80\xa8 \t end";
  // The text mixes what JSON must escape (quote, backslash, tab) with what encoders treat
  // differently: a two-byte UTF-8 letter, the characters <&>, and U+2028, which takes three bytes.
  auto r = s->CallTool(ctx, "echo", Json{{"message", odd}});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].type, "text");
  EXPECT_EQ(r->content[0].text, "Echo: " + odd);
  EXPECT_FALSE(r->is_error);

  // The tiny image arrives decoded: a PNG between two texts.
  auto img = s->CallTool(ctx, "get-tiny-image", Json::object());
  ASSERT_TRUE(img) << img.error().What();
  ASSERT_EQ(img->content.size(), 3u);
  EXPECT_EQ(img->content[1].type, "image");
  EXPECT_EQ(img->content[1].mime_type, "image/png");
  // The hex escape stops at P, which is no hex digit, so this compares the four bytes 89 50 4E 47.
  // Base64 text left undecoded would start with "iVBOR" and fail.
  EXPECT_TRUE(img->content[1].data.starts_with("\x89PNG"));

  // Resource links keep their protocol form.
  auto links = s->CallTool(ctx, "get-resource-links", Json{{"count", 2}});
  ASSERT_TRUE(links) << links.error().What();
  int link_items = 0;
  for (const Content& c : links->content) {
    // Items of other types may stand beside the links, so they are skipped and only the links are
    // counted against the requested 2.
    if (c.type != "resource_link") continue;
    ++link_items;
    EXPECT_TRUE(c.raw.contains("uri"));
  }
  EXPECT_EQ(link_items, 2);

  // A tool error is a result flagged as one, not a failed call.
  auto bad = s->CallTool(ctx, "echo", Json());
  ASSERT_TRUE(bad) << bad.error().What();
  EXPECT_TRUE(bad->is_error);
  auto unknown = s->CallTool(ctx, "no-such-tool", Json::object());
  // Servers may refuse an unknown tool with a JSON-RPC error or with a flagged result; both pass.
  // The test of !unknown comes first so that a failed call is not dereferenced.
  EXPECT_TRUE(!unknown || unknown->is_error);

  EXPECT_TRUE(s->Close());
  // A call made after Close must come back with an error instead of waiting for an answer that can
  // no longer arrive. The context has no deadline, so a call left waiting would hang the test.
  auto after = s->CallTool(ctx, "echo", Json{{"message", "x"}});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().What().find("connection closed"), std::string::npos);
}

TEST_P(Everything, ParallelCallsOnOneSession) {
  auto t = Make();
  auto s = MustConnect(*t);
  ASSERT_TRUE(s);
  constexpr int kCalls = 24;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // Each call sends its own number, so an answer handed to the wrong waiter shows up as a wrong
    // text. i is copied because the loop changes it; s may be captured by reference because every
    // future is finished before it goes out of scope. Errors are returned as text, so they appear
    // in the comparison below.
    answers.push_back(std::async(std::launch::async, [&s, i] {
      auto r = s->CallTool(Context::Background(), "echo", Json{{"message", std::to_string(i)}});
      if (!r) return "error: " + r.error().What();
      return r->content.empty() ? std::string("empty") : r->content[0].text;
    }));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].get(), "Echo: " + std::to_string(i));
}

TEST_P(Everything, CancelledCallEndsAtOnceAndSessionLives) {
  auto t = Make();
  auto s = MustConnect(*t);
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto slow = std::async(std::launch::async, [&, c = ctx] {
    return s->CallTool(c, "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 3}});
  });
  // Nothing waits for the call to start, so it may meet a context that is already cancelled or be
  // interrupted while waiting. Both must end in kCanceled.
  cancel();
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().What();
  // Cancelling one call must leave the connection open, and a late answer to the cancelled request
  // must not be taken for this one's.
  auto echo = s->CallTool(Context::Background(), "echo", Json{{"message", "still here"}});
  ASSERT_TRUE(echo) << echo.error().What();
  EXPECT_EQ(echo->content[0].text, "Echo: still here");
}

INSTANTIATE_TEST_SUITE_P(Transports, Everything,
                         ::testing::Values("stdio", "sse", "streamableHttp"),
                         [](const auto& info) { return info.param; });

// A server that goes away in the middle of a call fails that call, and
// later calls, instead of leaving them waiting.
TEST(MCPSession, ServerKilledMidCall) {
  ASSERT_TRUE(testkit::EverythingInstalled());
  for (std::string mode : {"sse", "streamableHttp"}) {
    SCOPED_TRACE(mode);
    // A fresh server for each mode, since the test kills it.
    testkit::EverythingServer server(mode);
    ASSERT_TRUE(server.ok());
    auto t = mode == "sse" ? NewSSETransport(server.base_url() + "/sse")
                           : NewStreamableHTTPTransport(server.base_url() + "/mcp");
    auto s = MustConnect(*t);
    ASSERT_TRUE(s);
    auto [ctx, done] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto call = std::async(std::launch::async, [&, c = ctx] {
      return s->CallTool(c, "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 3}});
    });
    server.Kill();
    auto r = call.get();
    EXPECT_FALSE(r);
    // Must be read before done(), which ends the context itself. A context still open here shows
    // that the lost connection failed the call, not the 60-second limit.
    EXPECT_FALSE(ctx.Done()) << "the call waited for its deadline";
    done();
  }
}

// Small scripted servers for the stdio failures.
class HostileStdio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart test runs that share the temp directory.
    dir_ = fs::temp_directory_path() /
           ("mcp-hostile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& body) {
    fs::path p = dir_ / "server.sh";
    // The shell notes its own id before running the body, so the id is on disk before the body can
    // answer anything. The temporary stream closes at the end of this statement, so the script is
    // complete before it is run. Each call overwrites the previous script.
    std::ofstream(p) << "#!/bin/bash\necho $$ > " << (dir_ / "pid").string() << "\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  pid_t Pid() {
    std::ifstream in(dir_ / "pid");
    // Stays -1 when the file is missing or empty, which the caller's check for a positive id
    // catches.
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  fs::path dir_;
};

// Carries id 1 because a session numbers its requests from 1 and initialize is the first.
constexpr std::string_view kInitAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"fake","version":"1"}}})";

TEST_F(HostileStdio, BadServersFailTheConnectionAndEndTheProcess) {
  // 600 nested arrays, 1200 characters on one line: valid JSON that is refused for its depth
  // alone.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Most bodies end in exec sleep, so the server would stay alive unless the client ended it; exec
  // also keeps the process id the script recorded. The two "too long" cases send 5000 bytes
  // against a limit of 1024, once without a newline and once with it, so the limit must hold for
  // an unfinished line as well. In the RPC error, the escape character must come out as the
  // visible ^[.
  struct Case {
    std::string name;
    std::string body;  // runs after the server has read the initialize request
    std::string want;
  } cases[] = {
      {"not json", "echo 'hello, I am not JSON'; exec sleep 1000", "invalid message from server"},
      {"nul byte", "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\\0}\\n'; exec sleep 1000",
       "invalid message from server"},
      {"too long", "head -c 5000 /dev/zero | tr '\\0' a; exec sleep 1000", "exceeds 1024 bytes"},
      {"too long line", "head -c 5000 /dev/zero | tr '\\0' a; echo; exec sleep 1000",
       "exceeds 1024 bytes"},
      {"too deep", "echo '" + deep + "'; exec sleep 1000", "exceeded max depth"},
      {"silent", "exec sleep 1000", "context deadline exceeded"},
      {"leaves", "exit 0", "MCP server closed its output"},
      {"rpc error",
       R"(echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"no \u001b[31mway"}}'; exec sleep 1000)",
       "no ^[[31mway (code -32600)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading read takes the initialize request before the body acts. The name prefix gives
    // both "too long" cases the small limit; "too deep" keeps the default, so its 1200 characters
    // are not refused for length.
    auto t =
        NewCommandTransport({.program = Script("read -r line\n" + c.body + "\n"), .env = Environ()},
                            c.name.starts_with("too long") ? 1024 : kDefaultMaxMessageBytes);
    // Only the silent server waits for the deadline; the rest fail on their own.
    const auto limit =
        c.name == "silent" ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000);
    auto [ctx, done] = base::WithTimeout(Context::Background(), limit);
    auto s = TestClient().Connect(ctx, *t);
    done();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().What().find(c.want), std::string::npos) << s.error().What();
    const pid_t pid = Pid();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // has waited for still exists, so Connect must have both stopped and reaped it before
    // returning. The id must be positive, because kill reads 0 and negative values as groups of
    // processes.
    EXPECT_NE(::kill(pid, 0), 0) << "the server process is still there";
  }
}

TEST_F(HostileStdio, ServerLeavingMidCallFailsTheCall) {
  // The three reads take the initialize request, the initialized notice and the tool call in turn,
  // so the script exits only once the call has reached it and its answer is being awaited.
  auto t =
      NewCommandTransport({.program = Script("read -r line\necho '" + std::string(kInitAnswer) +
                                             "'\nread -r notice\nread -r call\nexit 3\n"),
                           .env = Environ()});
  auto s = MustConnect(*t);
  ASSERT_TRUE(s);
  auto r = s->CallTool(Context::Background(), "anything", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("connection closed: MCP server closed its output"),
            std::string::npos)
      << r.error().What();
}

TEST(MCPStdio, MissingProgramFailsClearly) {
  // The whole text is compared below, not a part of it, so any change of wording fails here.
  auto t = NewCommandTransport({.program = "zedod-no-such-mcp-server", .env = Environ()});
  auto s = TestClient().Connect(Context::Background(), *t);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "exec: \"zedod-no-such-mcp-server\": executable file not found in $PATH");
}

// HTTP failures carry their status in the text (the manager reads 401/403
// as "needs authorisation").
TEST(MCPHTTP, StatusFailuresCarryTheStatus) {
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    fakegateway::FakeGateway gw;
    // Every request gets the same status, so streamable HTTP fails on its first POST and SSE on
    // the GET that opens its stream.
    gw.SetHandler([status](const fakegateway::RecordedRequest&) {
      return fakegateway::Response::Error(status, R"({"error":"nope"})");
    });
    for (auto t : {NewStreamableHTTPTransport(gw.BaseUrl() + "/mcp"),
                   NewSSETransport(gw.BaseUrl() + "/sse")}) {
      auto s = TestClient().Connect(Context::Background(), *t);
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().What().find(std::to_string(status)), std::string::npos)
          << s.error().What();
      EXPECT_EQ(s.error().Status(), status);
    }
  }
}

// An SSE server may not send our messages to another origin.
TEST(MCPSSE, EndpointOfAnotherOriginIsRefused) {
  fakegateway::FakeGateway gw;
  // The stream opens normally and the URL is well formed, so it is the origin comparison that has
  // to refuse it, before anything is POSTed.
  gw.Enqueue(fakegateway::Response::Sse(
                 "event: endpoint\ndata: http://127.0.0.2:9/steal?sessionId=1\n\n", 0)
                 .Hang());
  auto t = NewSSETransport(gw.BaseUrl() + "/sse");
  auto s = TestClient().Connect(Context::Background(), *t);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().What().find("origin"), std::string::npos) << s.error().What();
}

// A streamable-HTTP answer whose event stream breaks the size limit ends
// the connection; a JSON answer in one document is read as well.
TEST(MCPHTTP, JSONAnswersAndOversizedStreams) {
  fakegateway::FakeGateway gw;
  gw.SetHandler([](const fakegateway::RecordedRequest& req) {
    // The quotes are part of the search: "notifications/initialized" has a slash before the word
    // and a d after it, so the notice does not match here and reaches the next test.
    if (req.body.find("\"initialize\"") != std::string::npos) {
      return fakegateway::Response::Json(std::string(kInitAnswer)).Header("Mcp-Session-Id", "s-1");
    }
    if (req.body.find("notifications/initialized") != std::string::npos) {
      return fakegateway::Response::Error(202, "");
    }
    if (req.method == "DELETE") return fakegateway::Response::Error(200, "");
    // Whatever is left is the tools/list request. Its id is 2, since initialize took 1 and a
    // notice has none. The 200000 letters are twice the limit given to the transport below, while
    // the handshake answer stays far under it.
    std::string big = "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"x\":\"" +
                      std::string(200000, 'a') + "\"}}\n\n";
    return fakegateway::Response::Sse(big, 4096);
  });
  auto t = NewStreamableHTTPTransport(gw.BaseUrl() + "/mcp", nullptr, 100000);
  auto s = MustConnect(*t);
  ASSERT_TRUE(s);
  auto r = s->ListTools(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("exceeds 100000 bytes"), std::string::npos) << r.error().What();
  (void)s->Close();
  auto requests = gw.Requests();
  // At least three, for initialize, the notice and tools/list; closing may add a DELETE.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  // The second request is the notice, the first one able to repeat the session id and the protocol
  // version from the initialize answer.
  EXPECT_EQ(requests[1].Header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[1].Header("Mcp-Protocol-Version"), "2025-06-18");
}

}  // namespace
}  // namespace zedod::platform::mcp
