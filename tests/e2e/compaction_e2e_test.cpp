// Compaction end to end: a small context window makes the real program
// summarise mid-task through the gateway, the stream output reports it, and
// the next run continues from the compacted conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/crypto.h"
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

// A prompt that alone fills the window fails its run before any model call
// and stays out of the conversation, so the next --continue goes on from the
// turn before it.
TEST(CompactionE2E, PromptBeyondTheWindowIsRefusedAndTheSessionGoesOn) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_EQ(h.Run({.args = {"-p", "first task"}}).status, 0);

  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "word" + std::to_string(i) + " ";
  auto over = h.Run({.args = {"--continue", "--context-window", "40000"}, .stdin_text = huge});
  EXPECT_NE(over.status, 0);
  EXPECT_NE(over.err.find("exceeds"), std::string::npos) << over.err.substr(0, 2000);
  EXPECT_EQ(h.gateway().Requests().size(), 1u);
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  std::ifstream log(h.SessionFiles()[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("word39999 "), std::string::npos);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto next = h.Run({.args = {"-p", "small follow-up", "--continue", "--context-window", "40000"}});
  ASSERT_EQ(next.status, 0) << next.err.substr(0, 2000);
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("first task"), std::string::npos);
  EXPECT_NE(requests[1].body.find("small follow-up"), std::string::npos);
}

// Three 4 MB images read in the turn an emergency summary runs in stay in
// the compacted conversation, whose checkpoint record is far beyond the old
// 10 MiB line limit; --continue loads it and sends them again.
TEST(CompactionE2E, CheckpointHoldingThreeLargeImagesIsContinued) {
  Harness h;
  std::vector<std::string> paths;
  for (char tag : {'a', 'b', 'c'}) {
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(4 * 1024 * 1024, tag);
    paths.push_back("img_" + std::string(1, tag) + ".png");
    h.WriteProjectFile(paths.back(), png);
  }
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_EQ(h.Run({.args = {"-p", "first task"}}).status, 0);

  // Window 100000: the summary limit is 67000 tokens. The reply asking for
  // the images reports 60000 input tokens, so with the images the next call
  // needs a summary, and the summary with the images fits.
  std::vector<ToolUse> reads;
  for (const auto& p : paths) {
    reads.push_back({"Read", "{\"file_path\": \"" + h.project() + "/" + p + "\"}"});
  }
  std::string ask = ToolUsesStream("img", reads);
  const std::string reported = "\"input_tokens\":377";
  ASSERT_NE(ask.find(reported), std::string::npos);
  ask.replace(ask.find(reported), reported.size(), "\"input_tokens\":60000");
  h.gateway().Enqueue(Response::Sse(ask, 0));
  h.gateway().Enqueue(Response::Sse(SummaryStream("<summary>looked at three images</summary>"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto second = h.Run({.args = {"-p", "look at the images", "--continue", "--context-window",
                                "100000", "--output-format", "stream-json", "--verbose"}});
  ASSERT_EQ(second.status, 0) << second.err.substr(0, 2000);
  EXPECT_NE(second.out.find(R"("subtype":"compact","content":"semantic (emergency))"),
            std::string::npos);

  std::ifstream log(h.SessionFiles().at(0), std::ios::binary);
  size_t longest = 0;
  for (std::string line; std::getline(log, line);) longest = std::max(longest, line.size());
  EXPECT_GT(longest, 15u * 1024 * 1024);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto third = h.Run({.args = {"-p", "and now?", "--continue"}});
  ASSERT_EQ(third.status, 0) << third.err.substr(0, 2000);
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string& body = requests[4].body;
  EXPECT_NE(body.find("Summary:looked at three images"), std::string::npos);
  for (char tag : {'a', 'b', 'c'}) {
    // The base64 of a run of one byte repeats every four characters.
    std::string run(3000, tag);
    std::string b64 = base::Base64Encode(run);
    EXPECT_NE(body.find(b64), std::string::npos) << tag;
  }
}

}  // namespace
}  // namespace zedod::e2e
