/*
 * Runs the sink end to end against a loopback collector, with a test clock, ticker and environment
 * in place of the real ones. Samples go in through the public recording calls, an upload is forced
 * by Flush, a tick or Close, and the tests then read the collector's requests, the log file and
 * the drop counter. Flush and Close do their work before returning, so most checks need no
 * waiting. Log lines are compared word for word, which makes their text part of what these tests
 * hold fixed.
 */
#include "cli/metrics/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/ticker.h"
#include "cli/telemetry/collector_test_support.h"

namespace zedod::cli::metrics {
namespace {

using base::json::Json;
using telemetry::testing::Collector;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds the sink under test and the token it is given. Tests either call Start for the usual setup
// or call New themselves when the gateway, log path or options matter.
class SinkTest : public telemetry::testing::UploaderFixture {
 protected:
  void TearDown() override {
    // Closes the sink while the token members and the collector still exist, as its upload loop
    // may use both. The cast gives null for a NopMetricSink or when no sink was made.
    if (auto s = std::dynamic_pointer_cast<Sink>(sink_)) s->Close();
  }

  Options Opts() { return WithTestSeams(Options{}); }

  TokenSource Tokens() {
    return [this]() -> base::Result<std::string> {
      // Locked because the upload loop may ask for a token while a test is changing it.
      std::lock_guard lock(token_mu_);
      // An error takes precedence over the stored token, so a test has to clear it before a new
      // token counts.
      if (token_error_) return base::Fail(base::Error(*token_error_));
      return token_;
    };
  }

  // The gateway base URL the application passes: the API base and "/code/api".
  std::string Gateway() const { return collector_.BaseUrl() + "/code/api"; }

  // The two default super tags are the reason for super_tags=2 in the expected log and for the
  // platform and install_method tags in the payloads.
  Sink& Start(std::optional<provider::MetricTags> super_tags = provider::MetricTags{
                  {"platform", "code"}, {"install_method", "binary"}}) {
    sink_ = New(false, Gateway(), Tokens(), "v1.2.3", super_tags, "", Opts());
    auto* s = dynamic_cast<Sink*>(sink_.get());
    EXPECT_NE(s, nullptr);
    return *s;
  }

  std::string LogPath() const { return home_.path() + "/.zedod/metrics/upload.log"; }

  std::vector<std::string> LogMessages() const { return LogMessagesOf(LogPath()); }

  // Unpacks a request's gzip body and returns its series array. A body that does not parse fails
  // the test and yields an empty value, so callers can go on comparing.
  static Json Series(const fakegateway::RecordedRequest& r) {
    auto parsed = base::json::Parse(telemetry::testing::Gunzip(r.body));
    EXPECT_TRUE(parsed) << parsed.error().What();
    return parsed ? (*parsed)["series"] : Json();
  }

  static constexpr std::string_view kSeriesPath = "/code/api/v1/metrics/datadog/series";
  static constexpr std::string_view kDistPath = "/code/api/v1/metrics/datadog/distribution_points";

