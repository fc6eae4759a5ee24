/*
 * Pins down which texts are cut or redacted and what a request or response leaves on a span. Some
 * tests call the rewriting functions directly; others run CaptureRequest or CaptureResponse inside
 * Capture, which starts a span, passes its context to the lambda, ends the span and returns its
 * data for Attr to read. Each test has its own fixture, which clears the capture switch at the
 * start and restores it at the end, so a test may set the variable without undoing it. Provider
 * and variable are process-wide, so these tests must not run concurrently in one process.
 */
#include "cli/llm/middleware/trace_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "cli/llm/middleware/span_test_util.h"
#include "platform/trace/recorder.h"

namespace zedod::cli::llm::middleware {
namespace {

namespace trace = platform::trace;

// Capture(fn) runs `fn` with a context whose span records, and returns what
// the span got.
class TraceCaptureTest : public ::testing::Test, protected testing::SpanRecorder {
 protected:
  // No system_extractor is given, so that function stays empty; MessagesLayoutRequest then expects
  // the plain system string to be recorded as it stands.
  static RequestCapture MessagesLayout() {
    return {.messages_key = "messages",
            .system_key = "system",
            .messages_previewer = TruncateMessageBlocks,
            .tool_summarizer = ToolSummaryByName()};
  }
};

TEST_F(TraceCaptureTest, LeafCuts) {
  // 600 bytes against a limit of 512 leave 88 to report.
  Preview p = PreviewStringLeaf(std::string(600, 'a'));
  EXPECT_EQ(p.text, std::string(512, 'a') + "...[truncated 88 bytes]");
  EXPECT_TRUE(p.changed);
  // A character straddling byte 512 is dropped whole.
  p = PreviewStringLeaf(std::string(511, 'a') + "\xe2\x82\xac");
  EXPECT_EQ(p.text, std::string(511, 'a') + "...[truncated 3 bytes]");
  // The limit is inclusive: exactly 512 bytes pass uncut, as do exactly 128 for a signature below.
  p = PreviewStringLeaf(std::string(512, 'a'));
  EXPECT_FALSE(p.changed);

  p = PreviewReasoningSignature(std::string(200, 's'));
  EXPECT_EQ(p.text, std::string(128, 's') + "...[truncated 72 bytes]");
  EXPECT_FALSE(PreviewReasoningSignature(std::string(128, 's')).changed);
}

TEST_F(TraceCaptureTest, DataURLRedaction) {
  Preview p =
      RedactDataURLs("see data:image/png;base64,iVBORw0KGgo= and data:text/plain;base64,QQ==!");
  // The counts include the "=" padding: 12 for the first payload and 4 for "QQ==". Text around and
  // between the URLs must survive, down to the final "!".
  EXPECT_EQ(p.text,
            "see data:image/png;base64,[redacted 12 chars] and "
            "data:text/plain;base64,[redacted 4 chars]!");
  EXPECT_TRUE(p.changed);
  // Neither part matches: the first has no ";base64," and the second has no media type before it.
  EXPECT_FALSE(RedactDataURLs("data:image/png,raw data:;base64,AA").changed);
}

TEST_F(TraceCaptureTest, CaptureSwitch) {
  const std::string body = R"({"messages":[],"model":"m"})";
  // Values that look like "off" must still leave capture on; the comparison is exact and
  // case-sensitive.
  for (const char* value : {"False", "0", "no", "true"}) {
    setenv("ZEDOD_OTEL_CAPTURE_CONTENT", value, 1);
    auto d =
        Capture([&](const base::Context& ctx) { CaptureRequest(ctx, body, MessagesLayout()); });
    EXPECT_EQ(Attr(d, "zedod.gen_ai.wire.request"), body) << value;
  }
  setenv("ZEDOD_OTEL_CAPTURE_CONTENT", "false", 1);
  auto d = Capture([&](const base::Context& ctx) {
    CaptureRequest(ctx, body, MessagesLayout());
    // The null previewer becomes an empty std::function, the form used for a client that supplies
    // none.
    CaptureResponse(ctx, body, nullptr);
  });
  EXPECT_TRUE(d.attributes.empty());
}

TEST_F(TraceCaptureTest, NothingWithoutARecordingSpan) {
  // The no-op provider's spans do not record; this must simply do nothing.
  trace::SetTracerProvider(nullptr);
  // Capture is not used here, since it would start a span of its own; the calls get a bare
  // background context.
  CaptureRequest(base::Context::Background(), R"({"a":1})", MessagesLayout());
  CaptureResponse(base::Context::Background(), R"({"a":1})", nullptr);
  // The recorder goes back in before the check; with no span started in this test, its list of
  // ended spans has to be empty.
  trace::SetTracerProvider(recording());
  EXPECT_TRUE(recording()->Ended().empty());
}

TEST_F(TraceCaptureTest, MessagesLayoutRequest) {
  // Longer than the 512-byte preview limit on purpose: the thinking text must come through whole
  // while only its signature is cut.
  const std::string thinking(1000, 't');
  const std::string sig(200, 'g');
  const std::string long_input(600, 'i');
  const std::string body =
      R"({"model":"anthropic/x","max_tokens":100,"system":"be brief","tools":[{"name":"Read"},{"description":"nameless"},{"name":"Bash"}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"look data:image/png;base64,iVBORw0KGgo= here"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAABBBB"}}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":")" +
      thinking + R"(","signature":")" + sig +
      R"("},{"type":"tool_use","id":"t1","name":"Read","input":{"path":")" + long_input +
      R"("}}]}]})";
  auto d = Capture([&](const base::Context& ctx) { CaptureRequest(ctx, body, MessagesLayout()); });

  std::string wire = *Attr(d, "zedod.gen_ai.wire.request");
  EXPECT_NE(wire.find("data:image/png;base64,[redacted 12 chars]"), std::string::npos);
  EXPECT_NE(wire.find("[redacted base64 payload: 8 chars]"), std::string::npos);
  EXPECT_NE(wire.find(long_input), std::string::npos);  // sanitising never cuts

  std::string input = *Attr(d, "gen_ai.input.messages");
  EXPECT_NE(input.find("[redacted base64 payload: 8 chars]"), std::string::npos);
  EXPECT_NE(input.find("data:image/png;base64,[redacted 12 chars]"), std::string::npos);
  EXPECT_NE(input.find(thinking), std::string::npos);
  // The signature has 200 bytes, so 128 stay and 72 are reported. The tool input on the next line
  // has 600, so 512 stay and 88 are reported.
  EXPECT_NE(input.find(std::string(128, 'g') + "...[truncated 72 bytes]"), std::string::npos);
  EXPECT_NE(input.find(std::string(512, 'i') + "...[truncated 88 bytes]"), std::string::npos);
  EXPECT_TRUE(input.starts_with(R"([{"role":"user","content":[)")) << input;

  EXPECT_EQ(Attr(d, "gen_ai.system_instructions"), "be brief");
  // The nameless tool counts towards the 3 but is left out of the joined names.
  EXPECT_EQ(Attr(d, "zedod.gen_ai.tool.count"), "3");
  EXPECT_EQ(Attr(d, "zedod.gen_ai.tool.names"), "Read,Bash");
  // Only members without an attribute of their own remain here, in ascending key order, so
  // "max_tokens" comes before "model" although the body has them the other way round.
  EXPECT_EQ(Attr(d, "gen_ai.request.params"), R"({"max_tokens":100,"model":"anthropic/x"})");
}

