// What the session object's tests share: a temporary home and project, the
// loopback gateway answering every model call with a short text (or as the
// test's handler says), a tracker that records what it was sent, and a
// NewApp over all of them. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli/analytics/tracker.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/app/app.h"
#include "fakegateway/fake_gateway.h"
#include "provider/metrics.h"

namespace zedod::cli::tui::app::testing {

// Every event sent, with its properties, in order.
class RecordingTracker final : public analytics::Tracker {
 public:
  // Owns copies of the name and properties, so a record stays valid after the Track call that made
  // it returns.
  struct Sent {
    std::string name;
    analytics::Props props;
  };
  // Counted rather than flagged, so a test can tell a single close from a repeated one.
  void Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  void Flush() override {}
  void SetSuperProps(const analytics::Props&) override {}
  void SetUserProfile(std::string_view, const analytics::Props&) override {}
  void Track(std::string_view name, const analytics::Props& props) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(name), props});
  }
  // Returns copies made under the lock: a Track on another thread may grow sent_ and would
  // invalidate references into it.
  std::vector<Sent> Named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  int closed_ = 0;
};

// Tests build their app with Make(Options()), changing the options in between where needed, and
// steer the model's answers through `handler`.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(cwd());
    // The gateway keeps this one forwarding lambda, so a test can set or replace `handler` later
    // without touching the gateway.
    gateway_.SetHandler([this](const fakegateway::RecordedRequest& r) { return Answer(r); });
  }

  std::string home() const { return dir_ / "home"; }
  std::string cwd() const { return dir_ / "project"; }

  // The answer to a model call; a short text unless `handler` is set.
  fakegateway::Response Answer(const fakegateway::RecordedRequest& r) {
    std::function<fakegateway::Response(const fakegateway::RecordedRequest&)> h;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called after its release, so a handler that blocks, or takes mu_
      // itself, does not hold up other requests or deadlock.
      h = handler;
    }
    if (h) return h(r);
    return fakegateway::Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
  }

  AppOptions Options() {
    AppOptions o;
    o.version = "1.2.3";
    o.install_method = "test";
    o.auth = auth::AuthResult{.mode = auth::Mode::kOAuth,
                              .token_source = [] { return base::Result<std::string>("tok"); }};
    o.home = home();
    o.cwd = cwd();
    o.api_base_url = gateway_.BaseUrl();
    // Shared with the fixture, so the recorded events can still be read after the app is closed or
    // destroyed.
    o.tracker = tracker;
    o.metric_sink = std::make_shared<provider::NopMetricSink>();
    return o;
  }

  std::unique_ptr<App> Make(AppOptions o) {
    auto app = NewApp(base::Context::Background(), std::move(o));
    // A failure is recorded without ending the test, and null is returned; callers need ASSERT_NE
    // before using the app.
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().What());
    return app ? std::move(*app) : nullptr;
  }

  void WriteFile(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the file is written out before
    // an app built next reads it.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Model calls whose body holds `needle`.
  size_t CallsWith(std::string_view needle) const {
    // Counts requests, not occurrences: a body holding the needle twice adds one. The match is on
    // the raw JSON, so a needle with quotes must be given in its escaped form.
    size_t n = 0;
    for (const auto& r : gateway_.Requests()) {
      if (r.body.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  // Waits (bounded) until a model call holding `needle` has arrived.
  bool WaitForCall(std::string_view needle) const {
    // Each round asks for one more request than the last, then searches all that have arrived. If
    // the needle is in the third call, rounds 1 and 2 may find nothing and round 3 returns true.
    // The 60 seconds apply per round, not to the whole wait.
    for (size_t n = 1; n < 64; ++n) {
      if (!gateway_.WaitForRequests(n, std::chrono::seconds(60))) return false;
      if (CallsWith(needle) > 0) return true;
    }
    return false;
  }

  localenv::testing::TempDir dir_;
  fakegateway::FakeGateway gateway_;
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
  std::mutex mu_;
  std::function<fakegateway::Response(const fakegateway::RecordedRequest&)> handler;  // under mu_
};

// An Anthropic stream of one tool call, its input in one piece.
inline std::string ToolCallStream(std::string_view id, std::string_view name,
                                  std::string_view input) {
  const std::string start =
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})";
  // The block opens with an empty input object; the real arguments follow in the delta.
  base::json::Json block = {{"type", "content_block_start"},
                            {"index", 0},
                            {"content_block",
                             {{"type", "tool_use"},
                              {"id", std::string(id)},
                              {"name", std::string(name)},
                              {"input", base::json::Json::object()}}}};
  // `input` must already be JSON text. It travels as a string, so {"a":1} is sent as "{\"a\":1}"
  // and parsed by the receiver.
  base::json::Json delta = {
      {"type", "content_block_delta"},
      {"index", 0},
      {"delta", {{"type", "input_json_delta"}, {"partial_json", std::string(input)}}}};
  // The blank line ends a server-sent event; without it the next event would run into this one.
  auto event = [](std::string_view type, const std::string& data) {
    return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
  };
  // The stop reason tool_use makes the client run the tool and call the model again, so a handler
  // should answer differently once the body holds a tool_result, or the same call repeats.
  return event("message_start", start) + event("content_block_start", block.dump()) +
         event("content_block_delta", delta.dump()) +
         event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":5}})") +
         event("message_stop", R"({"type":"message_stop"})");
}

}  // namespace zedod::cli::tui::app::testing
