// The memory review of a headless run: the real program distils the
// project's daily logs into MEMORY.md beside the run, at most once a day, and
// the end of the run cuts a review short without tearing the old file.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "e2e/harness.h"
#include "provider/model_config.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;

// The stock stream from TextStream() carries its text in three pieces, "Hello", " there" and "!".
// The first piece becomes the whole JSON-quoted text and the other two become empty, so the pieces
// joined together give exactly `text`. This relies on those literals matching TextStream() to the
// letter.
std::string AnswerStream(std::string_view text) {
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  return ReplaceAll(ReplaceAll(ReplaceAll(TextStream(), R"("text":"Hello")", "\"text\":" + quoted),
                               R"("text":" there")", R"("text":"")"),
                    R"("text":"!")", R"("text":"")");
}

// The date is in local time, and days = 1 means 24 hours before now. The ten characters of
// YYYY-MM-DD and the terminator fit in the 16-byte buffer.
std::string LocalDateDaysAgo(int days) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class MemoryReviewE2E : public ::testing::Test {
 protected:
  // Everything here must be on disk before the first h_.Run, because the program reads it as a
  // separate process.
  void SetUp() override {
    // The memory directory is keyed by the project path with each slash turned into a dash, so
    // /tmp/x/project would give -tmp-x-project.
    std::string key = h_.project();
    for (auto& c : key) {
      if (c == '/') c = '-';
    }
    memory_ = fs::path(h_.home()) / ".zedod/projects" / key / "memory";
    fs::create_directories(memory_ / "logs");
    // Days 1 to 5 leave out day 0, so no log is written for today.
    for (int day = 1; day <= 5; ++day) {
      std::ofstream(memory_ / "logs" / (LocalDateDaysAgo(day) + ".md"))
          << "\n## Session session-" << day << "\n- [preference] answers in French\n";
    }
    std::ofstream(memory_ / "MEMORY.md") << "<!-- timezone: UTC -->\nold memory";
    // Taking the first configured model keeps the setting on a name the program knows, whatever
    // the model table holds.
    const std::string model = provider::GetAvailableModelConfigs().front().name;
    std::ofstream(fs::path(h_.home()) / ".zedod/settings.json")
        << R"({"sideModels":{"memoryReview":")" << model << R"("}})";
  }

  // The handlers tell calls apart by headings in the request body; a body with neither heading is
  // treated as the main call.
  static bool IsProjectReview(const RecordedRequest& r) {
    return r.body.find("## Raw Logs") != std::string::npos;
  }
  static bool IsCrossReview(const RecordedRequest& r) {
    return r.body.find("## Project Memories") != std::string::npos;
  }

  Harness h_;
  fs::path memory_;
};

