/*
 * Checks how the uploader batches, retries, logs and stops, by driving it through a tracker whose
 * requests go to a fake collector. Flush sends events on the test's thread, while the fixture's
 * manual ticker makes the loop send events and profiles. Holding the collector's answers freezes a
 * request in flight, which lets a test add work or call Close at a known moment. Results are read
 * from the recorded requests and the log, after the flush, tick or Close that produced them has
 * ended.
 */
#include "cli/analytics/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cli/analytics/analytics_test_support.h"

namespace zedod::cli::analytics {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testing::TrackerFixture;

class AnalyticsUploadTest : public TrackerFixture {};

TEST_F(AnalyticsUploadTest, FailedBatchIsLoggedCountedAndDropped) {
  std::atomic<int> imports{0};
  collector_.SetAnswer([&](const fakegateway::RecordedRequest&) {
    // Only the second import fails, so the third shows that a flush goes on past a lost batch. The
    // line break in the answer must come out as a space, keeping the log at one line per message.
    if (++imports == 2) return fakegateway::Response::Error(500, "boom\nline2");
    return fakegateway::Response::Json(R"({"status":1})");
  });
  Start();
  for (int i = 0; i < 120; ++i) tracker_->Track("e", Json::object({{"seq", i}}));
  tracker_->Flush();
  tracker_->Track("later", Json::object());
  tracker_->Close();

  // Three requests come from the Flush (50, 50 and 20 events) and the fourth from Close, which
  // sends "later".
  auto reqs = RequestsTo("/import");
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::size_t> sizes;
  // Runs on across the batches, so it also proves that events keep their order from one request to
  // the next.
  int next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    Json records = Records(reqs[i]);
    sizes.push_back(records.size());
    for (auto& rec : records) EXPECT_EQ(rec["properties"]["seq"], next++);
  }
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u));
  // The whole log is compared in order. The 50 lost events are missing from the first
  // dropped_total, which is read before sending, and appear in that of the final upload.
  EXPECT_THAT(
      LogMessages(),
      ElementsAre("uploader started endpoint=" + collector_.BaseUrl() + "/import flush_interval=5s",
                  "tracker initialized version=v1.2.3 buffer_cap=200 super_props=0",
                  "flush start events=120 buffer_after=0 dropped_total=0",
                  R"(http 200 count=50 elapsed=0s body={"status":1})",
                  "http 500 count=50 elapsed=0s body=boom line2",
                  "flush batch failed batch=2/3 size=50 err=mixpanel http http 500: boom "
                  "line2 (dropping)",
                  R"(http 200 count=20 elapsed=0s body={"status":1})",
                  "flush done uploaded=70 dropped_batches=1",
                  // Close: the final upload of what came since.
                  "flush start events=1 buffer_after=0 dropped_total=50",
                  R"(http 200 count=1 elapsed=0s body={"status":1})",
                  "flush done uploaded=1 dropped_batches=0", "uploader stopped"));
}

TEST_F(AnalyticsUploadTest, ResponseBodiesAreCutForTheLog) {
  // Both bodies exceed their limits: 300 bytes are cut to 256 for a success, and 600 to 512 for an
  // error. The error text in the "flush batch failed" line is cut to 256.
  const std::string ok_body(300, 'o');
  const std::string bad_body(600, 'b');
  std::atomic<int> n{0};
  collector_.SetAnswer([&](const fakegateway::RecordedRequest&) {
    return ++n == 1 ? fakegateway::Response::Json(ok_body)
                    : fakegateway::Response::Error(400, bad_body);
  });
  Start();
  tracker_->Track("a", Json::object());
  tracker_->Flush();
  tracker_->Track("b", Json::object());
  tracker_->Flush();
  auto log = LogMessages();
  EXPECT_THAT(log, Contains("http 200 count=1 elapsed=0s body=" + std::string(256, 'o') + "..."));
  EXPECT_THAT(log, Contains("http 400 count=1 elapsed=0s body=" + std::string(512, 'b') + "..."));
  EXPECT_THAT(log, Contains("flush batch failed batch=1/1 size=1 err=mixpanel http http 400: " +
                            std::string(256, 'b') + "... (dropping)"));
}