TEST_F(TraceCaptureTest, UntouchedPartsStayAsWritten) {
  const std::string body =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"tools":[]})";
  auto d = Capture([&](const base::Context& ctx) { CaptureRequest(ctx, body, MessagesLayout()); });
  EXPECT_EQ(Attr(d, "zedod.gen_ai.wire.request"), body);
  EXPECT_EQ(Attr(d, "gen_ai.input.messages"),
            R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  // Besides the messages the body holds only an empty tool list, so there is nothing to put in the
  // parameters, and the tool count is left unset rather than recorded as 0.
  EXPECT_FALSE(Attr(d, "gen_ai.request.params"));
  EXPECT_FALSE(Attr(d, "zedod.gen_ai.tool.count"));
  EXPECT_FALSE(Attr(d, "zedod.gen_ai.tool.names"));
  EXPECT_FALSE(Attr(d, "gen_ai.system_instructions"));
}

TEST_F(TraceCaptureTest, NonObjectRequestSetsOnlyTheWire) {
  // The first body is valid JSON but no object, the second is not JSON; both must reach the wire
  // attribute unchanged.
  for (std::string body : {"[1,2]", "not json at all"}) {
    auto d =
        Capture([&](const base::Context& ctx) { CaptureRequest(ctx, body, MessagesLayout()); });
    ASSERT_EQ(d.attributes.size(), 1u) << body;
    EXPECT_EQ(Attr(d, "zedod.gen_ai.wire.request"), body);
  }
}