TEST_F(MemoryReviewE2E, ARunReviewsTheLogsOnceADay) {
  const std::string fresh =
      "<!-- timezone: UTC -->\n## Answers in French (created: x, verified: x)";
  std::mutex mu;
  std::condition_variable cv;
  bool cross_seen = false;
  // The handler captures the test's locals by reference, and the mutex guards the flag because the
  // main call can be waiting here while a review call is being answered.
  h_.gateway().SetHandler([&](const RecordedRequest& r) {
    if (IsProjectReview(r)) return Response::Sse(AnswerStream(fresh), 0);
    if (IsCrossReview(r)) {
      {
        std::lock_guard lock(mu);
        cross_seen = true;
      }
      cv.notify_all();
      return Response::Sse(AnswerStream("global memory"), 0);
    }
    // The main answer waits until both reviews have written: the project
    // review before the cross-project one asks, the cross-project one its
    // state file last.
    {
      std::unique_lock lock(mu);
      // The result of the wait is ignored: if no cross-project review arrives within 60 seconds,
      // the main answer still goes out and the expectations below fail instead of the run hanging.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return cross_seen; });
    }
    const fs::path global_meta = fs::path(h_.home()) / ".zedod/memory/_meta.json";
    // The state file is written by another process, so there is no condition to wait on and it is
    // polled: 6000 tries of 10 ms make at most 60 seconds.
    for (int i = 0; i < 6000 && !fs::exists(global_meta); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Response::Sse(TextStream(), 0);
  });

  auto first = h_.Run({.args = {"-p", "hello"}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Hello there!"), std::string::npos);
  EXPECT_EQ(Slurp(memory_ / "MEMORY.md"), fresh);
  const std::string meta = Slurp(memory_ / "_meta.json");
  for (int day = 1; day <= 5; ++day) {
    EXPECT_NE(meta.find(LocalDateDaysAgo(day) + ".md"), std::string::npos) << meta;
  }
  EXPECT_NE(meta.find("\"last_review_time\""), std::string::npos);
  EXPECT_EQ(Slurp(fs::path(h_.home()) / ".zedod/memory/MEMORY.md"), "global memory");
  const size_t after_first = h_.gateway().Requests().size();
  // The three are the project review, the cross-project review and the main call.
  EXPECT_GE(after_first, 3u);

  // The same handler serves this run without delay, since cross_seen is already true and the
  // global state file already exists.
  auto second = h_.Run({.args = {"-p", "hello again"}});
  ASSERT_EQ(second.status, 0) << second.err;
  auto requests = h_.gateway().Requests();
  ASSERT_EQ(requests.size(), after_first + 1);  // the main call alone
  EXPECT_FALSE(IsProjectReview(requests.back()));
  // An unchanged state file shows that the second run did not record another review.
  EXPECT_EQ(Slurp(memory_ / "_meta.json"), meta);
}

TEST_F(MemoryReviewE2E, TheRunsEndCutsAReviewShortAndLeavesTheOldFileWhole) {
  std::mutex mu;
  std::condition_variable cv;
  bool review_asked = false;
  h_.gateway().SetHandler([&](const RecordedRequest& r) {
    if (IsProjectReview(r)) {
      {
        std::lock_guard lock(mu);
        review_asked = true;
      }
      cv.notify_all();
      // One ping opens the stream and Hang() then withholds the end, so the review has started but
      // can never complete.
      return Response::Sse({fakegateway::Chunk{"event: ping\n\n"}}).Hang();
    }
    // The run ends only once the review is under way.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return review_asked; });
    return Response::Sse(TextStream(), 0);
  });
  auto run = h_.Run({.args = {"-p", "hello"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Slurp(memory_ / "MEMORY.md"), "<!-- timezone: UTC -->\nold memory");
  // With no state file, the interrupted review is not recorded as having been done.
  EXPECT_FALSE(fs::exists(memory_ / "_meta.json"));
}

// A side model named by an alias reaches the wire as the model it stands
// for, as `--model` does (here under the Anthropic endpoint's own id).
TEST_F(MemoryReviewE2E, ASideModelAliasIsSentAsItsModel) {
  // Opening the stream truncates the settings file that SetUp wrote, so the alias replaces the
  // model name chosen there.
  std::ofstream(fs::path(h_.home()) / ".zedod/settings.json")
      << R"({"sideModels":{"memoryReview":"meridian"}})";
  std::mutex mu;
  std::condition_variable cv;
  std::string review_model;
  h_.gateway().SetHandler([&](const RecordedRequest& r) {
    if (IsProjectReview(r)) {
      {
        std::lock_guard lock(mu);
        auto body = base::json::Parse(r.body);
        // The "(none)" fallback is not empty, so a request without a model still releases the
        // waiting main call and shows up plainly in the final comparison.
        review_model = body && body->contains("model") ? body->at("model").get<std::string>()
                                                       : std::string("(none)");
      }
      cv.notify_all();
      return Response::Sse({fakegateway::Chunk{"event: ping\n\n"}}).Hang();
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !review_model.empty(); });
    return Response::Sse(TextStream(), 0);
  });
  auto run = h_.Run({.args = {"-p", "hello"}});
  ASSERT_EQ(run.status, 0) << run.err;
  // The handler wrote review_model under this mutex, so it is read under it too.
  std::lock_guard lock(mu);
  EXPECT_EQ(review_model, "ziruva-meridian-4-6");
}

}  // namespace
}  // namespace zedod::e2e