  std::mutex token_mu_;
  std::string token_ = "bearer-xyz";
  std::optional<std::string> token_error_;
  std::shared_ptr<provider::MetricSink> sink_;
};

// Each row changes the switches and states whether a working sink is expected. The disabling
// variable counts only as exactly "1" or "true", so "TRUE" and "yes" leave reporting on.
TEST_F(SinkTest, OffSwitchesDecide) {
  struct Case {
    std::string name;
    bool disabled;
    std::map<std::string, std::string> env;
    std::string version;
    bool gateway;
    bool tokens;
    bool want_on;
  } cases[] = {
      {"settings switch", true, {}, "v1", true, true, false},
      {"env 1", false, {{"ZEDOD_DATADOG_DISABLED", "1"}}, "v1", true, true, false},
      {"env true", false, {{"ZEDOD_DATADOG_DISABLED", "true"}}, "v1", true, true, false},
      {"env TRUE stays on", false, {{"ZEDOD_DATADOG_DISABLED", "TRUE"}}, "v1", true, true, true},
      {"env yes stays on", false, {{"ZEDOD_DATADOG_DISABLED", "yes"}}, "v1", true, true, true},
      {"dev build", false, {}, "dev", true, true, false},
      {"dev build on request", false, {{"ZEDOD_DATADOG_DEV", "x"}}, "dev", true, true, true},
      {"no gateway", false, {}, "v1", false, true, false},
      {"no token source", false, {}, "v1", true, false, false},
      {"no home folder: reports without a log", false, {{"HOME", ""}}, "v1", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored at the end of the round, so one row's variables do not reach the next.
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    // An earlier row may have created the log folder, which would spoil the existence check below.
    std::filesystem::remove_all(home_.path() + "/.zedod");
    auto sink = New(c.disabled, c.gateway ? Gateway() : "", c.tokens ? Tokens() : nullptr,
                    c.version, std::nullopt, "", Opts());
    auto* working = dynamic_cast<Sink*>(sink.get());
    EXPECT_EQ(working != nullptr, c.want_on);
    EXPECT_EQ(dynamic_cast<provider::NopMetricSink*>(sink.get()) != nullptr, !c.want_on);
    // The collector is shared by all rows, so the check is on the increase and not on the total.
    std::size_t before = collector_.Requests().size();
    sink->Counter("zedod.c", 1, {});
    // Close makes the final upload, which carries the one counter in one request.
    if (working != nullptr) working->Close();
    EXPECT_EQ(collector_.Requests().size(), before + (c.want_on ? 1 : 0));
    bool has_home = !env_["HOME"].empty();
    // The folder appears only for a working sink that also has a home folder to put it in.
    EXPECT_EQ(std::filesystem::exists(home_.path() + "/.zedod"), c.want_on && has_home);
    env_ = saved;
  }
}

TEST_F(SinkTest, DashLogPathCreatesNoFileOrFolder) {
  sink_ = New(false, Gateway(), Tokens(), "v1", std::nullopt, "-", Opts());
  auto& s = dynamic_cast<Sink&>(*sink_);
  s.Counter("zedod.c", 1, {});
  s.Close();
  EXPECT_EQ(collector_.Requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.zedod"));
  // Stronger than the line above: nothing at all was created under home.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// Sends 320 series samples and 10 distributions in one flush, then checks headers, batch sizes,
// sample order, tags and log lines.
TEST_F(SinkTest, BatchesGoToBothEndpointsWithTheBearerToken) {
  Sink& s = Start();
  // Odd numbers become counters with a tag of their own, even ones gauges whose os tag replaces
  // the automatic one, 160 of each.
  for (int i = 0; i < 320; ++i) {
    (i % 2 ? s.Counter("zedod.count", i, {{"i", std::to_string(i)}})
           : s.Gauge("zedod.gauge", i, {{"os", "custom"}}));
  }
  // The values run from 0.5 to 9.5; the empty tag must not show up in the payload.
  for (int i = 0; i < 10; ++i) s.Histogram("zedod.latency", i + 0.5, {{"empty", ""}});
  s.Flush();

  auto series = RequestsTo(kSeriesPath);
  auto dist = RequestsTo(kDistPath);
  ASSERT_EQ(series.size(), 3u);
  ASSERT_EQ(dist.size(), 1u);
  for (const auto* list : {&series, &dist}) {
    for (const auto& r : *list) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Authorization"), "Bearer bearer-xyz");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    }
  }
  std::vector<std::size_t> sizes;
  // Counts on across the requests, so it also proves that splitting into batches keeps the
  // recording order.
  int next = 0;
  for (const auto& r : series) {
    Json entries = Series(r);
    sizes.push_back(entries.size());
    for (const auto& e : entries) {
      int i = next++;
      EXPECT_EQ(e["points"][0]["value"], i);
      EXPECT_EQ(e["points"][0]["timestamp"], 1772600767);
      if (i % 2) {
        EXPECT_EQ(e["metric"], "zedod.count");
        EXPECT_EQ(e["type"], 1);
        // Tags come sorted by key, and the key i sorts before install_method because it is a
        // prefix of it.
        EXPECT_EQ(e["tags"], Json({"arch:amd64", "i:" + std::to_string(i), "install_method:binary",
                                   "os:linux", "platform:code", "sdk_version:v1.2.3"}));
      } else {
        EXPECT_EQ(e["type"], 3);
        EXPECT_EQ(e["tags"], Json({"arch:amd64", "install_method:binary", "os:custom",
                                   "platform:code", "sdk_version:v1.2.3"}));
      }
    }
  }
  // 320 samples split into batches of at most 150: 150 + 150 + 20.
  EXPECT_THAT(sizes, ElementsAre(150u, 150u, 20u));

  // Distribution points, byte for byte.
  std::string body = telemetry::testing::Gunzip(dist[0].body);
  // Rebuilt by hand rather than parsed, so a change in key order or number format is caught too.
  std::string want = R"({"series":[)";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) want += ",";
    want +=
        R"({"metric":"zedod.latency","type":"distribution","points":[[1772600767,[)" +
        std::to_string(i) +
        R"(.5]]],"tags":["arch:amd64","install_method:binary","os:linux","platform:code","sdk_version:v1.2.3"]})";
  }
  want += "]}";
  EXPECT_EQ(body, want);

  std::string base = Gateway();
  // The flush line counts 320 + 10 = 330 samples, and the ring is empty after the drain. The
  // elapsed times of 0s come from the test clock.
  EXPECT_THAT(LogMessages(),
              ElementsAre("uploader started series_endpoint=" + base +
                              "/v1/metrics/datadog/series distribution_endpoint=" + base +
                              "/v1/metrics/datadog/distribution_points flush_interval=10s",
                          "sink initialized version=v1.2.3 gateway=" + base +
                              " buffer_cap=500 super_tags=2",
                          "flush start samples=330 series=320 distribution=10 buffer_after=0 "
                          "dropped_total=0",
                          "upload http=200 kind=series count=150 elapsed=0s",
                          "upload http=200 kind=series count=150 elapsed=0s",
                          "upload http=200 kind=series count=20 elapsed=0s",
                          "upload http=200 kind=distribution count=10 elapsed=0s",
                          "flush done uploaded=330 failed_batches=0"));
}

TEST_F(SinkTest, TrailingSlashGatewayAndOnlyDistributions) {
  // The slash at the end must not double up in the request path, which is compared whole below.
  sink_ = New(false, Gateway() + "/", Tokens(), "v1", std::nullopt, "", Opts());
  auto& s = dynamic_cast<Sink&>(*sink_);
  s.Histogram("zedod.h", 2, {});
  s.Counter("", 1, {});  // no name: ignored
  s.Flush();
  auto reqs = collector_.Requests();
  // With no series samples queued, no series request is made.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, kDistPath);
  EXPECT_EQ(Series(reqs[0]).size(), 1u);
}

// A failed series batch is lost, not retried, and does not keep the distribution batch from going
// out.
TEST_F(SinkTest, ARefusedSeriesBatchIsLoggedWithItsBodyAndDropped) {
  collector_.SetAnswer([](const fakegateway::RecordedRequest& r) {
    if (r.path == kSeriesPath) return fakegateway::Response::Error(503, "over\nloaded");
    // 202 counts as success just as 200 does.
    return fakegateway::Response::Json("{}", 202);
  });
  Sink& s = Start();
  s.Counter("zedod.c", 1, {});
  s.Counter("zedod.c", 1, {});  // never aggregated
  s.Histogram("zedod.h", 3, {});
  s.Flush();
  auto log = LogMessages();
  // Skips the two start-up lines. The newline in the refused body is logged as a space, which
  // keeps one upload on one line.
  EXPECT_THAT(std::vector<std::string>(log.begin() + 2, log.end()),
              ElementsAre("flush start samples=3 series=2 distribution=1 buffer_after=0 "
                          "dropped_total=0",
                          "upload http=503 kind=series count=2 elapsed=0s body=over loaded",
                          "flush batch failed kind=series batch=1 size=2 err=http 503 (dropping)",
                          "upload http=202 kind=distribution count=1 elapsed=0s",
                          "flush done uploaded=1 failed_batches=1"));
  // Both samples of the refused batch are counted, though only one request failed.
  EXPECT_EQ(s.Stats().dropped, 2);
}

// Walks the token through error, empty, valid and empty again, checking that the log gets one line
// per loss of the token and not one per flush.
TEST_F(SinkTest, WithoutATokenNothingIsTriedAndTheLogSaysSoOnce) {
  Sink& s = Start();
  // Start-up has already written lines, so later checks count from here.
  const std::size_t at_start = LogMessages().size();
  auto set_token = [&](std::optional<std::string> error, std::string token) {
    std::lock_guard lock(token_mu_);
    token_error_ = std::move(error);
    token_ = std::move(token);
  };
  set_token("not signed in", "");
  s.Counter("zedod.c", 1, {});
  s.Histogram("zedod.h", 1, {});
  s.Flush();
  // A token that stays missing (or turns empty) adds nothing, flush after flush.
  set_token({}, "");
  for (int i = 0; i < 5; ++i) {
    s.Gauge("zedod.g", 1, {});
    s.Flush();
  }
  EXPECT_TRUE(collector_.Requests().empty());
  auto log = LogMessages();
  // The reason changes from an error to an empty token in between, yet only the first is logged.
  EXPECT_THAT(std::vector<std::string>(log.begin() + at_start, log.end()),
              ElementsAre("no token (not signed in); samples are dropped until there is one"));
  // Two samples from the first flush plus one from each of the five that follow.
  EXPECT_EQ(s.Stats().dropped, 7);

  set_token({}, "fresh");
  s.Counter("zedod.c", 1, {});
  s.Flush();
  ASSERT_EQ(collector_.Requests().size(), 1u);
  EXPECT_EQ(collector_.Requests()[0].Header("Authorization"), "Bearer fresh");

  // Losing the token again is worth one more line.
  set_token({}, "");
  // The upload that succeeded in between is what allows the message to appear again.
  s.Counter("zedod.c", 1, {});
  s.Flush();
  EXPECT_EQ(LogMessages().back(), "no token (empty); samples are dropped until there is one");
}

TEST_F(SinkTest, ValuesJsonCannotHoldAreRefusedWhenRecorded) {
  Sink& s = Start();
  // Only the 149 finite values enter the ring; the three below are counted as dropped at once,
  // before any flush.
  for (int i = 0; i < 149; ++i) s.Gauge("zedod.g", i, {});
  s.Gauge("zedod.g", std::nan(""), {});
  s.Counter("zedod.c", std::numeric_limits<double>::infinity(), {});
  s.Histogram("zedod.h", -std::numeric_limits<double>::infinity(), {});
  EXPECT_EQ(s.Stats().size, 149u);
  EXPECT_EQ(s.Stats().dropped, 3);
  s.Flush();
  auto reqs = collector_.Requests();
  // 149 fit in a single series batch, and the refused histogram leaves no distribution to send.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Series(reqs[0]).size(), 149u);
}

TEST_F(SinkTest, TheLoopUploadsOnItsTickAndCloseMakesTheLastUpload) {
  Sink& s = Start();
  s.Counter("zedod.c", 1, {});
  // Drives the loop by hand, so the first request comes from its tick and not from a Flush.
  TickAndWait();
  EXPECT_EQ(collector_.Requests().size(), 1u);
  s.Counter("zedod.c", 2, {});
  // No tick follows the second sample, so the second request can only be Close's final upload.
  s.Close();
  ASSERT_EQ(collector_.Requests().size(), 2u);
  EXPECT_EQ(LogMessages().back(), "uploader stopped");

  // Late samples are kept but never uploaded; the closed log stays as it is.
  std::string log_before = telemetry::testing::ReadFileText(LogPath());
  s.Counter("zedod.late", 1, {});
  s.Flush();
  s.Close();
  EXPECT_EQ(collector_.Requests().size(), 2u);
  EXPECT_EQ(telemetry::testing::ReadFileText(LogPath()), log_before);
}

// Holds two requests open at once, the loop's and Close's, and checks that the close limit ends
// both and that each is logged as a failed batch.
TEST_F(SinkTest, CloseCancelsWhatASilentBackendHoldsAtTheLimit) {
  collector_.Hold();
  auto opts = Opts();
  // Short enough to reach quickly; it is also the 300ms in the expected log line.
  opts.close_timeout = std::chrono::milliseconds(300);
  sink_ = New(false, Gateway(), Tokens(), "v1.2.3", std::nullopt, "", opts);
  auto& s = dynamic_cast<Sink&>(*sink_);
  s.Counter("zedod.c", 1, {});
  ticker_->Tick();
  // Waiting until the first request has arrived means the next sample falls into a separate flush.
  ASSERT_TRUE(collector_.WaitArrived(1));  // the loop's request hangs
  s.Gauge("zedod.g", 1, {});
  s.Close();  // the final flush hangs too: both are cancelled at the limit

  auto log = LogMessages();
  EXPECT_THAT(log,
              Contains("uploader close drain timed out after 300ms; abandoning in-flight flush"));
  EXPECT_EQ(log.back(), "uploader stopped");
  auto failed = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("flush batch failed kind=series batch=1 size=1 err=do: ") &&
           l.find("context canceled") != std::string::npos;
  });
  // One failure for the loop's batch and one for Close's, each holding a single sample.
  EXPECT_EQ(failed, 2);