TEST_F(AnalyticsUploadTest, ProfilesGoOnTheTickUncompressedAndTheOldestGiveWay) {
  Start();
  // An empty id and empty properties are both refused without a log line, so neither counts among
  // the 101 below.
  tracker_->SetUserProfile("", Json::object({{"$name", "n"}}));
  tracker_->SetUserProfile("u", Json::object());
  // One more than may wait: u0 gives way, and u1 to u100 are sent.
  for (int i = 0; i < 101; ++i) {
    tracker_->SetUserProfile("u" + std::to_string(i),
                             Json::object({{"$name", "n" + std::to_string(i)},
                                           {"$email", "e" + std::to_string(i)},
                                           {"api_key", "sent as given"}}));
  }
  tracker_->Flush();  // events only
  EXPECT_TRUE(RequestsTo("/engage").empty());
  TickAndWait();

  auto reqs = RequestsTo("/engage");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dG9rOg==");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The expected text has "$email" before "$name" although they were set the other way round,
  // because keys are written in byte order. "api_key" stays, since profile properties are not
  // filtered as event properties are.
  std::string want = "[";
  for (int i = 1; i < 101; ++i) {
    if (i > 1) want += ",";
    want += R"({"$distinct_id":"u)" + std::to_string(i) + R"(","$set":{"$email":"e)" +
            std::to_string(i) + R"(","$name":"n)" + std::to_string(i) +
            R"(","api_key":"sent as given"},"$token":"tok"})";
  }
  want += "]";
  EXPECT_EQ(reqs[0].body, want);
  auto log = LogMessages();
  // The update that gave way was logged when it was queued, so there are 101 lines for the 100
  // updates sent.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("profile enqueued"); }),
            101);
  EXPECT_THAT(log, Contains("profile enqueued distinct_id=u7 keys=3"));
  EXPECT_THAT(log, Contains("profile flush done count=100"));
}

TEST_F(AnalyticsUploadTest, FailedProfilesWaitBehindNewOnesWithoutTheLimit) {
  Start();
  for (int i = 0; i < 100; ++i) {
    tracker_->SetUserProfile("p" + std::to_string(i), Json::object({{"$name", "x"}}));
  }
  // Holding the answer keeps the first request open while new updates are queued.
  collector_.Hold();
  collector_.SetAnswer(
      [](const fakegateway::RecordedRequest&) { return fakegateway::Response::Error(500, "no"); });
  ticker_->Tick();
  // Once the request has arrived, the loop has taken the first 100 out of the list; adding the new
  // ones earlier would push old ones out instead.
  ASSERT_TRUE(collector_.WaitArrived(1));
  for (int i = 0; i < 5; ++i) {
    tracker_->SetUserProfile("n" + std::to_string(i), Json::object({{"$name", "y"}}));
  }
  collector_.Release();
  // The failed updates are put back before the tick ends, so the next tick must not start until
  // the loop is idle.
  ASSERT_TRUE(ticker_->WaitIdle(std::chrono::seconds(60)));
  EXPECT_THAT(LogMessages(),
              Contains("profile flush abort count=100 err=mixpanel engage http 500: no"));

  collector_.SetAnswer(nullptr);
  TickAndWait();
  auto reqs = RequestsTo("/engage");
  ASSERT_EQ(reqs.size(), 2u);
  auto parsed = base::json::Parse(reqs[1].body);
  ASSERT_TRUE(parsed);
  // 5 new and 100 returned updates make 105, over the limit of 100, and none is lost. The new ones
  // come first because the failed ones are put back at the end.
  ASSERT_EQ(parsed->size(), 105u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*parsed)[static_cast<std::size_t>(i)]["$distinct_id"], "n" + std::to_string(i));
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ((*parsed)[static_cast<std::size_t>(i + 5)]["$distinct_id"], "p" + std::to_string(i));
  }
}

TEST_F(AnalyticsUploadTest, CloseUploadsWhatCameSinceTheTickAndThenNothing) {
  Start();
  tracker_->Track("a", Json::object());
  // Sends "a" by a tick, so the second import can only be the final upload.
  TickAndWait();
  tracker_->Track("session_summary", Json::object({{"turns", 3}}));
  tracker_->SetUserProfile("u", Json::object({{"$name", "n"}}));
  tracker_->Close();
  auto imports = RequestsTo("/import");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(Records(imports[1])[0]["event"], "session_summary");
  EXPECT_EQ(RequestsTo("/engage").size(), 1u);
  EXPECT_EQ(LogMessages().back(), "uploader stopped");

  tracker_->Track("late", Json::object());
  tracker_->Flush();
  tracker_->SetUserProfile("u", Json::object({{"$name", "n"}}));
  tracker_->Close();
  // Two imports and one engage request, all from before Close returned: the later calls are
  // accepted but send nothing.
  EXPECT_EQ(collector_.Requests().size(), 3u);
}

