// The fixture the analytics tests share: a tracker built by New against the
// loopback collector, with a fake clock, a fixed time zone, a manual ticker
// and an environment of the test's own. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/ticker.h"
#include "cli/analytics/tracker.h"
#include "cli/telemetry/collector_test_support.h"

namespace zedod::cli::analytics::testing {

using base::json::Json;
using telemetry::testing::Collector;

class TrackerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::testing::UseFixedZone();
    env_["HOME"] = home_.path();
    env_[std::string(kBaseURLEnv)] = collector_.BaseUrl();
  }
  void TearDown() override {
    if (tracker_) tracker_->Close();
  }

  Options Opts() {
    Options o;
    o.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    o.clock = &clock_;
    o.new_ticker = [this] {
      auto t = std::make_unique<base::ManualTicker>();
      ticker_ = t.get();
      return t;
    };
    o.build_token = build_token_;
    o.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
    return o;
  }

  // A working tracker with token "tok" and version "v1.2.3".
  std::shared_ptr<Tracker> Start(const Props& super_props = Json::object(),
                                 std::string log_path = "") {
    tracker_ = New(false, "tok", log_path, "v1.2.3", super_props, Opts());
    EXPECT_EQ(dynamic_cast<NopTracker*>(tracker_.get()), nullptr);
    return tracker_;
  }

  std::string LogPath() const { return home_.path() + "/.zedod/analytics/upload.log"; }

  // The log's messages, each line's time checked and cut off.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    std::string prefix = std::string(telemetry::testing::kFixedLocal) + " ";
    for (auto& line : telemetry::testing::Lines(telemetry::testing::ReadFileText(LogPath()))) {
      EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
      out.push_back(line.substr(std::min(prefix.size(), line.size())));
    }
    return out;
  }

  // The requests to `path`, in order.
  std::vector<fakegateway::RecordedRequest> RequestsTo(std::string_view path) const {
    std::vector<fakegateway::RecordedRequest> out;
    for (auto& r : collector_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // An import request's records.
  static Json Records(const fakegateway::RecordedRequest& r) {
    auto parsed = base::json::Parse(telemetry::testing::Gunzip(r.body));
    EXPECT_TRUE(parsed) << parsed.error().What();
    return parsed ? *parsed : Json();
  }

  // Ticks and waits until the loop has handled it.
  void TickAndWait() {
    ASSERT_NE(ticker_, nullptr);
    ticker_->Tick();
    ASSERT_TRUE(ticker_->WaitIdle(std::chrono::seconds(60)));
  }

  Collector collector_;
  telemetry::testing::TempDir home_;
  base::FakeClock clock_{telemetry::testing::FixedNow()};
  std::map<std::string, std::string> env_;
  std::optional<std::string> build_token_ = std::string();
  std::vector<std::string> warnings_;
  base::ManualTicker* ticker_ = nullptr;  // owned by the tracker's uploader
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace zedod::cli::analytics::testing
