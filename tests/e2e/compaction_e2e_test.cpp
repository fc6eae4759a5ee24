// Compaction end to end: a small context window makes the real program
// summarise mid-task through the gateway, the stream output reports it, and
// the next run continues from the compacted conversation.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

std::string SummaryStream(const std::string& text) {
  return "event: message_start\n"
         R"(data: {"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":9,"output_tokens":1}}})"
         "\n\nevent: content_block_start\n"
         R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
         "\n\nevent: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         text +
         "\"}}\n\nevent: content_block_stop\n"
         R"(data: {"type":"content_block_stop","index":0})"
         "\n\nevent: message_delta\n"
         R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})"
         "\n\nevent: message_stop\n"
         R"(data: {"type":"message_stop"})"
         "\n\n";
}

TEST(CompactionE2E, SmallWindowSummarisesMidTaskAndContinueReloadsIt) {
  Harness h;
  std::string big;
  for (int i = 0; i < 500; ++i) big += "line " + std::to_string(i) + " " + std::string(80, 'q') + "\n";
  h.WriteProjectFile("big.txt", big);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto first = h.Run({.args = {"-p", "first task"}});
  ASSERT_EQ(first.status, 0) << first.err;

  // Window 40000: the summary limit is 7000 tokens, so reading the file
  // forces a summary before the next model call.
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Read", "{\"file_path\": \"" + h.project() + "/big.txt\"}"), 0));
  h.gateway().Enqueue(Response::Sse(SummaryStream("<summary>read big.txt for the user</summary>"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto second = h.Run({.args = {"-p", "read the big file", "--continue", "--context-window", "40000",
                                "--output-format", "stream-json", "--verbose"}});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(R"("subtype":"compact","content":"semantic (emergency))"),
            std::string::npos)
      << second.out;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].body.find("write a detailed summary"), std::string::npos);
  // The call after the summary carries it, not the file.
  EXPECT_NE(requests[3].body.find("Summary:read big.txt for the user"), std::string::npos);
  EXPECT_EQ(requests[3].body.find(std::string(80, 'q')), std::string::npos);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto third = h.Run({.args = {"-p", "and now?", "--continue"}});
  ASSERT_EQ(third.status, 0) << third.err;
  requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[4].body.find("Summary:read big.txt for the user"), std::string::npos);
  EXPECT_EQ(requests[4].body.find(std::string(80, 'q')), std::string::npos);
  EXPECT_NE(requests[4].body.find("and now?"), std::string::npos);
}

}  // namespace
}  // namespace zedod::e2e
