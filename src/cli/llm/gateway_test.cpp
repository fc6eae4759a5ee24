/*
 * Checks the gateway helpers at three depths: functions on headers, error texts and JSON layout
 * alone; dump files written below a temporary HOME; and whole exchanges where an HTTP client talks
 * to a fake gateway and HandleAPIResponse works on the outcome. The base fixture pins the time
 * zone to UTC because dump texts and file names carry the local time. The derived fixture adds the
 * temporary HOME, so each of its tests finds only its own dumps. It also keeps the request as a
 * member, since HandleAPIResponse needs it beside the outcome and the body.
 */
#include "cli/llm/gateway.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cli/llm/error_dump.h"
#include "fakegateway/fake_gateway.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

namespace fs = std::filesystem;
using FakeResponse = fakegateway::Response;

// A fresh HOME (and working folder) for one test; both restored afterwards.
class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/llm-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    // Copied before HOME changes, since setenv may invalidate the pointer from getenv. If HOME was
    // unset the optional stays empty, and the destructor then unsets HOME again instead of leaving
    // it as an empty string.
    if (old) old_home_ = old;
    setenv("HOME", dir_.c_str(), 1);
    old_cwd_ = fs::current_path();
  }
  ~TempHome() {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // The working folder goes back before the delete, because a test may have moved into the
    // temporary folder.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string DumpDir() const { return dir_ + "/.zedod/error-dumps"; }
  // The order is whatever the directory yields, so tests first assert that there is exactly one
  // entry and then take index 0. A missing folder gives an empty list; directory_iterator would
  // throw on it.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    if (!fs::exists(DumpDir())) return out;
    for (const auto& e : fs::directory_iterator(DumpDir())) out.push_back(e.path().string());
    return out;
  }

 private:
  std::string dir_;
  std::optional<std::string> old_home_;
  fs::path old_cwd_;
};

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// check on the content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Local time is UTC for the dump texts below.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it has read; tzset makes the new TZ take effect for local time.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed here too, or later tests in the same process would go on in UTC.
    tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(GatewayTest, AuthHeadersAndNoUserAgent) {
  DynamicHeaders dyn;
  dyn.Set("X-Session-ID", "old");
  // Two values under one name: the later one has to reach the request.
  dyn.Set("X-Session-ID", "s-2");
  dyn.Set("User-Agent", "sneaky");
  dyn.Set("Accept", "application/x-ndjson");

  platform::http::Request req{.method = "POST", .url = "http://x/v1", .body = "{\"a\":1}"};
  // The request starts with values for names that the token and the dynamic headers also supply,
  // so the checks below show which side wins. User-Agent is set on both sides and must still be
  // gone at the end.
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Authorization", "Bearer stale");
  req.headers.Set("User-Agent", "lib/1.0");
  auto body = ApplyAuthAndBuffer(
      req, [] { return base::Result<std::string>("tok"); }, &dyn);
  ASSERT_TRUE(body);
  ASSERT_EQ(*body, &req.body);  // the request's own, not a copy
  EXPECT_EQ(**body, std::optional<std::string>("{\"a\":1}"));
  EXPECT_TRUE(req.same_origin_redirects_only);
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(req.headers.Get("X-Session-ID"), "s-2");
  EXPECT_EQ(req.headers.Get("Accept"), "application/x-ndjson");
  EXPECT_FALSE(req.headers.Has("User-Agent"));
}

TEST_F(GatewayTest, EmptyTokenStillSendsTheHeader) {
  platform::http::Request req{.url = "http://x/"};
  // An empty token is a successful result, unlike the failure two tests below, so the header is
  // sent with nothing after the scheme and its space. The request has no body here: the call
  // returns a pointer to an empty optional, not a null pointer.
  auto body = ApplyAuthAndBuffer(
      req, [] { return base::Result<std::string>(""); }, nullptr);
  ASSERT_TRUE(body);
  EXPECT_FALSE((*body)->has_value());
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer ");
}

