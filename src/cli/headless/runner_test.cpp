// The runner's records and the three output formats, byte for byte.
#include "cli/headless/runner.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "agent/agent.h"

namespace zedod::cli::headless {
namespace {

// A memory file standing in for a standard stream.
class MemFd {
 public:
  // The backing file has no path, and the destructor's close drops the last descriptor to it, so
  // each test starts with an empty file and leaves nothing on disk.
  MemFd() : fd_(::memfd_create("out", 0)) {}
  ~MemFd() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads from offset 0 with pread, which leaves the descriptor's own write position alone. A
  // runner can therefore keep appending after a check. The loop ends at the end of the file or on
  // a read error, and returns what it has by then.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

event::BaseEvent Base(std::string agent_id = "") {
  return event::BaseEvent{.type = "", .timestamp = 0, .agent_id = std::move(agent_id)};
}

// One turn: a thinking piece, a text message, a sub-agent's text, a tool
// call with its result, and usage with cache counts.
void FeedTurn(Runner& r) {
  // Reaches the output only when the runner is verbose; ThinkingOnlyWithVerbose feeds the same
  // event to a quiet runner and expects nothing.
  r.OnEvent(event::ReasoningMessageContentEvent{.base = Base(), .delta = "hmm"});
  r.OnEvent(event::TextMessageStartEvent{.base = Base(), .message_id = "m1", .role = "assistant"});
  r.OnEvent(event::TextMessageContentEvent{.base = Base(), .message_id = "m1", .delta = "a<b>&"});
  // Text with an agent id shows up as a stream line of its own but must stay out of the final
  // answer, which is why the expected results lack "sub text".
  r.OnEvent(event::TextMessageContentEvent{
      .base = Base("sub1"), .message_id = "s1", .delta = "sub text"});
  r.OnEvent(event::TextMessageEndEvent{.base = Base(), .message_id = "m1"});
  r.OnEvent(
      event::ToolCallStartEvent{.base = Base(), .tool_call_id = "t1", .tool_call_name = "Read"});
  r.OnEvent(event::ToolCallArgsEvent{.base = Base(), .tool_call_id = "t1", .delta = "{}"});
  r.OnEvent(event::ToolCallEndEvent{.base = Base(), .tool_call_id = "t1"});
  r.OnEvent(event::ToolCallResultEvent{
      .base = Base(), .tool_call_id = "t1", .content = "bad\xff\xfe", .is_error = false});
  // The message total is set here although no expected usage line carries it, so the tests also
  // pin that it stays out of the output.
  r.OnEvent(event::UsageUpdateEvent{.base = Base(),
                                    .input_tokens = 5,
                                    .output_tokens = 7,
                                    .cache_read_input_tokens = 3,
                                    .total_messages = 9});
  // A delta for a message that never had a start event. It is still joined to the answer without a
  // separator: "a<b>&" and "zz" give "a<b>&zz".
  r.OnEvent(event::TextMessageContentEvent{.base = Base(), .message_id = "m2", .delta = "zz"});
}

TEST(Runner, StreamJSONLinesThenResultLine) {
  MemFd out, err;
  Runner r("stream-json", true, 0, "sid", out.fd(), err.fd());
  FeedTurn(r);
  ASSERT_TRUE(r.RecordOutcome(base::Ok()));
  // The result line goes to the stream descriptor given to the constructor, so -1 is enough here.
  ASSERT_TRUE(r.OutputFinalResult(-1));
  EXPECT_EQ(out.Text(),
            R"({"type":"assistant","subtype":"thinking","content":"hmm"}
{"type":"assistant","message_id":"m1","role":"assistant"}
{"type":"assistant","subtype":"content","message_id":"m1","content":"a\u003cb\u003e\u0026"}
{"type":"assistant","subtype":"content","message_id":"s1","content":"sub text"}
{"type":"assistant","subtype":"end","message_id":"m1"}
{"type":"assistant","subtype":"tool_use","tool_call_id":"t1","tool_call_name":"Read"}
{"type":"assistant","subtype":"tool_use_args","content":"{}","tool_call_id":"t1"}
{"type":"assistant","subtype":"tool_use_end","tool_call_id":"t1"}
{"type":"system","subtype":"tool_result","content":"bad\ufffd\ufffd","tool_call_id":"t1"}
{"type":"system","subtype":"usage","usage":{"input_tokens":5,"output_tokens":7,"cache_read_input_tokens":3}}
{"type":"assistant","subtype":"content","message_id":"m2","content":"zz"}
{"type":"result","subtype":"success","result":"a\u003cb\u003e\u0026zz","session_id":"sid"}
)");
  EXPECT_EQ(err.Text(), "");
}

TEST(Runner, TextFormatWritesTheAnswerOnlyAndNothingAfterAnError) {
  MemFd out, err;
  // Text runs write nothing while events arrive, so the stream descriptor can be -1; the answer
  // goes only to the descriptor passed to OutputFinalResult.
  Runner ok("text", false, 0, "sid", -1, err.fd());
  FeedTurn(ok);
  ASSERT_TRUE(ok.RecordOutcome(base::Ok()));
  ASSERT_TRUE(ok.OutputFinalResult(out.fd()));
  EXPECT_EQ(out.Text(), "a<b>&zz\n");

  MemFd out2;
  Runner failed("text", false, 0, "sid", -1, err.fd());
  FeedTurn(failed);
  // RecordOutcome returns false for a real error. OutputFinalResult still succeeds afterwards, but
  // the text already collected ("a<b>&zz") is held back.
  EXPECT_FALSE(failed.RecordOutcome(base::Fail(base::Error("boom"))));
  ASSERT_TRUE(failed.OutputFinalResult(out2.fd()));
  EXPECT_EQ(out2.Text(), "");
}

TEST(Runner, MaxTurnsStopIsNoErrorAndLeavesANote) {
  MemFd out, err;
  Runner r("text", false, 4, "sid", -1, err.fd());
  FeedTurn(r);
  // The limit error is wrapped in "loop" here and bare in the JSON case below; both must be
  // recognised, so the check has to look through the wrapping.
  EXPECT_TRUE(r.RecordOutcome(base::Fail(base::Wrap(agent::kErrMaxTurnsReached, "loop"))));
  ASSERT_TRUE(r.OutputFinalResult(out.fd()));
  EXPECT_EQ(out.Text(), "a<b>&zz\n");
  // The 4 in the note is the turn limit passed as the constructor's third argument.
  EXPECT_EQ(err.Text(), "Note: reached max turns (4)\n");

  MemFd json;
  Runner j("json", false, 4, "sid", -1, err.fd());
  FeedTurn(j);
  EXPECT_TRUE(j.RecordOutcome(base::Fail(agent::kErrMaxTurnsReached)));
  ASSERT_TRUE(j.OutputFinalResult(json.fd()));
  // Without verbose the json format prints one indented object, not an array. A turn-limit stop
  // keeps the collected answer and carries no is_error key.
  EXPECT_EQ(json.Text(), R"({
  "type": "result",
  "subtype": "max_turns_reached",
  "result": "a\u003cb\u003e\u0026zz",
  "session_id": "sid"
}
)");
}

TEST(Runner, JSONErrorResultAndVerboseArray) {
  MemFd out, err;
  Runner r("json", false, 0, "sid", -1, err.fd());
  FeedTurn(r);
  EXPECT_FALSE(r.RecordOutcome(base::Fail(base::Error("llm chat: 500: x"))));
  ASSERT_TRUE(r.OutputFinalResult(out.fd()));
  // After a failure the error text takes the place of the answer in "result", and is_error is
  // added.
  EXPECT_EQ(out.Text(), R"({
  "type": "result",
  "subtype": "error_during_execution",
  "result": "llm chat: 500: x",
  "session_id": "sid",
  "is_error": true
}
)");

