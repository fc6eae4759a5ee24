// The extractor against a loopback gateway speaking the Anthropic stream, on
// the real local file system.
#include "memory/extractor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/localenv/filesystem.h"
#include "fakegateway/fake_gateway.h"
#include "prompt/prompt.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::memory {
namespace {

namespace fs = std::filesystem;
using message::Message;

// Wraps the text in a user message with a single text block, the plainest input the extractor can
// count.
Message UserText(std::string text) {
  return Message{.role = "user", .content = {message::TextBlock{std::move(text)}}};
}

// The input goes into the block as raw text, so a test can pass JSON that is cut short or wrongly
// typed. One fixed id is enough because a test conversation holds at most one call.
Message AssistantCall(std::string name, std::string input) {
  return Message{.role = "assistant",
                 .content = {message::ToolUseBlock{
                     .id = "t1", .name = std::move(name), .input = {std::move(input)}}}};
}

// A longer conversation starts with the same messages as a shorter one, so a growing n imitates
// one chat that gains messages between runs.
std::vector<Message> Conversation(int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.push_back(UserText("message " + std::to_string(i)));
  return out;
}

// Binary mode keeps NUL and non-text bytes, which the shared-log test compares exactly. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExtractorTest : public ::testing::Test {
 protected:
  // The log is named after the local date, so the zone is pinned to UTC before the extractor runs.
  // At UTC+12 the fixture's noon would already be the next day and TodayLog() would name the wrong
  // file.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id separates test processes running side by side, and the counter separates
    // tests within one process, so their folders do not collide.
    root_ = fs::temp_directory_path() / fs::path("zedod-extractor-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(++counter_));
    fs::create_directories(root_ / "project");
    // With retries off, a failed call reaches the gateway once, which lets the tests compare exact
    // request counts.
    client_ = std::make_shared<cli::llm::ziruva::Ziruva>(
        cli::llm::ziruva::Config{.base_url = gateway_.BaseUrl(),
                                 .token_source = [] { return base::Result<std::string>("token"); },
                                 .retry = {.max_retries = 0}});
    // The extractor gets a pointer to the fixture's clock, so the time can still be set after
    // construction.
    extractor_ = std::make_unique<Extractor>(std::make_shared<cli::localenv::FS>(), ProjectDir(),
                                             (root_ / "global").string(), &clock_);
    extractor_->SetMetricSink(metrics_);
    // 2026-04-07 12:00 UTC.
    clock_.Set(std::chrono::system_clock::from_time_t(1775563200));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string ProjectDir() const { return (root_ / "project").string(); }
  fs::path TodayLog() const { return root_ / "project/logs/2026-04-07.md"; }

  // The defaults describe an ordinary unforced call in session s1. Tests that must not depend on
  // the cadence pass forced.
  ExtractParams Params(std::vector<Message> messages, bool forced = false,
                       std::string session = "s1") {
    return ExtractParams{.llm = client_,
                         .model = "anthropic/ziruva-test",
                         .session_id = std::move(session),
                         .system = {{"system text"}},
                         .messages = std::move(messages),
                         .max_tokens = 1000,
                         .forced = forced};
  }

  static inline int counter_ = 0;
  fs::path root_;
  fakegateway::FakeGateway gateway_;
  std::shared_ptr<cli::llm::ziruva::Ziruva> client_;
  base::FakeClock clock_;
  std::shared_ptr<testkit::RecordingMetricSink> metrics_ =
      std::make_shared<testkit::RecordingMetricSink>();
  // Declared after clock_, to which it holds a pointer, so that it is destroyed first.
  std::unique_ptr<Extractor> extractor_;
};

// A fresh extractor calls the model at once. The next unforced call only raises call_count to 1,
// and the one after it extracts and sets the count back to 0. The forced call in step five resets
// the count as well, so step six is skipped again.
TEST_F(ExtractorTest, CadenceExtractsEveryOtherCallAndForcedCallsAlways) {
  gateway_.SetHandler([](const fakegateway::RecordedRequest&) {
    return fakegateway::Response::Sse(fakegateway::AnthropicTextBody("- [preference] tabs"), 0);
  });
  const base::Context ctx = base::Context::Background();
  // (forced, requests after the call, call count, extracted)
  struct Step {
    bool forced;
    size_t requests;
    int64_t call_count;
    bool extracted;
  };
  const std::vector<Step> steps = {{false, 1, 0, true}, {false, 1, 1, true}, {false, 2, 0, true},
                                   {false, 2, 1, true}, {true, 3, 0, true},  {false, 3, 1, true},
                                   {false, 4, 0, true}};
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n);
    // Two messages are new at every step, so a skipped call is due to the cadence and not to a
    // lack of input. n ends at 14.
    n += 2;
    extractor_->Run(ctx, Params(Conversation(n), step.forced));
    EXPECT_EQ(gateway_.Requests().size(), step.requests);
    EXPECT_EQ(extractor_->Snapshot().call_count, step.call_count);
    EXPECT_EQ(extractor_->Snapshot().extracted, step.extracted);
  }
  // The last extraction covered every message.
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, n);
  // The request: the whole conversation, then the extraction prompt naming
  // the two new messages.
  const std::string body = gateway_.Requests().back().body;
  EXPECT_NE(body.find("message 0"), std::string::npos);
  auto req = base::json::Parse(body);
  ASSERT_TRUE(req);
  const auto& msgs = (*req)["messages"];
  // The 14 messages plus the prompt make 15. This is an ASSERT because the next line reads the
  // last entry.
  ASSERT_EQ(msgs.size(), static_cast<size_t>(n + 1));
  const auto& content = msgs.back()["content"];
  // The content may be a plain string or a list of blocks, so both shapes are accepted. The prompt
  // is rendered for 4 messages: the forced step left the cursor at 10, step six was skipped, and
  // the conversation now has 14.
  EXPECT_EQ(
      content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>(),
      prompt::RenderMemoryExtract(4));
}