TEST_F(GatewayTest, NoTokenSourceNoAuthorization) {
  platform::http::Request req{.url = "http://x/"};
  // A null source means sending without credentials, which differs from a source that returns an
  // empty token.
  ASSERT_TRUE(ApplyAuthAndBuffer(req, nullptr, nullptr));
  EXPECT_FALSE(req.headers.Has("Authorization"));
}

TEST_F(GatewayTest, TokenFailureStopsTheRequest) {
  const base::Error expired("token expired and no refresh token available, please login again");
  platform::http::Request req{.url = "http://x/"};
  auto body = ApplyAuthAndBuffer(
      req, [&] { return base::Result<std::string>(base::Fail(expired)); }, nullptr);
  ASSERT_FALSE(body);
  // The message gains a prefix while base::Is still finds the original error, so a caller can both
  // print it and match on it.
  EXPECT_EQ(body.error().What(),
            "get auth token: token expired and no refresh token available, please login again");
  EXPECT_TRUE(base::Is(body.error(), expired));
}

TEST_F(GatewayTest, ContextLengthTexts) {
  // Matching ignores case, as the upper-case entry shows. The rate limit text also speaks of
  // tokens and of something exceeded but must not match, so looking for those words alone would be
  // too broad.
  const std::pair<const char*, bool> cases[] = {
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"This model's MAXIMUM CONTEXT LENGTH is 128000 tokens", true},
      {"exceeds the context window", true},
      {"Input is too long for requested model", true},
      {"Range of input length should be [1, 30720]", true},
      {"input length exceeds the limit", true},
      {"input length exceeded", true},
      {"rate limit: 40000 tokens per minute exceeded", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsContextLengthErrorText(text), want) << text;
}

TEST_F(GatewayTest, ContextLengthWrapKeepsTheAPIError) {
  base::Error api = provider::NewAPIError(400, base::Error("openai responses: 400 Bad Request: "
                                                           "Maximum Context Length exceeded"));
  // Wrapping adds an identity that base::Is can find and leaves the text, the inner APIError and
  // the status as they were.
  base::Error wrapped = WrapContextLengthError(api);
  EXPECT_TRUE(base::Is(wrapped, provider::kErrContextLengthExceeded));
  EXPECT_EQ(wrapped.What(), api.What());
  const provider::APIError* inner = base::As<provider::APIError>(wrapped);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->status_code, 400);
  EXPECT_EQ(wrapped.Status(), 400);

  // An error that already carries the mark comes back with the same identity, not in a second
  // layer.
  base::Error twice = WrapContextLengthError(wrapped);
  EXPECT_TRUE(twice.SameIdentity(wrapped));

  // A text that does not match passes through without a wrapper, whatever its status.
  base::Error other = provider::NewAPIError(429, base::Error("rate limited"));
  base::Error same = WrapContextLengthError(other);
  EXPECT_TRUE(same.SameIdentity(other));
  EXPECT_FALSE(base::Is(same, provider::kErrContextLengthExceeded));
}

TEST_F(GatewayTest, IndentJSONLikeGo) {
  // Only whitespace outside strings changes. Empty containers stay closed, brackets inside strings
  // are not structure, and numbers and escapes keep their spelling, as 1.50e+3 does. Leading
  // whitespace goes but trailing whitespace stays, so the spaced-out empty array keeps its last
  // space and newline. Text after the value, text that is not JSON and empty input give nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"a":[1,2],"b":{}})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {" \n [ ] \n", "[] \n"},
      {R"({"s":"{[,:]}\"x"})", "{\n  \"s\": \"{[,:]}\\\"x\"\n}"},
      {"  1.50e+3 ", "1.50e+3 "},
      {"\"\\u003c\"", "\"\\u003c\""},
      {"{\"a\":1} trailing", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IndentJSON(in), want) << in;
}