  // Nothing of the sink runs on: released requests write no more lines.
  std::string closed_log = telemetry::testing::ReadFileText(LogPath());
  // Lets the held answers go and waits until the gateway is idle, so any line written late would
  // show in the comparison.
  collector_.Release();
  ASSERT_TRUE(collector_.gateway().WaitForIdle(std::chrono::seconds(30)));
  EXPECT_EQ(telemetry::testing::ReadFileText(LogPath()), closed_log);
}

TEST_F(SinkTest, UnwritableLogFolderSaysSoOnceAndUploadsGoOn) {
  // A plain file stands where the log path needs a folder, so creating /m below it fails.
  std::string file = home_.path() + "/plain";
  std::ofstream(file) << "x";
  sink_ = New(false, Gateway(), Tokens(), "v1", std::nullopt, file + "/m/upload.log", Opts());
  auto& s = dynamic_cast<Sink&>(*sink_);
  s.Counter("zedod.c", 1, {});
  s.Flush();
  // Opening the log gives the one notice; recording and flushing add no more.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "metrics: log dir unavailable (" + file + "/m): mkdir " + file +
                              ": not a directory; upload logging disabled\n");
  EXPECT_EQ(collector_.Requests().size(), 1u);
}

// Eight writers record while one thread flushes and the loop is ticked, so drains overlap with
// pushes and with each other.
TEST_F(SinkTest, ConcurrentRecordingUploadsEachSampleAtMostOnce) {
  Sink& s = Start();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  {
    std::jthread flusher([&] {
      while (!done.load()) {
        s.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Gives each sample a value of its own, so a repeat means a double upload: t = 2 and i =
          // 7 give 10007.
          double v = t * kPerThread + i;
          if (i % 3 == 0) {
            s.Histogram("zedod.h", v, {});
          } else {
            s.Counter("zedod.c", v, {{"t", std::to_string(t)}});
          }
        }
      });
    }
    for (int k = 0; k < 20; ++k) ticker_->Tick();
    // The writers finish before the flag is set, so flushing goes on for as long as they record.
    // The flusher would never join without the flag.
    for (auto& w : writers) w.join();
    done = true;
  }
  // Uploads what the last flush left in the ring, so the sum below can come out even.
  s.Close();
  std::set<double> seen;
  std::size_t uploaded = 0;
  for (const auto& r : collector_.Requests()) {
    for (const auto& e : Series(r)) {
      // The value sits at a different place in each shape: [T,[V]] for distributions, a named
      // field for series.
      double v = r.path == kDistPath ? e["points"][0][1][0].get<double>()
                                     : e["points"][0]["value"].get<double>();
      ++uploaded;
      EXPECT_TRUE(seen.insert(v).second) << "uploaded twice: " << v;
    }
  }
  // Of the 8 * 5000 = 40000 samples, each was either uploaded or counted as dropped. How many were
  // displaced depends on timing, so only the sum is fixed.
  EXPECT_EQ(static_cast<int64_t>(uploaded) + s.Stats().dropped, kThreads * kPerThread);
  EXPECT_LE(s.Stats().size, kRingCapacity);
}

}  // namespace
}  // namespace zedod::cli::metrics