// A forced call moves the cursor but does not set the extracted flag. Nor does it clear the flag:
// in the cadence test, step five leaves it true.
TEST_F(ExtractorTest, AForcedCallOnAFreshExtractorLeavesItUnextracted) {
  gateway_.Enqueue(fakegateway::Response::Sse(fakegateway::AnthropicTextBody("- [tool] uses rg"), 0));
  extractor_->Run(base::Context::Background(), Params(Conversation(2), /*forced=*/true));
  EXPECT_EQ(gateway_.Requests().size(), 1u);
  EXPECT_FALSE(extractor_->Snapshot().extracted);
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 2);
}

// A first unforced call would normally reach the model, as the cadence test shows, so the empty
// request list proves that the Edit was noticed. The cursor still passes all three messages, so a
// later run starts after the write.
TEST_F(ExtractorTest, AMemoryWriteSinceTheCursorSkipsTheModel) {
  std::vector<Message> convo = Conversation(2);
  convo.push_back(AssistantCall("Edit", R"({"file_path":")" + ProjectDir() + R"(/MEMORY.md"})"));
  extractor_->Run(base::Context::Background(), Params(convo));
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 3);
  EXPECT_FALSE(fs::exists(TodayLog()));
}

TEST(HasMemoryWrites, OnlyWriteAndEditInsideEitherFolder) {
  struct Case {
    Message m;
    bool want;
  };
  // The folders are /p/mem and /g/mem, and a write in either one counts. Input that is cut short,
  // has a number for a path, or is 20000 unclosed brackets must give false instead of failing. The
  // last case has a matching path but the user role, so the role decides it.
  const std::vector<Case> cases = {
      {AssistantCall("Write", R"({"file_path":"/p/mem/x.md"})"), true},
      {AssistantCall("Edit", R"({"file_path":"/g/mem/MEMORY.md"})"), true},
      {AssistantCall("Read", R"({"file_path":"/p/mem/x.md"})"), false},
      {AssistantCall("Write", R"({"file_path":"/elsewhere/x.md"})"), false},
      {AssistantCall("Write", R"({"file_path":)"), false},  // input does not decode
      {AssistantCall("Write", R"({"file_path":7})"), false},
      {AssistantCall("Write", std::string(20000, '[')), false},
      {Message{.role = "user",
               .content = {message::ToolUseBlock{
                   .id = "t", .name = "Write", .input = {R"({"file_path":"/p/mem/x"})"}}}},
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(HasMemoryWrites(std::vector<Message>{cases[i].m}, "/p/mem", "/g/mem"), cases[i].want)
        << i;
  }
}

// The marker is recognised despite the spaces and line feed around it. Finding nothing still
// counts as a finished extraction: the cursor moves to 3, so these messages are not sent again,
// and the done metric is recorded with wrote_output false.
TEST_F(ExtractorTest, EmptyAnswerMovesTheCursorAndWritesNothing) {
  gateway_.Enqueue(fakegateway::Response::Sse(fakegateway::AnthropicTextBody("  (empty)\n"), 0));
  extractor_->Run(base::Context::Background(), Params(Conversation(3)));
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 3);
  EXPECT_FALSE(fs::exists(TodayLog()));
  auto done = metrics_->Named("zedod.memory.extraction.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tags.at("wrote_output"), "false");
  EXPECT_EQ(done[0].tags.at("forced"), "false");
}

TEST_F(ExtractorTest, SessionsShareTheDailyLogEachUnderItsHeader) {
  // An existing log with bytes no text decoder would accept.
  fs::create_directories(TodayLog().parent_path());
  // The length is given because the text holds a NUL, at which a plain C string would end: 5 + 1 +
  // 5 + 2 + 1 = 14 bytes.
  const std::string odd("prior\0line \xff\xfe\n", 14);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // extractor appends to it.
  std::ofstream(TodayLog(), std::ios::binary) << odd;
  const base::Context ctx = base::Context::Background();
  for (std::string answer : {"- [style] a", "- [style] b", "- [style] c"}) {
    gateway_.Enqueue(fakegateway::Response::Sse(fakegateway::AnthropicTextBody(answer), 0));
  }
  for (std::string session : {"s1", "s2", "s1"}) {
    // Without the reset the cursor would stay at 1 after the first run, and the next one-message
    // conversation would have nothing new to extract.
    extractor_->ResetCursor();
    extractor_->Run(ctx, Params(Conversation(1), true, session));
  }
  // The old bytes must survive unchanged. The third answer belongs to s1, whose header is already
  // in the log, so it is appended at the end without a second one.
  EXPECT_EQ(ReadAll(TodayLog()), odd + "\n## Session s1\n- [style] a\n" +
                                     "\n## Session s2\n- [style] b\n" + "- [style] c\n");
  auto done = metrics_->Named("zedod.memory.extraction.done");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2].tags.at("wrote_output"), "true");
  EXPECT_EQ(done[2].tags.at("forced"), "true");
}

