/*
 * Runs the tracing set-up end to end against a fake HTTP server. A fixture test fills a map of
 * environment variables, Init reads them through the fixture's own lookup, one span is started and
 * ended, and the shutdown pushes it out before the recorded requests are checked. Nothing touches
 * the real process environment. The provider is shared by the whole process, so the tear-down
 * takes it out again between tests. The version checks at the top need none of this and run
 * without the fixture.
 */
#include "cli/tracing/tracing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "fakegateway/fake_gateway.h"
#include "platform/trace/trace.h"

namespace zedod::cli::tracing {
namespace {

using namespace std::chrono_literals;
namespace fg = fakegateway;
namespace trace = platform::trace;

struct TracingFixture : ::testing::Test {
  void TearDown() override {
    t.shutdown();
    // The provider is process-wide: left in place, it would still be handed out to a later test by
    // GetTracerProvider.
    trace::SetTracerProvider(nullptr);
  }

  // The lookup captures the fixture and reads the map when asked, so variables may be set up to
  // the moment Init runs. A name that is not in the map reads as an empty string, the same as one
  // set to nothing. The backend keeps its default.
  Environment Env() {
    return {.getenv = [this](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    }};
  }

  // Starts tracing, ends one span and shuts down.
  void TraceOne(const auth::TokenSource& tokens, std::string user_id = "") {
    t = Init(base::Context::Background(), "vuvid-oza", "v1.2.3", tokens, user_id, Env());
    // A failed assertion leaves only this helper, not the test that called it, so the checks after
    // the call still run.
    ASSERT_FALSE(t.error) << t.error->What();
    trace::GetTracerProvider()
        ->GetTracer("zedod_agent_sdk")
        ->Start(base::Context::Background(), "invoke_agent Zedod")
        .second->End();
    // An ended span may still be pending. The shutdown flushes it, so callers can look at the
    // collector's requests as soon as this returns.
    t.shutdown();
  }