  // Nothing collected: the document is null. Thinking is collected only
  // with --verbose, which the array needs anyway.
  MemFd empty;
  Runner none("json", true, 0, "sid", -1, err.fd());
  ASSERT_TRUE(none.RecordOutcome(base::Ok()));
  ASSERT_TRUE(none.OutputFinalResult(empty.fd()));
  EXPECT_EQ(empty.Text(), "null\n");

  MemFd arr;
  Runner v("json", true, 0, "sid", -1, err.fd());
  // The cache count is left at its default here, and its key is then missing from the usage object
  // instead of being printed as 0.
  v.OnEvent(event::UsageUpdateEvent{.base = Base(), .input_tokens = 1, .output_tokens = 2});
  // A run error event is both recorded in the array and echoed to standard error, yet the outcome
  // recorded next is still a success.
  v.OnEvent(event::RunErrorEvent{.base = Base(), .message = "oops"});
  ASSERT_TRUE(v.RecordOutcome(base::Ok()));
  ASSERT_TRUE(v.OutputFinalResult(arr.fd()));
  // The verbose array holds just the two event records; no result record is appended.
  EXPECT_EQ(arr.Text(), R"([
  {
    "type": "system",
    "subtype": "usage",
    "usage": {
      "input_tokens": 1,
      "output_tokens": 2
    }
  },
  {
    "type": "system",
    "subtype": "error",
    "content": "oops"
  }
]
)");
  // All three runners of this test share this file, so the exact match also shows that the first
  // two wrote nothing to standard error.
  EXPECT_EQ(err.Text(), "Runtime error: oops\n");
}

TEST(Runner, ThinkingOnlyWithVerbose) {
  MemFd out, err;
  Runner quiet("stream-json", false, 0, "sid", out.fd(), err.fd());
  quiet.OnEvent(event::ReasoningMessageContentEvent{.base = Base(), .delta = "hmm"});
  EXPECT_EQ(out.Text(), "");
}

// A failed stream write does not stop the run; the first error is kept.
TEST(Runner, FailedStreamWriteIsKeptAndTheRunGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  MemFd err;
  // With the read end closed, a write to the pipe raises SIGPIPE, whose default action would end
  // the test process. Once ignored, the write fails with EPIPE instead, which the runner can
  // record.
  signal(SIGPIPE, SIG_IGN);
  Runner r("stream-json", true, 0, "sid", fds[1], err.fd());
  FeedTurn(r);
  auto first = r.FinalStreamWriteErr();
  ASSERT_TRUE(first.has_value());
  // Only the prefix is compared, since the rest of the message comes from the failed write.
  EXPECT_EQ(first->What().rfind("write stream-json: ", 0), 0u) << first->What();
  ASSERT_TRUE(r.RecordOutcome(base::Ok()));
  // The result line is a write of its own, so its failure is reported with a different prefix from
  // the stream error kept earlier.
  auto final = r.OutputFinalResult(-1);
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error().What().rfind("write stream-json result: ", 0), 0u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zedod::cli::headless