TEST_F(ExtractorTest, NoNewMessagesOrAFailedCallLeaveTheCursor) {
  extractor_->RestoreFromSnapshot({.last_msg_index = 5, .call_count = 0, .extracted = false});
  // Five messages against a cursor of 5 leave nothing new, and forcing the call does not change
  // that.
  extractor_->Run(base::Context::Background(), Params(Conversation(5), true));
  EXPECT_TRUE(gateway_.Requests().empty());

  // A cursor restored from a damaged record counts from the start.
  extractor_->RestoreFromSnapshot({.last_msg_index = -7, .call_count = 0, .extracted = false});
  gateway_.Enqueue(fakegateway::Response::Sse(fakegateway::AnthropicTextBody("(empty)"), 0));
  extractor_->Run(base::Context::Background(), Params(Conversation(2), true));
  ASSERT_EQ(gateway_.Requests().size(), 1u);
  // The cursor of -7 is treated as 0, so the prompt speaks of 2 messages and not of 9.
  EXPECT_NE(gateway_.Requests()[0].body.find("last ~2 messages"), std::string::npos);
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 2);
  extractor_->RestoreFromSnapshot({.last_msg_index = 5, .call_count = 0, .extracted = false});
  // A new sink drops the metric of the run above, so the final check sees the failed call alone.
  metrics_ = std::make_shared<testkit::RecordingMetricSink>();
  extractor_->SetMetricSink(metrics_);

  gateway_.Enqueue(fakegateway::Response::Error(500, R"({"type":"error"})"));
  extractor_->Run(base::Context::Background(), Params(Conversation(7), true));
  EXPECT_EQ(gateway_.Requests().size(), 2u);
  // Messages 5 and 6 were not extracted, so the cursor stays in front of them for a later run.
  // Unlike an empty answer, a failed call records no done metric.
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 5);
  EXPECT_TRUE(metrics_->Named("zedod.memory.extraction.done").empty());
}

