/*
 * Builds trackers with New against a recording collector and checks which tracker New picks, what
 * the uploaded requests carry and what the upload log says. Tests that look at requests call Flush
 * on their own thread, so its batches are already recorded when it returns and no tick is needed.
 * One test drives EventQueue directly, to check its overflow and drop counts without an upload.
 * The environment and the build token are fixture fields, which must be set before New is called.
 */
#include "cli/analytics/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/crypto.h"
#include "cli/analytics/analytics_test_support.h"
#include "cli/analytics/queue.h"

namespace zedod::cli::analytics {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::TrackerFixture;

class TrackerNewTest : public TrackerFixture {};

TEST_F(TrackerNewTest, OffSwitchesAndTokensDecide) {
  // The rows for the off switches carry both an argument token and this build token, so a
  // NopTracker there can only come from the switch. The dev row without a token carries it too,
  // which shows that version "dev" ignores the build's token.
  const std::string build = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool disabled;
    std::map<std::string, std::string> env;
    std::string token;
    std::string version;
    std::string build_token;
    std::string want_token;  // "" for a NopTracker
  } cases[] = {
      {"settings switch", true, {}, "tok", "v1", build, ""},
      {"env 1", false, {{"ZEDOD_ANALYTICS_DISABLED", "1"}}, "tok", "v1", build, ""},
      {"env true", false, {{"ZEDOD_ANALYTICS_DISABLED", "true"}}, "tok", "v1", build, ""},
      {"env TRUE stays on", false, {{"ZEDOD_ANALYTICS_DISABLED", "TRUE"}}, "tok", "v1", "", "tok"},
      {"env yes stays on", false, {{"ZEDOD_ANALYTICS_DISABLED", "yes"}}, "tok", "v1", "", "tok"},
      {"env 0 stays on", false, {{"ZEDOD_ANALYTICS_DISABLED", "0"}}, "tok", "v1", "", "tok"},
      {"dev build without a token", false, {}, "", "dev", build, ""},
      {"dev build with the dev token",
       false,
       {{"ZEDOD_MIXPANEL_TOKEN_DEV", "devtok"}},
       "",
       "dev",
       build,
       "devtok"},
      {"argument over the dev token",
       false,
       {{"ZEDOD_MIXPANEL_TOKEN_DEV", "devtok"}},
       "argtok",
       "v1",
       build,
       "argtok"},
      {"release build without a token", false, {}, "", "v1", "", ""},
      {"release build with its token", false, {}, "", "v1", build, build},
      {"no home folder", false, {{"HOME", ""}}, "tok", "v1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = env_;
    // The row's variables are laid over the fixture's environment, and the saved copy is put back
    // at the end of the row, so one row's switch cannot decide the next.
    for (const auto& [k, v] : c.env) env_[k] = v;
    build_token_ = c.build_token;
    // A log left by an earlier working row would make the check that a NopTracker creates no log
    // fail.
    std::filesystem::remove_all(home_.path() + "/.zedod");
    auto t = New(c.disabled, c.token, "", c.version, Json::object(), Opts());
    bool nop = dynamic_cast<NopTracker*>(t.get()) != nullptr;
    EXPECT_EQ(nop, c.want_token.empty());
    if (nop) {
      t->Track("e", Json::object());
      t->Flush();
      t->Close();
      EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.zedod")) << "a log was created";
    } else {
      // The collector keeps the requests of earlier rows, so only the growth is compared. Flush
      // sends the one event, and Close then finds the queue empty and adds no request.
      std::size_t before = collector_.Requests().size();
      t->Track("e", Json::object());
      t->Flush();
      t->Close();
      auto reqs = collector_.Requests();
      ASSERT_EQ(reqs.size(), before + 1);
      // The user name in the Basic header is the token New chose, so this tells the argument, the
      // dev variable and the build's token apart.
      EXPECT_EQ(reqs.back().Header("Authorization"),
                "Basic " + base::Base64Encode(c.want_token + ":"));
      EXPECT_TRUE(std::filesystem::exists(LogPath()));
    }
    env_ = saved;
  }
}

TEST_F(TrackerNewTest, GivenLogPathNeedsNoHome) {
  env_["HOME"] = "";
  std::string path = home_.path() + "/elsewhere/upload.log";
  Start(Json::object(), path);
  tracker_->Close();
  // Read only after Close, because the uploader writes this message as its last step.
  EXPECT_THAT(telemetry::testing::ReadFileText(path), HasSubstr("uploader stopped"));
}

TEST_F(TrackerNewTest, EventsAreEnrichedSanitisedAndSentByteForByte) {
  // The trailing slash must be dropped when the endpoint is joined: the request target below is
  // "/import", not "//import".
  env_[std::string(kBaseURLEnv)] = collector_.BaseUrl() + "/";
  Start(Json::parse(R"({"mode":"plan","api_key":"must-not-leave","team":"core"})"));
  tracker_->SetSuperProps(Json::parse(R"({"team":"infra"})"));
  tracker_->Track("model_changed", Json::parse(R"({
      "mode": "auto", "os": "plan9", "file_path": "/home/u/b.txt", "user_id": "u1",
      "nested": {"token": "t", "n": 1}, "html": "<a&b>"})"));
  // An empty "user_id" is still sent, but "distinct_id" falls back to "anon". The third event has
  // neither id and so gets no "distinct_id".
  tracker_->Track("second", Json::parse(R"({"anonymous_id": "anon", "user_id": ""})"));
  tracker_->Track("third", Json::object());
  tracker_->Flush();

  auto reqs = RequestsTo("/import");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/import");
  EXPECT_EQ(r.Header("Authorization"), "Basic dG9rOg==");  // "tok:"
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");

  std::string body = telemetry::testing::Gunzip(r.body);
  // The pattern demands a random (version 4) UUID. The ids differ from run to run, so they are
  // collected to prove the three are distinct and then replaced by "ID", which lets the rest of
  // the body be compared as text.
  std::regex id_re(
      R"re("event_id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
  std::set<std::string> ids;
  for (std::sregex_iterator it(body.begin(), body.end(), id_re), end; it != end; ++it) {
    ids.insert((*it)[1]);
  }
  EXPECT_EQ(ids.size(), 3u);
  std::string shown = std::regex_replace(body, id_re, R"("event_id":"ID")");
  const std::string common =
      R"("event_id":"ID","event_name":"%s","event_time":"2026-03-04T10:36:07.25+05:30","event_version":"1")";
  auto fixed = [&](const std::string& name) {
    std::string s = common;
    s.replace(s.find("%s"), 2, name);
    return s;
  };
  EXPECT_EQ(
      shown,
      R"([{"event":"model_changed","properties":{"arch":"amd64","distinct_id":"u1",)" +
          fixed("model_changed") +
          R"(,"file_path":"b.txt","html":"\u003ca\u0026b\u003e","mode":"auto","nested":{"n":1},"os":"plan9","sdk_version":"v1.2.3","team":"infra","token":"tok","user_id":"u1"}},)"
          R"({"event":"second","properties":{"anonymous_id":"anon","arch":"amd64","distinct_id":"anon",)" +
          fixed("second") +
          R"(,"mode":"plan","os":"linux","sdk_version":"v1.2.3","team":"infra","token":"tok","user_id":""}},)"
          R"({"event":"third","properties":{"arch":"amd64",)" +
          fixed("third") +
          R"(,"mode":"plan","os":"linux","sdk_version":"v1.2.3","team":"infra","token":"tok"}}])");

  auto log = LogMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0],
            "uploader started endpoint=" + collector_.BaseUrl() + "/import flush_interval=5s");
  // The count of 3 is that of the properties given to New; it includes "api_key", which the body
  // above shows never reached an event.
  EXPECT_EQ(log[1], "tracker initialized version=v1.2.3 buffer_cap=200 super_props=3");
  for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr("tok")));
}