  std::map<std::string, std::string> vars;
  Tracing t;
  fg::FakeGateway collector;
};

// Looks at the first resource entry only and takes every attribute as a string. A body that is not
// JSON gives an empty map, so the caller's comparison fails instead of the parse.
std::map<std::string, std::string> ResourceOf(const fg::RecordedRequest& r) {
  std::map<std::string, std::string> out;
  auto body = base::json::Parse(r.body);
  if (!body) return out;
  for (const auto& a : (*body)["resourceSpans"][0]["resource"]["attributes"]) {
    out[a["key"].get<std::string>()] = a["value"]["stringValue"].get<std::string>();
  }
  return out;
}

TEST(TracingBuildTest, ReleaseAndInternalVersions) {
  struct Case {
    std::string_view version;
    bool release;
    bool internal;
  };
  // "vv2" passes because the digit may follow several "v"s, "v.1" fails because a dot comes first,
  // and "Dev" shows that case counts. "1.0" is neither kind, so the two tests can both say no.
  const Case cases[] = {
      {"v1.0.12", true, false}, {"vv2", true, false},      {"v.1", false, false},
      {"v", false, false},      {"version", false, false}, {"", false, false},
      {"dev", false, true},     {"Dev", false, false},     {"preview-abc", false, true},
      {"1.0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReleaseBuild(c.version), c.release) << c.version;
    EXPECT_EQ(IsInternalBuild(c.version), c.internal) << c.version;
  }
}

TEST_F(TracingFixture, CollectorGetsSpansWithoutTheToken) {
  collector.SetHandler([](const fg::RecordedRequest&) { return fg::Response::Json("{}"); });
  vars["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.BaseUrl();
  // Two rules in one value: "te%20st" must arrive percent-decoded as "te st", and the name passed
  // to Init must win over the "service.name" given here.
  vars["OTEL_RESOURCE_ATTRIBUTES"] = "deployment=te%20st,service.name=other";
  // The backend's address is set as well, so the endpoint check below also proves that the
  // collector's variable takes precedence.
  vars["ZEDOD_API_BASE_URL"] = "http://127.0.0.1:1";
  TraceOne([] { return base::Result<std::string>("secret-token"); });
  EXPECT_EQ(t.endpoint, collector.BaseUrl());
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[0].body.find("secret-token"), std::string::npos);
  auto resource = ResourceOf(requests[0]);
  EXPECT_EQ(resource["service.name"], "vuvid-oza");
  EXPECT_EQ(resource["service.version"], "v1.2.3");
  EXPECT_EQ(resource["deployment"], "te st");
  // Uses count because indexing a missing key would insert it. An empty user id must leave the
  // attribute out, not send it empty.
  EXPECT_EQ(resource.count("user.id"), 0u);
}

TEST_F(TracingFixture, BackendGetsTheBearerTokenWhenThereIsOne) {
  collector.SetHandler([](const fg::RecordedRequest&) { return fg::Response::Json("{}"); });
  vars["ZEDOD_API_BASE_URL"] = collector.BaseUrl();
  TraceOne([] { return base::Result<std::string>("tok"); }, "user-7");
  // The endpoint is the base without the signal's path; the recorded request below shows
  // "/v1/traces" appended to it.
  EXPECT_EQ(t.endpoint, collector.BaseUrl() + "/code/api/v1/otel");
  // A failing token source: sent without Authorization.
  TraceOne([]() -> base::Result<std::string> { return base::Fail(base::Error("no login")); });
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/code/api/v1/otel/v1/traces");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(ResourceOf(requests[0])["user.id"], "user-7");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
}

TEST_F(TracingFixture, OnlyTheExactWordTrueDisables) {
  collector.SetHandler([](const fg::RecordedRequest&) { return fg::Response::Json("{}"); });
  vars["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.BaseUrl();
  // Three runs but two requests: "1" and "TRUE" still export. "true" comes last so that the
  // fixture keeps the result of the disabled run for the endpoint check.
  for (const char* value : {"1", "TRUE", "true"}) {
    vars["ZEDOD_OTEL_DISABLED"] = value;
    TraceOne(nullptr);
  }
  EXPECT_TRUE(t.endpoint.empty());
  EXPECT_EQ(collector.Requests().size(), 2u);
}

TEST_F(TracingFixture, SetupFailuresAreReportedAndLeaveNoOps) {
  vars["OTEL_RESOURCE_ATTRIBUTES"] = "broken";
  t = Init(base::Context::Background(), "s", "v1", nullptr, "", Env());
  ASSERT_TRUE(t.error);
  EXPECT_TRUE(t.error->What().starts_with("create resource: ")) << t.error->What();
  // Removed before the second Init, which could otherwise stop at the resource error again and not
  // reach the exporter.
  vars.erase("OTEL_RESOURCE_ATTRIBUTES");
  vars["OTEL_EXPORTER_OTLP_ENDPOINT"] = "ftp://127.0.0.1";
  t = Init(base::Context::Background(), "s", "v1", nullptr, "", Env());
  ASSERT_TRUE(t.error);
  EXPECT_TRUE(t.error->What().starts_with("create OTLP exporter: ")) << t.error->What();
  EXPECT_TRUE(t.endpoint.empty());
  // After a failed set-up both steps must still be callable, so a caller need not test for the
  // error first.
  t.flush();
  t.shutdown();
}

TEST_F(TracingFixture, DebugFileIsPrivateAndHoldsTheSpans) {
  collector.SetHandler([](const fg::RecordedRequest&) { return fg::Response::Json("{}"); });
  auto dir = std::filesystem::temp_directory_path() / ("zedod-otel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  vars["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.BaseUrl();
  vars["ZEDOD_OTEL_DEBUG"] = (dir / "spans.json").string();
  // With a umask of zero no permission bits are filtered out, so the 0600 checked below has to
  // come from the mode the file is created with.
  const mode_t old_mask = ::umask(0);
  TraceOne(nullptr);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "spans.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(dir / "spans.json").rdbuf();
  EXPECT_NE(text.str().find("\"Name\": \"invoke_agent Zedod\""), std::string::npos) << text.str();
  // A folder that does not exist: still traced, no file, no error.
  vars["ZEDOD_OTEL_DEBUG"] = (dir / "missing" / "spans.json").string();
  TraceOne(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // One request for each of the two runs: the debug file that could not be opened did not stop the
  // export.
  EXPECT_EQ(collector.Requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST_F(TracingFixture, StallingCollectorDoesNotHoldTheShutdown) {
  // The response is chunked and hangs, so the client sees a reply begin but not end.
  collector.SetHandler([](const fg::RecordedRequest&) {
    fg::Response r;
    r.chunked = true;
    return r.Hang();
  });
  vars["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.BaseUrl();
  const auto start = std::chrono::steady_clock::now();
  TraceOne(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(collector.Requests().size(), 1u);
}

}  // namespace
}  // namespace zedod::cli::tracing