TEST_F(ExtractorTest, AFailedAppendKeepsTheCursorAndCountsNoOutput) {
  fs::create_directories(TodayLog());  // a folder where the log should be
  gateway_.Enqueue(fakegateway::Response::Sse(fakegateway::AnthropicTextBody("- [identity] lead"), 0));
  extractor_->Run(base::Context::Background(), Params(Conversation(4), true));
  // The model answered but nothing was stored, so the cursor stays at 0 and the four messages
  // remain to be extracted. The done metric is still recorded, with wrote_output false.
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 0);
  auto done = metrics_->Named("zedod.memory.extraction.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tags.at("wrote_output"), "false");
}

// Holds one extraction inside the gateway handler, resets the cursor meanwhile, then lets it
// finish. Its result covers 40 messages of the old conversation and must not be stored as the
// cursor of the new one.
TEST_F(ExtractorTest, AnExtractionEndingAfterAResetLeavesTheNewCursor) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool release = false;
  // The handler reports its arrival, then blocks until release is set. Release stays true
  // afterwards, so the later request is answered without waiting.
  gateway_.SetHandler([&](const fakegateway::RecordedRequest&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return fakegateway::Response::Sse(fakegateway::AnthropicTextBody("- [workflow] small commits"), 0);
  });
  // Declared after the mutex, the condition variable and the flags, so the join in its destructor
  // happens while they still exist.
  std::jthread old_list(
      [&] { extractor_->Run(base::Context::Background(), Params(Conversation(40), true)); });
  bool came = false;
  {
    std::unique_lock lock(mu);
    came = cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; });
    // A failed ASSERT returns from the test and joins the thread. If the request came late and
    // release were still false, that join would not end.
    if (!came) release = true;  // let the thread end before the test fails
  }
  cv.notify_all();
  ASSERT_TRUE(came);
  // A second call meets the running extraction and returns at once.
  extractor_->Run(base::Context::Background(), Params(Conversation(41), true));
  // An already cancelled context makes Drain give up while the extraction is still held, hence
  // false.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(extractor_->Drain(ended));
  extractor_->ResetCursor();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // This context does not end, so Drain waits for the released extraction and reports true.
  EXPECT_TRUE(extractor_->Drain(base::Context::Background()));
  old_list.join();
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 0);
  // The short new conversation is extracted at once.
  extractor_->Run(base::Context::Background(), Params(Conversation(3), true));
  // The held extraction and this last one make two requests, so the call with 41 messages sent
  // none. Had the cursor been set to 40, three messages would have counted as nothing new.
  EXPECT_EQ(gateway_.Requests().size(), 2u);
  EXPECT_EQ(extractor_->Snapshot().last_msg_index, 3);
}

}  // namespace
}  // namespace zedod::memory
