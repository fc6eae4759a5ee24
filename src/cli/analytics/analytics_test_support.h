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

class TrackerFixture : public telemetry::testing::UploaderFixture {
 protected:
  void SetUp() override {
    UploaderFixture::SetUp();
    env_[std::string(kBaseURLEnv)] = collector_.BaseUrl();
  }
  void TearDown() override {
    if (tracker_) tracker_->Close();
  }

  Options Opts() {
    Options o = WithTestSeams(Options{});
    o.build_token = build_token_;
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
  std::vector<std::string> LogMessages() const { return LogMessagesOf(LogPath()); }

  // An import request's records.
  static Json Records(const fakegateway::RecordedRequest& r) {
    auto parsed = base::json::Parse(telemetry::testing::Gunzip(r.body));
    EXPECT_TRUE(parsed) << parsed.error().What();
    return parsed ? *parsed : Json();
  }

  std::optional<std::string> build_token_ = std::string();
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace zedod::cli::analytics::testing