TEST_F(GatewayTest, DumpTexts) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  // With a status the dump has a request and a response section. The JSON request is indented; the
  // plain response is copied as it is, with no newline added.
  EXPECT_EQ(FormatErrorDump({.request_body = R"({"model":"m"})",
                             .response_body = "upstream exploded",
                             .trace_id = "tr-9",
                             .status = 500,
                             .url = "http://gw/v1/messages"},
                            now),
            "// URL: http://gw/v1/messages\n"
            "// Status: 500\n"
            "// Time: 2026-01-01T00:00:00Z\n"
            "// x-trace-id: tr-9\n"
            "// --- request ---\n"
            "{\n  \"model\": \"m\"\n}\n"
            "// --- response ---\n"
            "upstream exploded");
  // A response that is present but empty is written as (empty), and the trace line drops out when
  // there is no id.
  EXPECT_EQ(
      FormatErrorDump({.request_body = "{}", .response_body = "", .status = 400, .url = "u"}, now),
      "// URL: u\n// Status: 400\n// Time: 2026-01-01T00:00:00Z\n"
      "// --- request ---\n{}\n// --- response ---\n(empty)\n");
  // Status and response are both left out here, so the section marks vanish too and the request
  // follows the head lines directly.
  EXPECT_EQ(FormatErrorDump({.request_body = "{\"a\":1}", .url = "u"}, now),
            "// URL: u\n// Time: 2026-01-01T00:00:00Z\n{\n  \"a\": 1\n}");
}

