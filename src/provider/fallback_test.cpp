/*
 * Checks which failures let a side request move on to the next model and which end the walk. The
 * fixture routes one scheme to a scripted client whose call log shows the models that were really
 * tried, so a test can tell a skipped model from a failed one. The final table test calls the
 * decision rule directly, without a router or a stream.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "provider/aggregate.h"
#include "provider/error.h"
#include "provider/router.h"
#include "testkit/scripted_llm.h"

namespace zedod::provider {
namespace {

using testkit::ScriptedLLM;
using testkit::ScriptedReply;

message::TextBlock TextOf(std::string text) {
  message::TextBlock block;
  block.text = std::move(text);
  return block;
}

// A router whose "vendor" scheme is served by one scripted client; models of
// any other scheme have no client.
class FallbackTest : public ::testing::Test {
 protected:
  // The factory captures the fixture and hands out the same client each time, so scripts and
  // recorded calls are shared by all "vendor/" models.
  FallbackTest() {
    router_.Register("vendor", [this] { return client_; });
  }

  // Starts from a preset so tests can see its fields survive; the walk replaces the model for each
  // attempt.
  base::Result<ChatResponse> Run(const std::vector<std::string>& models,
                                 const base::Context& ctx = base::Context::Background()) {
    ChatParams params = SessionRenameParams();
    return ChatAggregatedWithFallback(ctx, router_, models, params);
  }

  // Models in the order the client was called. A model without a client does not appear, as it
  // never gets that far.
  std::vector<std::string> ModelsAsked() const {
    std::vector<std::string> out;
    for (const ChatParams& p : client_->Calls()) out.push_back(p.model);
    return out;
  }

  std::shared_ptr<ScriptedLLM> client_ = std::make_shared<ScriptedLLM>();
  Router router_;
};

TEST_F(FallbackTest, SkipsAModelWithoutClientAndMovesOnAfterAServerError) {
  client_->Script("vendor/b", ScriptedReply::Failure(503, "overloaded"));
  client_->Script("vendor/c", ScriptedReply::Text({"from c"}));
  // "nobody/a" has no client and is passed over, the 503 from "vendor/b" allows another try, and
  // "vendor/c" answers. Only two calls are logged, so index 1 below is the attempt on "vendor/c".
  base::Result<ChatResponse> got = Run({"nobody/a", "vendor/b", "vendor/c"});
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->content, std::vector<message::ContentBlock>{TextOf("from c")});
  EXPECT_EQ(ModelsAsked(), (std::vector<std::string>{"vendor/b", "vendor/c"}));
  // The preset's labels travel with every attempt.
  EXPECT_EQ(client_->Calls()[1].call_site, "session_rename");
  EXPECT_EQ(client_->Calls()[1].max_tokens, 100);
}

TEST_F(FallbackTest, StopsAtAClientError) {
  client_->Script("vendor/a", ScriptedReply::Failure(400, "bad request"));
  // Scripted so that wrongly moving on would succeed and be noticed.
  client_->Script("vendor/b", ScriptedReply::Text({"never"}));
  base::Result<ChatResponse> got = Run({"vendor/a", "vendor/b"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "400: bad request");
  EXPECT_EQ(ModelsAsked(), std::vector<std::string>{"vendor/a"});
}

// Both failures allow a fallback, so the walk runs out of models. The differing texts show that
// the second failure is returned, not the first or a summary.
TEST_F(FallbackTest, ReturnsTheLastFailureWhenEveryModelFails) {
  client_->Script("vendor/a", ScriptedReply::Failure(429, "slow down a"));
  client_->Script("vendor/b", ScriptedReply::Failure(429, "slow down b"));
  base::Result<ChatResponse> got = Run({"vendor/a", "vendor/b"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "429: slow down b");
  EXPECT_EQ(got.error().Status(), 429);
}

TEST_F(FallbackTest, MidStreamFailuresWithoutStatusAreJudgedByTheirText) {
  auto failing = [](std::string text) {
    // Some text precedes the error, so the failure comes after the stream has started, and a bare
    // Error carries no status to judge by.
    return ScriptedReply::Events({{TextDeltaEvent{"partial"}}, {ErrorEvent{base::Error(text)}}});
  };
  client_->Script("vendor/a", failing("read: request timeout"));
  client_->Script("vendor/b", ScriptedReply::Text({"ok"}));
  // A timeout text counts as temporary, so the partial reply is dropped and "vendor/b" is asked.
  ASSERT_TRUE(Run({"vendor/a", "vendor/b"}).has_value());

  client_->Script("vendor/c", failing("unauthorized"));
  client_->Script("vendor/d", ScriptedReply::Text({"never"}));
  base::Result<ChatResponse> got = Run({"vendor/c", "vendor/d"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "unauthorized");
  // An authentication text ends the walk: "vendor/c" is the last model asked, although "vendor/d"
  // had a reply ready.
  EXPECT_EQ(ModelsAsked().back(), "vendor/c");
}

TEST_F(FallbackTest, ChainFailures) {
  {
    base::Result<ChatResponse> got = Run({});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrNoModelsConfigured));
    EXPECT_EQ(got.error().What(), "provider: no models configured for side request");
  }
  {
    // When each model is skipped there is no call failure to return, so the error names the last
    // one without a client.
    base::Result<ChatResponse> got = Run({"nobody/a", "other/b"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), "no LLM client for model other/b");
  }
  {
    // The context ends before the walk starts. The empty call log proves that the model was not
    // even tried.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    client_->Script("vendor/a", ScriptedReply::Text({"never"}));
    base::Result<ChatResponse> got = Run({"vendor/a"}, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
    EXPECT_TRUE(client_->Calls().empty());
  }
}

TEST(ShouldFallbackLLMErrorTest, Decisions) {
  // Builds a failure with a status, to set against the plain errors that are judged by text alone.
  auto api = [](int status, std::string text) { return NewAPIError(status, base::Error(text)); };
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // The rows pin which signal wins. A context overflow beats its 500, which alone would allow a
  // retry. A 4xx status beats the text, so 418 with "timeout" stops. A 200 says nothing about
  // failure, so the text decides: "stream reset" moves on, "invalid json" does not. An
  // unrecognised text without a status moves on.
  const std::vector<Case> cases = {
      {"cancelled", base::kCanceled, false},
      {"wrapped deadline", base::Wrap(base::kDeadlineExceeded, "llm chat"), false},
      {"context overflow even with 5xx", MarkContextLengthExceeded(api(500, "too long")), false},
      {"rate limit", api(429, "slow down"), true},
      {"unauthorized", api(401, "x"), false},
      {"out of credits", api(402, "x"), false},
      {"forbidden", api(403, "x"), false},
      {"server error", api(500, "x"), true},
      {"bad gateway, wrapped", base::Wrap(api(502, "x"), "llm chat"), true},
      {"not found", api(404, "x"), false},
      {"other client error", api(418, "timeout"), false},
      {"status below 400 falls to the text", api(200, "stream reset"), true},
      {"status below 400, text says invalid", api(200, "invalid json"), false},
      {"timeout text", base::Error("Request Timeout"), true},
      {"unknown failure", base::Error("connection reset by peer"), true},
      {"overloaded text", base::Error("Overloaded"), true},
      {"auth text", base::Error("authentication failed"), false},
      {"invalid text", base::Error("invalid request body"), false},
      {"overflow text", base::Error("prompt is too long"), false},
      {"cancel text", base::Error("operation was canceled"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldFallbackLLMError(c.err), c.want) << c.name << ": " << c.err.What();
  }
}

}  // namespace
}  // namespace zedod::provider