TEST_F(TraceCaptureTest, ResponsePreviewByContentField) {
  const std::string sig(300, 'x');
  const std::string body =
      R"({"id":"resp_1","output":[{"type":"reasoning","encrypted_content":")" + sig +
      R"("},{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})";
  auto d = Capture([&](const base::Context& ctx) {
    CaptureResponse(ctx, body, PreviewByContentField("output"));
  });
  // The wire attribute keeps all 300 bytes of the token, since sanitising does not shorten
  // strings.
  EXPECT_EQ(Attr(d, "zedod.gen_ai.wire.response"), body);
  // The rewritten item has its keys sorted, "encrypted_content" before "type", while the untouched
  // message item keeps its written order. Of the token's 300 bytes 128 stay, which leaves 172.
  EXPECT_EQ(
      Attr(d, "gen_ai.output.messages"),
      R"({"id":"resp_1","output":[{"encrypted_content":")" + std::string(128, 'x') +
          R"(...[truncated 172 bytes]","type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})");

  // Nothing to cut: the output is the sanitised body.
  const std::string plain = R"({"output":[{"type":"message","content":[]}]})";
  d = Capture([&](const base::Context& ctx) {
    CaptureResponse(ctx, plain, PreviewByContentField("output"));
  });
  EXPECT_EQ(Attr(d, "gen_ai.output.messages"), plain);
}

TEST_F(TraceCaptureTest, HostileBodiesFallBack) {
  // Nesting this deep would be a risk for recursive code; the call has to return the text as it
  // came.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_EQ(SanitizeJSONPayload(deep), deep);
  const std::string bad_utf8 = "{\"a\":\"\xff\xfe\"}";
  EXPECT_EQ(SanitizeJSONPayload(bad_utf8), bad_utf8);
  // The body contains the six-character escape for a NUL, not a NUL byte.
  std::string nul("{\"a\":\"x\\u0000y\"}");
  EXPECT_EQ(SanitizeJSONPayload(nul), nul);
  EXPECT_EQ(TruncateMessageBlocks(R"([{"role":"user","content":"a string"}])"),
            R"([{"role":"user","content":"a string"}])");
  EXPECT_EQ(PreviewContentBlocks("not json").text, "not json");
  // A name of the wrong type drops the whole list, whereas a missing name or a null tool, as in
  // the last check, gives an empty entry and keeps the count right.
  EXPECT_TRUE(ToolNamesByName(R"([{"name":1}])").empty());
  EXPECT_TRUE(ToolNamesByName("{}").empty());
  EXPECT_EQ(ToolNamesByFunctionName(R"([{"function":{"name":"a"}},{"type":"x"},null])"),
            (std::vector<std::string>{"a", "", ""}));
}

}  // namespace
}  // namespace zedod::cli::llm::middleware