TEST_F(GatewayTest, DumpFilesArePrivateAndTheLastOfASecondWins) {
  TempHome home;
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  DumpRequestOnError({.request_body = "{\"n\":1}", .url = "u"}, clock);
  // 400 ms later is still the same second, and the file name counts whole seconds
  // (20260101-000000), so both dumps share one path and the second replaces the first.
  clock.Advance(std::chrono::milliseconds(400));
  DumpRequestOnError({.request_body = "{\"n\":2}", .url = "u"}, clock);
  auto dumps = home.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(fs::path(dumps[0]).filename(), "request-20260101-000000.json");
  EXPECT_NE(ReadFile(dumps[0]).find("\"n\": 2"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. File and folder must both be closed
  // to group and others, since a dump contains the whole request body.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.DumpDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GatewayTest, NoHomeNoDump) {
  TempHome home;
  // Without a HOME, a relative path would end up in the working folder, so that is moved to where
  // the last check looks.
  fs::current_path(home.dir());
  unsetenv("HOME");
  DumpRequestOnError({.request_body = "{}", .url = "u"});
  // An empty HOME has to count as none, just like the unset one above.
  setenv("HOME", "", 1);
  DumpRequestOnError({.request_body = "{}", .url = "u"});
  EXPECT_FALSE(fs::exists(home.dir() + "/.zedod"));
}

class HandleResponseTest : public GatewayTest {
 protected:
  base::Result<platform::http::Response> Send(FakeResponse answer,
                                              platform::http::RequestBody body) {
    // The answer must be queued before the request goes out. The body is copied into req_, so the
    // caller's own copy stays whole for HandleAPIResponse.
    gw_.Enqueue(std::move(answer));
    req_ = {.method = "POST", .url = gw_.BaseUrl() + "/v1/messages", .body = body};
    return client_.Do(base::Context::Background(), req_);
  }
  // Members are destroyed in reverse order, so being first keeps this HOME in place until the
  // client and the gateway are gone.
  TempHome home_;
  fakegateway::FakeGateway gw_;
  platform::http::Client client_;
  platform::http::Request req_;
};

TEST_F(HandleResponseTest, ErrorBodyIsDumpedAndStillReadable) {
  platform::http::RequestBody body = R"({"model":"m","messages":[]})";
  auto outcome =
      Send(FakeResponse::Error(500, "<html>bad gateway</html>").Header("x-trace-id", "t1"), body);
  ASSERT_TRUE(outcome);
  int calls = 0;
  HandleAPIResponse(base::Context::Background(), req_, outcome, body,
                    [&](const base::Context&, std::string_view) { ++calls; });
  ASSERT_TRUE(outcome);
  // A body is a stream, so getting the full text here shows that the bytes read for the dump were
  // put back.
  EXPECT_EQ(platform::http::ReadAll(*outcome->body).bytes, "<html>bad gateway</html>");
  // The callback is for successful answers; an error answer must not reach it.
  EXPECT_EQ(calls, 0);
  auto dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = ReadFile(dumps[0]);
  EXPECT_NE(text.find("// Status: 500\n"), std::string::npos);
  EXPECT_NE(text.find("// x-trace-id: t1\n"), std::string::npos);
  EXPECT_NE(text.find("{\n  \"model\": \"m\",\n  \"messages\": []\n}\n// --- response ---\n"
                      "<html>bad gateway</html>"),
            std::string::npos)
      << text;
}

TEST_F(HandleResponseTest, EmptyErrorBodyReadsEmpty) {
  platform::http::RequestBody body = "{}";
  auto outcome = Send(FakeResponse::Error(400, ""), body);
  ASSERT_TRUE(outcome);
  // The callback may be null. An empty error body still counts as a response, so the dump gets its
  // response section.
  HandleAPIResponse(base::Context::Background(), req_, outcome, body, nullptr);
  auto dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(ReadFile(dumps[0]).ends_with("// --- response ---\n(empty)\n"));
}

TEST_F(HandleResponseTest, NoRequestBodyNoDump) {
  auto outcome = Send(FakeResponse::Error(500, "x"), std::nullopt);
  ASSERT_TRUE(outcome);
  HandleAPIResponse(base::Context::Background(), req_, outcome, std::nullopt, nullptr);
  // A failed outcome made by hand, so no connection is tried. Without a request body neither an
  // error answer nor a failed connection leaves a dump.
  base::Result<platform::http::Response> failed = base::Fail(base::Error("dial tcp: refused"));
  HandleAPIResponse(base::Context::Background(), req_, failed, std::nullopt, nullptr);
  EXPECT_TRUE(home_.Dumps().empty());
}

TEST_F(HandleResponseTest, TransportFailureDumpsTheRequestAlone) {
  // Relies on nothing listening on port 1 of the local host, so that Do fails before there is any
  // response.
  req_ = {.method = "POST", .url = "http://127.0.0.1:1/v1/messages", .body = "{\"x\":true}"};
  auto outcome = client_.Do(base::Context::Background(), req_);
  ASSERT_FALSE(outcome);
  HandleAPIResponse(base::Context::Background(), req_, outcome, req_.body, nullptr);
  ASSERT_FALSE(outcome);
  auto dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = ReadFile(dumps[0]);
  // The time comes from the real clock, so only the text around it is compared. Time follows URL
  // directly because there is no status to print.
  EXPECT_TRUE(text.starts_with("// URL: http://127.0.0.1:1/v1/messages\n// Time: ")) << text;
  EXPECT_TRUE(text.ends_with("{\n  \"x\": true\n}")) << text;
  EXPECT_EQ(text.find("// Status"), std::string::npos);
}

TEST_F(HandleResponseTest, JsonAnswerGoesToTheCallbackAndStaysReadable) {
  platform::http::RequestBody body = "{}";
  // The charset parameter must not keep the answer from being taken as JSON.
  auto outcome = Send(FakeResponse::Json(R"({"id":"msg_1"})")
                          .Header("Content-Type", "application/json; charset=utf-8"),
                      body);
  ASSERT_TRUE(outcome);
  std::string seen;
  HandleAPIResponse(base::Context::Background(), req_, outcome, body,
                    [&](const base::Context&, std::string_view b) { seen = b; });
  EXPECT_EQ(seen, R"({"id":"msg_1"})");
  EXPECT_EQ(platform::http::ReadAll(*outcome->body).bytes, R"({"id":"msg_1"})");

  // An event stream is not read here.
  outcome = Send(FakeResponse::Sse("data: {}\n\n", 0), body);
  ASSERT_TRUE(outcome);
  // The first answer is still in here; without the reset the check could not tell that the
  // callback stayed silent.
  seen.clear();
  HandleAPIResponse(base::Context::Background(), req_, outcome, body,
                    [&](const base::Context&, std::string_view b) { seen = b; });
  EXPECT_EQ(seen, "");
  EXPECT_EQ(platform::http::ReadAll(*outcome->body).bytes, "data: {}\n\n");
  // Both answers had a request body, so it is their success that keeps dumps away.
  EXPECT_TRUE(home_.Dumps().empty());
}

}  // namespace
}  // namespace zedod::cli::llm