// A value with no JSON form must cost only its own call; if it reached the queue, building the
// body could fail for the good events in the same batch.
TEST_F(TrackerNewTest, ValuesJsonCannotCarryAreRefusedAlone) {
  Start();
  tracker_->Track("bad", Json::object({{"v", std::nan("")}}));
  tracker_->Track("bad2", Json::object({{"deep", Json::array({1, INFINITY})}}));
  tracker_->SetSuperProps(Json::object({{"s", -INFINITY}}));  // never reaches an event
  // A profile no upload could carry would hold every later one back: refused.
  tracker_->SetUserProfile("u", Json::object({{"$name", "n"}, {"x", Json::array({NAN})}}));
  tracker_->Track("good", Json::object({{"v", 1.5}}));
  tracker_->Flush();
  auto reqs = RequestsTo("/import");
  ASSERT_EQ(reqs.size(), 1u);
  Json records = Records(reqs[0]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "good");
  EXPECT_FALSE(records[0]["properties"].contains("s"));
  auto log = LogMessages();
  // The 2 are the refused events "bad" and "bad2": they count as dropped although they never
  // waited in the queue. The refused super property and profile add nothing.
  EXPECT_THAT(log, ::testing::Contains("flush start events=1 buffer_after=0 dropped_total=2"));
  EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("profile enqueued"))));
}

