// The project and cross-project reviews on real folders against a loopback
// gateway, with a clock the tests set.
#include "memory/review/review.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/localenv/filesystem.h"
#include "fakegateway/fake_gateway.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::memory::review {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so comparing
// the result with non-empty text also proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, std::string_view content) {
  // Makes the missing parent folders first, because several tests remove a whole folder and then
  // write into it again. An existing file is replaced, not appended to.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets the file's modification time an hour back, so that a rewrite within
// the file system's timestamp granularity still reads as a change.
void Age(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
}

// 2026-04-07 12:00:00 UTC.
const auto kApril7 = std::chrono::system_clock::from_time_t(1775563200);
// 22 bytes long. An answer holding this marker is accepted even when it is far shorter than the
// 500 bytes asked of one without it.
constexpr std::string_view kTz = "<!-- timezone: UTC -->";

// Builds an answer that a project review accepts: it has the marker, and its 600 fill bytes alone
// pass the 500-byte minimum. Tests pass different letters, so a check on MEMORY.md shows which
// answer was written.
std::string Memory(char fill) {
  return std::string(kTz) + "\n## Prefers tabs (created: 2026-04-01, verified: 2026-04-07)\n" +
         std::string(600, fill);
}

// Gives a test its own folder tree, loopback gateway, router, clock and metric sink. The usual
// order is to write logs, queue answers with Answer, call Review, then inspect the files, the
// recorded requests and the metrics. Members are destroyed in reverse order, so the router and the
// clients it holds go before the gateway they talk to.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected dates and timestamps are written in UTC, so the process's local zone is pinned
    // to it. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id keeps parallel test processes apart, and the counter keeps tests within one
    // process apart.
    root_ = fs::temp_directory_path() /
            fs::path("zedod-review-" + std::to_string(::getpid()) + "-" + std::to_string(++seq_));
    fs::create_directories(ProjectDir());
    fs::create_directories(root_ / "memory");
    // Retries are off so that a failed call is a single request. The exact request counts in the
    // tests depend on this.
    auto client = std::make_shared<cli::llm::ziruva::Ziruva>(
        cli::llm::ziruva::Config{.base_url = gateway_.BaseUrl(),
                                 .token_source = [] { return base::Result<std::string>("token"); },
                                 .retry = {.max_retries = 0}});
    router_.Register("anthropic", [client] { return client; });
    // Shares the client with "anthropic". What makes a call fail is the model name "m-fail", which
    // the handler set by Answer looks for.
    router_.Register("failing", [client] { return client; });
    clock_.Set(kApril7);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path ProjectDir() const { return root_ / "projects/-work-app/memory"; }
  fs::path Log(std::string_view date) const {
    return ProjectDir() / "logs" / (std::string(date) + ".md");
  }
  // Writes a log with one heading and one item per session, replacing an earlier log of that date.
  // Names go in as given, so stray spaces in a name reach the file.
  void WriteLog(std::string_view date, std::vector<std::string> sessions) {
    std::string text;
    for (const auto& s : sessions) text += "\n## Session " + s + "\n- [preference] item\n";
    Put(Log(date), text);
  }
  // The clock and the metric sink are the fixture's own, so a test can move time between reviews
  // and read what they recorded. The environment points at the clock and must not outlive the
  // fixture.
  ReviewEnv Env() {
    return ReviewEnv{
        .fs = std::make_shared<cli::localenv::FS>(), .on_metric = metrics_, .clock = &clock_};
  }
  // Makes a new Reviewer per call, so a second review in a test has to learn about the first from
  // the files on disk. Success also covers the case where nothing was due.
  base::Status Review(const std::vector<std::string>& chain = {"anthropic/m-ok"}) {
    Reviewer r(Env(), ProjectDir().string());
    return r.ReviewIfNeeded(base::Context::Background(), router_, chain);
  }
  // Answers requests for the model "m-fail" with status 500 and the others
  // from `answers` in turn, recording each request's rendered input.
  void Answer(std::vector<std::string> answers) {
    // The queue is shared with the handler because the handler outlives this call.
    auto queue = std::make_shared<std::deque<std::string>>(answers.begin(), answers.end());
    gateway_.SetHandler([queue](const RecordedRequest& r) {
      // Checked before the queue is touched, so a failing model does not use up an answer meant
      // for its fallback.
      if (r.body.find("m-fail") != std::string::npos) {
        return Response::Error(500, R"({"type":"error","error":{"type":"api_error"}})");
      }
      // A drained queue answers with status 500, which is how Answer({}) makes the model calls of
      // a test fail.
      if (queue->empty()) return Response::Error(500, R"({"type":"error"})");
      std::string next = queue->front();
      queue->pop_front();
      return Response::Sse(fakegateway::AnthropicTextBody(next), 0);
    });
  }
  std::string MetaText() const { return Slurp(ProjectDir() / "_meta.json"); }

  static inline int seq_ = 0;
  fs::path root_;
  fakegateway::FakeGateway gateway_;
  provider::Router router_;
  base::FakeClock clock_;
  std::shared_ptr<testkit::RecordingMetricSink> metrics_ =
      std::make_shared<testkit::RecordingMetricSink>();
};

