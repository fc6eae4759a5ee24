/*
 * Exercises the scripted model and the two recorders: replies chosen by model name, failures
 * surfacing as errors, destruction with a producer still waiting, and recording from several
 * threads at once. Replies must be queued before the calls that use them, since each call takes
 * one off a queue. Chat returns one folded response, so those checks look at finished content,
 * whereas the destruction test calls ChatStream to keep hold of the stream itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "provider/error.h"
#include "testkit/event_recorder.h"
#include "testkit/recording_metric_sink.h"
#include "testkit/scripted_llm.h"

namespace zedod::testkit {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

message::TextBlock Text(std::string text) {
  message::TextBlock block;
  block.text = std::move(text);
  return block;
}

provider::ChatParams For(std::string model) {
  provider::ChatParams params;
  params.model = std::move(model);
  return params;
}

TEST(ScriptedLLMTest, RepliesPerModelThenFromTheDefaultScript) {
  ScriptedLLM llm;
  // One reply in each of three queues. The four calls below take a/1, a/2, then the default one,
  // and the last finds nothing left.
  llm.Script("a/1", ScriptedReply::Text({"one"}));
  llm.Script("", ScriptedReply::ToolCall("t1", "Read", R"({"path":"x"})", {.input_tokens = 3}));
  llm.Script("a/2", ScriptedReply::Failure(429, "slow down"));
  const base::Context ctx = base::Context::Background();

  auto first = llm.Chat(ctx, For("a/1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, std::vector<message::ContentBlock>{Text("one")});

  auto failed = llm.Chat(ctx, For("a/2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(), "429: slow down");
  ASSERT_NE(base::As<provider::APIError>(failed.error()), nullptr);

  auto tool = llm.Chat(ctx, For("a/1"));  // a/1 has nothing left: the default script
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->stop_reason, "tool_use");
  EXPECT_EQ(tool->usage.input_tokens, 3);
  ASSERT_EQ(tool->content.size(), 1u);
  EXPECT_EQ(std::get<message::ToolUseBlock>(tool->content[0]).input.text, R"({"path":"x"})");

  auto none = llm.Chat(ctx, For("a/1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "testkit: no scripted reply for model a/1");

  std::vector<std::string> models;
  for (const auto& call : llm.Calls()) models.push_back(call.model);
  EXPECT_EQ(models, (std::vector<std::string>{"a/1", "a/2", "a/1", "a/1"}));
}

// Nobody reads the stream and nobody cancels: destroying the model still
// stops its producer.
TEST(ScriptedLLMTest, DestructionStopsAnUnreadProducer) {
  auto llm = std::make_unique<ScriptedLLM>();
  std::vector<ScriptStep> steps(10, ScriptStep{provider::TextDeltaEvent{"x"}});
  // The ten-minute delay far outlasts a test run, so reset() returns promptly only if destruction
  // interrupts the producer.
  steps.push_back({provider::TextDeltaEvent{"late"}, std::chrono::minutes(10)});
  llm->Script("", ScriptedReply::Events(std::move(steps)));
  auto stream = llm->ChatStream(base::Context::Background(), For("m"));
  ASSERT_TRUE(stream.has_value());
  llm.reset();
  // The stream handle outlives the model, so it can still be asked whether the producer closed it
  // on its way out.
  EXPECT_TRUE((*stream)->Closed());
}

TEST(RecordersTest, RecordFromManyThreads) {
  EventRecorder<std::string> events;
  RecordingMetricSink sink;
  {
    // The threads join when this block ends, so all 4 x 100 = 400 records are in before the counts
    // are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t and the callback are copied into each thread because the loop moves on, while sink is
      // shared by reference and outlives the joined threads.
      threads.emplace_back([&, t, record = events.Callback()] {
        for (int i = 0; i < 100; ++i) {
          record("e" + std::to_string(t));
          sink.Counter("zedod.test", 1, {{"thread", std::to_string(t)}});
        }
      });
    }
  }
  EXPECT_TRUE(events.WaitForSize(400, kGenerous));
  EXPECT_EQ(events.Events().size(), 400u);
  EXPECT_EQ(sink.Named("zedod.test").size(), 400u);
  EXPECT_EQ(sink.Records().front().kind, "counter");
  EXPECT_FALSE(sink.Closed());
  sink.Close();
  EXPECT_TRUE(sink.Closed());
}

}  // namespace
}  // namespace zedod::testkit