TEST_F(TrackerNewTest, TheNewest200Wait) {
  Start();
  // One more than the queue holds: event 0 is pushed out and 1 to 200 go in four batches, so
  // position i holds number i + 1.
  for (int i = 0; i < 201; ++i) tracker_->Track("e", Json::object({{"seq", i}}));
  tracker_->Flush();
  auto reqs = RequestsTo("/import");
  ASSERT_EQ(reqs.size(), 4u);  // 50, 50, 50, 50
  std::vector<int> seqs;
  for (auto& r : reqs) {
    for (auto& rec : Records(r)) seqs.push_back(rec["properties"]["seq"].get<int>());
  }
  ASSERT_EQ(seqs.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seqs[static_cast<std::size_t>(i)], i + 1);
  EXPECT_THAT(LogMessages(),
              ::testing::Contains("flush start events=200 buffer_after=0 dropped_total=1"));
}

TEST(EventQueueTest, KeepsTheNewestAndCountsTheRest) {
  EventQueue q;
  for (int i = 0; i < 201; ++i) q.Push(Event{.name = std::to_string(i)});
  auto stats = q.GetStats();
  EXPECT_EQ(stats.queued, 200u);
  EXPECT_EQ(stats.dropped, 1);
  auto drained = q.Drain();
  ASSERT_EQ(drained.size(), 200u);
  EXPECT_EQ(drained.front().name, "1");
  EXPECT_EQ(drained.back().name, "200");
  EXPECT_TRUE(q.Drain().empty());
  // Zero and negative amounts leave the count alone, so it goes from the 1 lost to overflow to 1 +
  // 50 = 51.
  q.AddDropped(-5);
  q.AddDropped(0);
  q.AddDropped(50);
  EXPECT_EQ(q.GetStats().dropped, 51);
  EXPECT_EQ(q.GetStats().queued, 0u);
}

TEST_F(TrackerNewTest, UnwritableLogFolderSaysSoOnceAndUploadsGoOn) {
  std::string file = home_.path() + "/plain";
  // A regular file stands where a parent folder is needed, so creating the log folder fails.
  std::ofstream(file) << "x";
  tracker_ = New(false, "tok", file + "/logs/upload.log", "v1", Json::object(), Opts());
  ASSERT_EQ(dynamic_cast<NopTracker*>(tracker_.get()), nullptr);
  tracker_->Track("e", Json::object());
  tracker_->Flush();
  tracker_->Close();
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "analytics: log dir unavailable (" + file + "/logs): mkdir " + file +
                              ": not a directory; upload logging disabled\n");
  // The log is optional: without it New still returns a working tracker, and the event is
  // uploaded.
  EXPECT_EQ(RequestsTo("/import").size(), 1u);
}

}  // namespace
}  // namespace zedod::cli::analytics