TEST_F(AnalyticsUploadTest, ASilentServiceHoldsCloseOnlyToItsOneDeadline) {
  collector_.Hold();
  auto opts = Opts();
  // Short enough to keep the test quick; the hold is never released, so Close can return only
  // through the cancel and this deadline.
  opts.final_upload_timeout = std::chrono::milliseconds(300);
  tracker_ = New(false, "tok", "", "v1.2.3", Json::object(), opts);
  for (int i = 0; i < 60; ++i) tracker_->Track("e", Json::object());
  tracker_->SetUserProfile("u", Json::object({{"$name", "n"}}));
  ticker_->Tick();
  ASSERT_TRUE(collector_.WaitArrived(1));  // the loop's first batch hangs
  // The tick has already drained the first 60, so these wait in the queue for the final upload.
  for (int i = 0; i < 60; ++i) tracker_->Track("after", Json::object());
  tracker_->Close();  // the stop cancels the loop's request; one deadline bounds the rest

  auto log = LogMessages();
  EXPECT_EQ(log.back(), "uploader stopped");
  auto count = [&](const std::string& part) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // The loop's two batches and the final upload's two.
  EXPECT_EQ(count("flush batch failed batch=1/2 size=50"), 2);
  EXPECT_EQ(count("flush batch failed batch=2/2 size=10"), 2);
  EXPECT_GE(count("context canceled"), 1);
  EXPECT_GE(count("context deadline exceeded"), 1);
  // The one update fails twice: the loop's cancelled flush puts it back, and the final upload
  // takes it again.
  EXPECT_EQ(count("profile flush abort count=1"), 2);
  // Once the deadline has passed nothing more is sent: only the loop's first
  // batch and the final upload's first batch ever reached the service.
  EXPECT_LE(collector_.Requests().size(), 2u);
}

TEST_F(AnalyticsUploadTest, ConcurrentTrackingUploadsEachEventAtMostOnce) {
  Start();
  constexpr int kThreads = 8;
  // 8 x 12500 gives 100000 events, far more than the queue can hold, so overflow and uploads
  // compete. The numbers do not overlap: writer 3 starts at 3 x 12500 = 37500.
  constexpr int kPerThread = 12500;
  std::atomic<bool> done{false};
  {
    std::jthread flusher([&] {
      while (!done.load()) {
        tracker_->Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          tracker_->Track("e", Json::object({{"seq", t * kPerThread + i}}));
        }
      });
    }
    // Ticks make the loop drain the same queue as the flusher thread, which is where an event
    // could be taken twice.
    for (int k = 0; k < 20; ++k) ticker_->Tick();
    for (auto& w : writers) w.join();
    // Must be set before the block ends, because the flusher's destructor joins a thread that runs
    // until it sees this flag.
    done = true;
  }
  // Tracked once the writers have finished, so nothing can push it out, and the flush that takes
  // it logs a dropped_total that counts every overflow.
  tracker_->Track("e", Json::object({{"seq", kThreads * kPerThread}}));
  tracker_->Close();

  std::set<int> seen;
  std::size_t uploaded = 0;
  for (auto& r : RequestsTo("/import")) {
    Json records = Records(r);
    EXPECT_LE(records.size(), kBatchSize);
    for (auto& rec : records) {
      ++uploaded;
      // The insert reports false for a number already seen, which would mean a second upload.
      EXPECT_TRUE(seen.insert(rec["properties"]["seq"].get<int>()).second) << "uploaded twice";
    }
  }
  // Every event was either uploaded or dropped from a full queue, and no
  // flush ever held more than the queue's 200.
  long long last_dropped = -1;
  for (const auto& line : LogMessages()) {
    long long events = 0, after = 0, dropped = 0;
    // Only a "flush start" line yields three numbers; other messages are skipped.
    if (std::sscanf(line.c_str(), "flush start events=%lld buffer_after=%lld dropped_total=%lld",
                    &events, &after, &dropped) == 3) {
      EXPECT_LE(events, 200);
      EXPECT_LE(after, 200);
      // The total never goes down, so the last line holds the final one.
      last_dropped = dropped;
    }
  }
  // Still -1 if no "flush start" line was found, which would make the sum below meaningless.
  ASSERT_GE(last_dropped, 0);
  // Uploaded and dropped events must add up to 100001: the writers' 100000 and the last one.
  EXPECT_EQ(static_cast<long long>(uploaded) + last_dropped, kThreads * kPerThread + 1);
  EXPECT_TRUE(seen.contains(kThreads * kPerThread));
}

}  // namespace
}  // namespace zedod::cli::analytics