// Follows one project through a first review and two later calls. Today's log is sent to the model
// and counted, but left out of processed_logs, so sessions added to it later in the day can still
// be reviewed.
TEST_F(ReviewTest, FirstReviewWritesMemoryAndMetaButKeepsTodayUnprocessed) {
  WriteLog("2026-04-01", {"s1", "s2"});
  // "s1 " repeats s1 once trimmed. The three logs hold six headings but five distinct sessions,
  // which is just enough for a review.
  WriteLog("2026-04-03", {"s3", "s1 "});
  WriteLog("2026-04-07", {"s4", "s5"});
  Put(ProjectDir() / "logs/notes.txt", "not a log");
  Put(ProjectDir() / "MEMORY.md", "old memory");
  Answer({Memory('a')});

  ASSERT_TRUE(Review({"failing/m-fail", "anthropic/m-ok"}));

  ASSERT_EQ(gateway_.Requests().size(), 2u);  // the failing model, then its fallback
  const std::string body = gateway_.Requests()[1].body;
  for (std::string_view want : {"## Current MEMORY.md", "old memory", "## Raw Logs",
                                "# 2026-04-01.md", "# 2026-04-07.md"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(body.find("not a log"), std::string::npos);
  EXPECT_EQ(Slurp(ProjectDir() / "MEMORY.md"), Memory('a'));
  // Compares the exact text, which fixes the indentation, the member order and the missing final
  // newline.
  EXPECT_EQ(MetaText(),
            "{\n  \"last_review_time\": \"2026-04-07T12:00:00Z\",\n  \"processed_logs\": [\n"
            "    \"2026-04-01.md\",\n    \"2026-04-03.md\"\n  ]\n}");
  EXPECT_EQ(metrics_->Named("zedod.memory.review.logs").at(0).value, 3);
  EXPECT_EQ(metrics_->Named("zedod.memory.review.sessions").at(0).value, 5);

  // Within 24 hours nothing is due; a day later today's log alone holds too
  // few sessions.
  clock_.Advance(std::chrono::hours(23));
  ASSERT_TRUE(Review());
  // 23 + 2 = 25 hours, so the interval has passed. The one unprocessed log, 2026-04-07, holds two
  // sessions, s4 and s5, short of five.
  clock_.Advance(std::chrono::hours(2));
  ASSERT_TRUE(Review());
  EXPECT_EQ(gateway_.Requests().size(), 2u);
}

TEST_F(ReviewTest, TheModelSeesTheNewestTwentyAndAllAreProcessed) {
  std::vector<std::string> dates;
  // Starts at 10 so that the day has two digits without padding. March gives 22 dates and April 3.
  // The oldest is 28 days before the clock's date, so none is deleted for its age.
  for (int day = 10; day <= 31; ++day) dates.push_back("2026-03-" + std::to_string(day));
  for (int day = 1; day <= 3; ++day) dates.push_back("2026-04-0" + std::to_string(day));
  ASSERT_EQ(dates.size(), 25u);
  for (size_t i = 0; i < dates.size(); ++i) WriteLog(dates[i], {"s" + std::to_string(i)});
  Answer({Memory('b')});

  ASSERT_TRUE(Review());

  const std::string body = gateway_.Requests().at(0).body;
  // Of 25 logs the newest 20 are sent, which drops March 10 to 14 and makes March 15 the oldest
  // one shown.
  EXPECT_EQ(body.find("# 2026-03-14.md"), std::string::npos);
  EXPECT_NE(body.find("# 2026-03-15.md"), std::string::npos);
  auto meta = LoadMeta(*Env().fs, ProjectDir().string());
  for (auto& d : dates) d += ".md";
  // The comparison is ordered, so the names must be stored oldest first. The five logs the model
  // did not see are included, and so will not come up again.
  EXPECT_EQ(meta.processed_logs, dates);
  EXPECT_EQ(metrics_->Named("zedod.memory.review.logs").at(0).value, 20);
}

// Six headings, but four distinct sessions after trimming: a, b, c and d. Being below the minimum
// is a success that sends nothing and leaves no files, so the logs still count towards a later
// review.
TEST_F(ReviewTest, FourSessionsAreNotEnough) {
  WriteLog("2026-04-01", {"a", "b", "a"});
  WriteLog("2026-04-02", {"c", "d", "  d  "});
  Answer({Memory('c')});
  ASSERT_TRUE(Review());
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_FALSE(fs::exists(ProjectDir() / "MEMORY.md"));
  EXPECT_FALSE(fs::exists(ProjectDir() / "_meta.json"));
}

TEST_F(ReviewTest, AnswersOutsideTheLimitsAreNotWritten) {
  struct Case {
    std::string answer;
    bool written;
  };
  // Covers both sides of each limit. Without the marker, 499 bytes is refused and 500 accepted;
  // with it, 25600 bytes in total is accepted and 25601 refused. The first case is the 22-byte
  // marker alone.
  const std::vector<Case> cases = {
      {std::string(kTz), true},
      {std::string(499, 'x'), false},
      {std::string(500, 'x'), true},
      {std::string(kTz) + std::string(25600 - kTz.size(), 'x'), true},
      {std::string(kTz) + std::string(25601 - kTz.size(), 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.size());
    // The clock stands still across the cases, so a _meta.json left by an accepted answer would
    // keep the next review from being due.
    fs::remove_all(ProjectDir());
    for (int i = 0; i < 5; ++i)
      WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
    Answer({c.answer});
    // A refused answer is not an error. The missing _meta.json is what leaves the logs to be
    // reviewed again.
    ASSERT_TRUE(Review());
    EXPECT_EQ(fs::exists(ProjectDir() / "MEMORY.md"), c.written);
    EXPECT_EQ(fs::exists(ProjectDir() / "_meta.json"), c.written);
    if (c.written) {
      EXPECT_EQ(Slurp(ProjectDir() / "MEMORY.md"), c.answer);
    }
  }
}

TEST_F(ReviewTest, AFileChangedDuringTheReviewIsMerged) {
  for (int i = 0; i < 5; ++i)
    WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
  const fs::path memory = ProjectDir() / "MEMORY.md";
  Put(memory, "before");
  Age(memory);
  int calls = 0;
  // The handler borrows `calls` and `memory` from this test, so no request may arrive after the
  // test body ends.
  gateway_.SetHandler([&](const RecordedRequest&) {
    if (++calls == 1) {
      Put(memory, "agent wrote this");  // the agent's Edit while the model thinks
      return Response::Sse(fakegateway::AnthropicTextBody(Memory('r')), 0);
    }
    // 13 bytes without the marker, yet it is written below: the length limits on a review's answer
    // do not apply to a merge.
    return Response::Sse(fakegateway::AnthropicTextBody("merged memory"), 0);
  });
  ASSERT_TRUE(Review());
  ASSERT_EQ(gateway_.Requests().size(), 2u);
  const std::string merge = gateway_.Requests()[1].body;
  EXPECT_NE(merge.find("## Review version"), std::string::npos);
  EXPECT_NE(merge.find("agent wrote this"), std::string::npos);
  EXPECT_EQ(Slurp(memory), "merged memory");
  EXPECT_TRUE(fs::exists(ProjectDir() / "_meta.json"));
}

TEST_F(ReviewTest, AFailedMergeLeavesTheAgentsFileAndTheLogs) {
  for (int i = 0; i < 5; ++i)
    WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
  const fs::path memory = ProjectDir() / "MEMORY.md";
  Put(memory, "before");
  Age(memory);
  int calls = 0;
  gateway_.SetHandler([&](const RecordedRequest&) {
    if (++calls == 1) {
      Put(memory, "agent wrote this");
      return Response::Sse(fakegateway::AnthropicTextBody(Memory('r')), 0);
    }
    return Response::Error(500, R"({"type":"error"})");
  });
  // Unlike a failed review call, a failed merge still gives success. The agent's text stays, and
  // without a _meta.json the same logs are taken up by the next review.
  ASSERT_TRUE(Review());
  EXPECT_EQ(Slurp(memory), "agent wrote this");
  EXPECT_FALSE(fs::exists(ProjectDir() / "_meta.json"));
}

// Probes the age limit from both sides. On March 31 the log of March 1 is 30 days old and kept; on
// April 1 it is 31 days old, so the file is deleted and its name is not recorded as processed.
TEST_F(ReviewTest, LogsOlderThanThirtyDaysAreDeletedAndForgotten) {
  struct Case {
    std::time_t now;  // noon UTC
    bool kept;
  };
  const std::vector<Case> cases = {{1774958400 /* 2026-03-31 */, true},
                                   {1775044800 /* 2026-04-01 */, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    fs::remove_all(ProjectDir());
    WriteLog("2026-03-01", {"old"});
    // These five sessions reach the minimum by themselves, so a review runs whether or not the old
    // log still counts.
    for (int i = 0; i < 5; ++i)
      WriteLog("2026-03-2" + std::to_string(i), {"s" + std::to_string(i)});
    clock_.Set(std::chrono::system_clock::from_time_t(c.now));
    Answer({Memory('d')});
    ASSERT_TRUE(Review());
    EXPECT_EQ(fs::exists(Log("2026-03-01")), c.kept);
    auto processed = LoadMeta(*Env().fs, ProjectDir().string()).processed_logs;
    EXPECT_EQ(std::count(processed.begin(), processed.end(), "2026-03-01.md"), c.kept ? 1 : 0);
  }
}

TEST_F(ReviewTest, AModelFailureIsTheResultAndAnEndedContextWritesNothing) {
  for (int i = 0; i < 5; ++i)
    WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
  Put(ProjectDir() / "MEMORY.md", "keep me");
  Answer({});
  EXPECT_FALSE(Review());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // An answer is ready this time, so the failure below can come only from the ended context. The
  // failed review before it wrote no _meta.json, so a review is still due.
  Answer({Memory('e')});
  Reviewer r(Env(), ProjectDir().string());
  EXPECT_FALSE(r.ReviewIfNeeded(ctx, router_, {"anthropic/m-ok"}));
  EXPECT_EQ(Slurp(ProjectDir() / "MEMORY.md"), "keep me");
  EXPECT_FALSE(fs::exists(ProjectDir() / "_meta.json"));
}

TEST_F(ReviewTest, UnreadableMetaCountsAsNeverReviewed) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // One bad member discards the whole record: a valid list beside a bad time is dropped, and so is
  // a valid time beside a bad list. The last text needs its length, 26, spelled out because it
  // holds a NUL byte that would otherwise end it.
  const std::vector<std::string> bad = {
      "not json",
      deep,
      R"({"last_review_time":7})",
      R"({"last_review_time":"yesterday","processed_logs":["a.md"]})",
      R"({"last_review_time":"2026-04-07T11:00:00Z","processed_logs":"a.md"})",
      std::string("{\"processed_logs\":[\"a\0b\"]}", 26)};
  auto fsys = Env().fs;
  for (const auto& text : bad) {
    Put(ProjectDir() / "_meta.json", text);
    Meta meta = LoadMeta(*fsys, ProjectDir().string());
    EXPECT_EQ(meta.last_review_time, base::TimePoint{}) << text.substr(0, 40);
    EXPECT_TRUE(meta.processed_logs.empty()) << text.substr(0, 40);
  }
  // A meta written here reads back; a review is then not due for a day.
  ASSERT_TRUE(SaveMeta(*fsys, ProjectDir().string(), kApril7, {"2026-04-01.md"}));
  Meta meta = LoadMeta(*fsys, ProjectDir().string());
  EXPECT_EQ(meta.last_review_time, kApril7);
  EXPECT_EQ(meta.processed_logs, std::vector<std::string>{"2026-04-01.md"});
  // With the deep one in place a review runs as on first use.
  Put(ProjectDir() / "_meta.json", deep);
  for (int i = 0; i < 5; ++i)
    WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
  Answer({Memory('f')});
  // SaveMeta stamped the clock's present time, which would hold a review back for a day. This one
  // runs because the deep text replaced that file and reads as no earlier review.
  ASSERT_TRUE(Review());
  EXPECT_EQ(Slurp(ProjectDir() / "MEMORY.md"), Memory('f'));
}

TEST_F(ReviewTest, HostileLogsAreReviewedAsBytes) {
  static constexpr char kOdd[] = "\n## Session a\0b\n\xff\xfe garbage\n";
  // The explicit length keeps the text after the embedded NUL and drops the literal's terminator.
  // Built from the pointer alone, the string would end at "## Session a".
  Put(Log("2026-04-01"), std::string(kOdd, sizeof(kOdd) - 1));
  WriteLog("2026-04-02", {"s1", "s2", "s3", "s4"});
  Put(Log("2026-04-03"), "## Session " + std::string(100000, 'z') + "\n");
  Answer({Memory('g')});
  ASSERT_TRUE(Review());
  // One session with a NUL in its name, four plain ones and one with a name of 100000 bytes make
  // six.
  EXPECT_EQ(metrics_->Named("zedod.memory.review.sessions").at(0).value, 6);
  EXPECT_EQ(Slurp(ProjectDir() / "MEMORY.md"), Memory('g'));
}

TEST_F(ReviewTest, CrossProjectReviewRunsWeeklyOverProjectMemories) {
  CrossProjectReviewer cross(Env(), (root_ / "projects").string(), (root_ / "memory").string());
  const auto ctx = base::Context::Background();
  fs::remove_all(root_ / "projects");
  fs::create_directories(root_ / "projects");
  Answer({"global memory"});
  // With no project memories the call succeeds without a request. It also writes no _meta.json, so
  // the next call is due although the clock has not moved.
  ASSERT_TRUE(cross.ReviewIfNeeded(ctx, router_, {"anthropic/m-ok"}));
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "memory/_meta.json"));

  Put(root_ / "projects/-work-app/memory/MEMORY.md", "app memory");
  // An empty memory and a plain file among the project folders are both passed over, which is why
  // the project count below is 1.
  Put(root_ / "projects/-work-empty/memory/MEMORY.md", "");
  Put(root_ / "projects/stray.md", "not a project");
  ASSERT_TRUE(cross.ReviewIfNeeded(ctx, router_, {"anthropic/m-ok"}));
  ASSERT_EQ(gateway_.Requests().size(), 1u);
  const std::string body = gateway_.Requests()[0].body;
  EXPECT_NE(body.find("### Project: -work-app"), std::string::npos);
  EXPECT_EQ(body.find("-work-empty"), std::string::npos);
  EXPECT_NE(body.find("(empty)"), std::string::npos);
  EXPECT_EQ(Slurp(root_ / "memory/MEMORY.md"), "global memory");
  EXPECT_EQ(Slurp(root_ / "memory/_meta.json"),
            "{\n  \"last_review_time\": \"2026-04-07T12:00:00Z\"\n}");
  EXPECT_EQ(metrics_->Named("zedod.memory.cross_review.projects").at(0).value, 1);

  // 167 hours is one short of the 168 in a week, so no second request is sent.
  clock_.Advance(std::chrono::hours(167));
  ASSERT_TRUE(cross.ReviewIfNeeded(ctx, router_, {"anthropic/m-ok"}));
  EXPECT_EQ(gateway_.Requests().size(), 1u);
}

TEST_F(ReviewTest, RunWrapsEachStagesError) {
  for (int i = 0; i < 5; ++i)
    WriteLog("2026-04-0" + std::to_string(i + 1), {"s" + std::to_string(i)});
  // With no answers queued the project review fails, and Run stops there. The prefix on the error
  // tells which stage it came from.
  Answer({});
  auto st = review::Run(base::Context::Background(), Env(), router_,
                        RunParams{.chain = {"anthropic/m-ok"},
                                  .project_dir = ProjectDir().string(),
                                  .projects_dir = (root_ / "projects").string(),
                                  .global_dir = (root_ / "memory").string()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("project review: ")) << st.error().What();
  EXPECT_EQ(gateway_.Requests().size(), 1u);  // no cross-project call after it

  // Nothing due for the project; the cross-project call has no model at all.
  Put(ProjectDir() / "MEMORY.md", "app memory");
  auto cross = review::Run(base::Context::Background(), Env(), router_,
                           RunParams{.chain = {},
                                     .project_dir = (root_ / "nowhere").string(),
                                     .projects_dir = (root_ / "projects").string(),
                                     .global_dir = (root_ / "memory").string()});
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().What(),
            "cross-project review: provider: no models configured for side request");
}

}  // namespace
}  // namespace zedod::memory::review
