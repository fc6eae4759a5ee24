// Tracing end to end: `zedod -p` signed in with a stored login sends the
// spans of a two-step task to a loopback collector named by
// OTEL_EXPORTER_OTLP_ENDPOINT (and writes them to the ZEDOD_OTEL_DEBUG file),
// without the user's token and without the bytes of an image a tool read;
// a stalling collector does not hold the run; with --anthropic nothing is
// sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using ::testing::HasSubstr;

// A 1x1 PNG; its base64 must never reach a trace.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// This is the leading part of kPngBase64, so searching for it finds the picture wherever its
// base64 was embedded from the start, without comparing the whole string.
constexpr std::string_view kPngMark = "iVBORw0KGgo";

// Collects six bits per character in `buf` and emits a byte whenever at least eight are waiting.
// For "TWFu", `bits` goes 6, 12 (emit, 4 left), 10 (emit, 2 left), 8 (emit, 0 left), giving "Man".
// The first character outside the alphabet ends the input, which is how the '=' padding is
// dropped.
std::string DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) break;
    buf = (buf << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits stay above the wanted byte in `buf`, and the mask removes them.
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

// The span names and resource attributes of every export request.
struct Exported {
  std::vector<std::string> names;
  std::map<std::string, std::string> resource;
};

// Flattens all requests into one result, because an exporter may split the spans of a run over
// several posts. A body that does not parse is skipped, so it shows up as a missing name in the
// caller's checks.
Exported Decode(const std::vector<fakegateway::RecordedRequest>& requests) {
  Exported out;
  for (const auto& r : requests) {
    auto body = base::json::Parse(r.body);
    if (!body) continue;
    for (const auto& rs : (*body)["resourceSpans"]) {
      for (const auto& a : rs["resource"]["attributes"]) {
        // A key that occurs in several requests keeps the value decoded last.
        out.resource[a["key"].get<std::string>()] = a["value"]["stringValue"].get<std::string>();
      }
      for (const auto& ss : rs["scopeSpans"]) {
        for (const auto& s : ss["spans"]) out.names.push_back(s["name"].get<std::string>());
      }
    }
  }
  return out;
}

// Runs the binary against two servers: the harness's gateway plays the login backend and the
// model, while `collector_` stands for the user's own OTLP endpoint. Keeping them apart lets a
// test tell by the recording server where the spans went. The constructor prepares the login, the
// picture and the scripted answers, so a test only chooses the collector's behaviour and the
// environment.
class TracingE2E : public ::testing::Test {
 protected:
  TracingE2E() {
    h_.gateway().SetHandler([this](const fakegateway::RecordedRequest& r) {
      if (r.path == "/code/api/v1/users/info") {
        return Response::Json(
            R"({"code":0,"data":{"user":{"user_id":12345,"name":"Ada","email":"ada@example.com"}}})");
      }
      if (r.path == "/code/api/v1/workspaces") {
        return Response::Json(R"({"code":0,"data":{"workspaces":[{"id":3,"name":"Alpha"}]}})");
      }
      // The backend's own trace endpoint, used when no collector is named in the environment.
      if (r.path == "/code/api/v1/otel/v1/traces") return Response::Json("{}");
      if (r.path.starts_with("/code/api/v1/messages") || r.path.starts_with("/v1/messages")) {
        // Two steps: read the picture, then answer.
        if (model_calls_++ % 2 == 0) {
          // Even calls (0, 2, ...) ask for the Read tool and odd ones return the closing text, so
          // one run takes exactly two model calls. An extra model request would shift this
          // alternation.
          return Response::Sse(
              ToolCallsStream(
                  {{"toolu_pic", "Read", R"({"file_path":")" + h_.project() + R"(/pic.png"})"}}),
              0);
        }
        return Response::Sse(TextStream(), 0);
      }
      return Response::Error(404, "no");
    });
    const std::string token_path = h_.home() + "/.zedod/auth-dev.json";
    std::filesystem::create_directories(h_.home() + "/.zedod");
    // The expiry lies far in the future, so the stored login is still current when the run reads
    // it.
    std::ofstream(token_path) << R"({"access_token":"access-secret","refresh_token":"r",)"
                              << R"("expires_at":"2099-01-01T00:00:00Z"})";
    std::ofstream(h_.project() + "/pic.png", std::ios::binary) << DecodeBase64(kPngBase64);
  }

  // Adds the gateway and collector addresses to the caller's variables. A test that must run
  // without a collector has to call h_.Run itself.
  RunResult Run(std::vector<std::pair<std::string, std::string>> env, bool anthropic = false) {
    env.emplace_back("ZEDOD_API_BASE_URL", h_.gateway().BaseUrl() + "/");
    env.emplace_back("OTEL_EXPORTER_OTLP_ENDPOINT", collector_.BaseUrl());
    return h_.Run(
        {.args = {"-p", "look at pic.png"}, .env = std::move(env), .anthropic = anthropic});
  }

  Harness h_;
  fakegateway::FakeGateway collector_;
  // Atomic because the handler runs on the gateway's connection threads, one for each connection.
  std::atomic<int> model_calls_{0};
};

TEST_F(TracingE2E, HeadlessRunExportsItsSpansWithoutTokenOrImageBytes) {
  collector_.SetHandler([](const fakegateway::RecordedRequest&) { return Response::Json("{}"); });
  const std::string debug_file = h_.home() + "/spans.json";
  auto r = Run({{"ZEDOD_OTEL_DEBUG", debug_file}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hello there!"));
  EXPECT_EQ(r.err.find("tracing"), std::string::npos) << r.err;

  // The image did reach the model: the traces had it to leave out.
  bool model_saw_image = false;
  // Without this check, the later searches for kPngMark would also pass if the picture had not
  // been read at all.
  for (const auto& req : h_.gateway().Requests()) {
    model_saw_image = model_saw_image || req.body.find(kPngMark) != std::string::npos;
  }
  EXPECT_TRUE(model_saw_image);

  auto requests = collector_.Requests();
  ASSERT_FALSE(requests.empty());
  Exported got = Decode(requests);
  EXPECT_THAT(got.names, ::testing::Contains("invoke_agent Zedod"));
  EXPECT_THAT(got.names, ::testing::Contains("execute_tool Read"));
  // One span for each of the two model calls: the tool request and the final answer.
  EXPECT_EQ(
      std::ranges::count_if(got.names, [](const std::string& n) { return n.starts_with("chat "); }),
      2);
  EXPECT_EQ(got.resource["service.name"], "vuvid-oza");
  EXPECT_EQ(got.resource["user.id"], "12345");
  EXPECT_TRUE(got.resource["service.version"].starts_with("v"));
  for (const auto& req : requests) {
    // The endpoint variable holds only the collector's base address, so the exporter must have
    // appended this path itself.
    EXPECT_EQ(req.path, "/v1/traces");
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_EQ(req.body.find("access-secret"), std::string::npos);
    EXPECT_EQ(req.body.find(kPngMark), std::string::npos);
  }

  struct stat st {};
  ASSERT_EQ(::stat(debug_file.c_str(), &st), 0);
  // The debug file describes the session, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Slurp(debug_file);
  EXPECT_THAT(text, HasSubstr("\"Name\": \"invoke_agent Zedod\""));
  EXPECT_THAT(text, HasSubstr("\"Name\": \"execute_tool Read\""));
  EXPECT_EQ(text.find(kPngMark), std::string::npos);
  EXPECT_EQ(text.find("access-secret"), std::string::npos);
}

TEST_F(TracingE2E, BackendGetsTheSpansWithTheLoginsToken) {
  // Calls the harness directly instead of Run, which would set OTEL_EXPORTER_OTLP_ENDPOINT and
  // send the spans to the collector.
  auto r = h_.Run({.args = {"-p", "look at pic.png"},
                   .env = {{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl() + "/"}},
                   .anthropic = false});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<fakegateway::RecordedRequest> exports;
  for (const auto& req : h_.gateway().Requests()) {
    // The same gateway also records the login and model requests, so the exports have to be picked
    // out by path.
    if (req.path == "/code/api/v1/otel/v1/traces") exports.push_back(req);
  }
  ASSERT_FALSE(exports.empty());
  // The counterpart of the collector case: here the receiver is the login's own backend, so the
  // stored access token is expected.
  EXPECT_EQ(exports[0].Header("Authorization"), "Bearer access-secret");
  EXPECT_THAT(Decode(exports).names, ::testing::Contains("invoke_agent Zedod"));
  EXPECT_TRUE(collector_.Requests().empty());
}

TEST_F(TracingE2E, StallingCollectorNeitherHoldsNorFailsTheRun) {
  collector_.SetHandler([](const fakegateway::RecordedRequest&) {
    Response hang;
    // With chunked framing the collector sends its headers and no length, then keeps the
    // connection open, so the exporter sees a response that has begun but does not end.
    hang.chunked = true;
    return hang.Hang();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hello there!"));
  // The short stem matches "trace" as well as "tracing", so either word in the error output fails
  // the test.
  EXPECT_EQ(r.err.find("trac"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("export"), std::string::npos) << r.err;
  // The run ends although the collector never answers (the shutdown's own
  // bound is measured in the tracing package; this is the slack of a loaded
  // machine over it).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  // Shows that an export was really attempted; otherwise the time limit would hold trivially. The
  // gateway records a request before it writes the response, so a hanging answer is counted too.
  EXPECT_GE(collector_.Requests().size(), 1u);
}

TEST_F(TracingE2E, AnthropicKeyRunsSendNoTraces) {
  auto r = Run({}, /*anthropic=*/true);
  ASSERT_EQ(r.status, 0) << r.err;
  // The collector has no handler here, yet it would still record a request before answering 404,
  // so an empty list means that no export arrived.
  EXPECT_TRUE(collector_.Requests().empty());
}

}  // namespace
}  // namespace zedod::e2e
