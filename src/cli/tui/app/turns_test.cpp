// Turns against the loopback gateway: an empty queue runs nothing, a lease
// of a scheduled and a typed input runs once without a file snapshot, a
// failed lease comes back with the next one, interjections carry their
// images in order, traces are flushed after every turn, and a cancelled
// turn ends with the agent's cancellation.
#include <atomic>
#include <thread>

#include "cli/tui/app/app_test_support.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;

class TurnsTest : public AppFixture {
 protected:
  // Model calls carrying the user's text (not side calls such as the next
  // suggestion).
  size_t Turns(std::string_view text) const { return CallsWith(text); }

  // While `fail` holds, model calls carrying `marker` are refused with a
  // client error; every other call answers "ok".
  void RefuseWhile(std::atomic<bool>& fail, std::string marker) {
    std::lock_guard lock(mu_);
    handler = [&fail, marker = std::move(marker)](const RecordedRequest& r) {
      if (fail.load() && r.body.find(marker) != std::string::npos) {
        return Response::Error(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})");
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
};

TEST_F(TurnsTest, AnEmptyAsyncQueueRunsNothing) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  int flushed = 0;
  app->SetFlushTraces([&] { ++flushed; });
  EXPECT_TRUE(app->RunNextAsyncInput());
  EXPECT_EQ(app->TurnCount(), 0);
  EXPECT_EQ(flushed, 0);
  app->Close();
}

TEST_F(TurnsTest, AScheduledAndATypedInputRunOnceWithoutASnapshot) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  app->Agent().EnqueueUserInput("cron", "fired-by-cron");
  app->Agent().EnqueueUserInput("", "typed-meanwhile");
  ASSERT_TRUE(app->RunNextAsyncInput());
  EXPECT_EQ(app->TurnCount(), 1);
  EXPECT_EQ(app->Agent().PendingAsyncInputs(), 0u);
  EXPECT_TRUE(app->Agent().Checkpoints().empty());
  // A typed prompt still takes its snapshot.
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"typed-prompt"}}));
  EXPECT_EQ(app->Agent().Checkpoints().size(), 1u);
  app->Close();
}

TEST_F(TurnsTest, AFailedLeaseIsLeasedAgain) {
  std::atomic<bool> fail{true};
  RefuseWhile(fail, "queued-input");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  int flushed = 0;
  app->SetFlushTraces([&] { ++flushed; });
  app->Agent().EnqueueUserInput("", "queued-input");
  EXPECT_FALSE(app->RunNextAsyncInput());
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(app->Agent().PendingAsyncInputs(), 1u);
  fail = false;
  EXPECT_TRUE(app->RunNextAsyncInput());
  EXPECT_EQ(flushed, 2);
  EXPECT_EQ(app->Agent().PendingAsyncInputs(), 0u);
  app->Close();
}

TEST_F(TurnsTest, InterjectionsCarryTheirTextAndImagesInOrder) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->SendInterject("", {}), "");
  EXPECT_EQ(app->Agent().PendingInterjects(), 0u);

  const message::ImageBlock one{.media_type = "image/png", .data = "T05FLUlNQUdF"};
  const message::ImageBlock two{.media_type = "image/png", .data = "VFdPLUlNQUdF"};
  EXPECT_NE(app->SendInterject("", {one}), "");
  EXPECT_NE(app->SendInterject("fix-it-now", {one, two}), "");
  EXPECT_EQ(app->Agent().PendingInterjects(), 2u);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"start-turn"}}));
  // Delivered into the turn: the text before both images, in order.
  const auto requests = gateway_.Requests();
  std::string body;
  for (const auto& r : requests) {
    if (r.body.find("fix-it-now") != std::string::npos) body = r.body;
  }
  ASSERT_FALSE(body.empty());
  const size_t text = body.find("fix-it-now");
  const size_t first = body.find("T05FLUlNQUdF", text);
  const size_t second = body.find("VFdPLUlNQUdF", text);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  app->Close();
}

TEST_F(TurnsTest, TracesAreFlushedAfterFailedAndFinishedTurns) {
  std::atomic<bool> fail{true};
  RefuseWhile(fail, "doomed-turn");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  int flushed = 0;
  app->SetFlushTraces([&] { ++flushed; });
  EXPECT_FALSE(app->RunTurn({message::TextBlock{"doomed-turn"}}));
  EXPECT_EQ(flushed, 1);
  fail = false;
  EXPECT_TRUE(app->RunTurn({message::TextBlock{"fine-turn"}}));
  EXPECT_EQ(flushed, 2);
  app->Close();
}

TEST_F(TurnsTest, CancelEndsATurnThatNeverAnswers) {
  std::atomic<bool> hang{true};
  {
    std::lock_guard lock(mu_);
    handler = [&hang](const RecordedRequest&) {
      if (hang.load()) return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  std::optional<base::Status> result;
  std::thread turn([&] { result = app->RunTurn({message::TextBlock{"hanging"}}); });
  ASSERT_TRUE(WaitForCall("hanging"));
  app->CancelTurn();
  turn.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  hang = false;
  EXPECT_TRUE(app->RunTurn({message::TextBlock{"next"}}));
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
