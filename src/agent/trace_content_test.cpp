/*
 * Checks redaction, cutting and message encoding by direct calls with fixed inputs, then runs an
 * agent against a scripted model and reads the recorded spans. Most expected texts are written out
 * whole, with byte counts and key order, so a change to a marker or to the limit shows up here.
 * The large payloads are runs of a single letter, which lets a test detect a leak by searching for
 * a short run of that letter.
 */
#include "agent/trace_content.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_test_support.h"
#include "platform/trace/recorder.h"

namespace zedod::agent {
namespace {

// Answers with a picture as a data URL, whatever it is given.
class PictureTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {.name = "Picture"}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    // The result span must report these 5000 letters as a count; a run of P in a recorded
    // attribute means the payload got through.
    return tool::ToolResult{.content = {message::ToolResultBlock{
                                "", "data:image/png;base64," + std::string(5000, 'P'), false}}};
  }
};

TEST(TraceContentTest, TruncateContentCutsAtCharacterBoundary) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::string a512(512, 'a');
  // 511 ASCII bytes, then a three-byte character straddling byte 512.
  const std::string straddle = std::string(511, 'a') + "\xE2\x82\xAC" + std::string(86, 'b');
  // The straddling text has 511 + 3 + 86 = 600 bytes; the cut backs up to 511 and drops 89. The
  // run of \x80 bytes holds no character start to back up to, so it is cut at exactly 512 and
  // drops 88.
  const Case cases[] = {
      {"exactly the limit", a512, a512},
      {"one over", a512 + "z", a512 + "...[truncated 1 bytes]"},
      {"multi-byte at the cut", straddle, std::string(511, 'a') + "...[truncated 89 bytes]"},
      {"no UTF-8 at all", std::string(600, '\x80'),
       std::string(512, '\x80') + "...[truncated 88 bytes]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateContent(c.in), c.want) << c.name;
}

TEST(TraceContentTest, SanitizeReplacesDataURLsAndBase64Objects) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Padding counts as payload, hence 12 chars for "iVBORw0KGgo=". The three rejected forms lack a
  // media type, the base64 marker and a payload, in that order. The changed JSON object comes back
  // with its keys sorted, while the unchanged one keeps even its double space.
  const Case cases[] = {
      {"data URL in prose", "see data:image/png;base64,iVBORw0KGgo= here",
       "see data:image/png;base64,[redacted 12 chars] here"},
      {"two URLs", "data:a/b;base64,AAAA data:c/d;base64,BB",
       "data:a/b;base64,[redacted 4 chars] data:c/d;base64,[redacted 2 chars]"},
      {"not a data URL", "data:;base64,AAAA data:text/plain,hi data:a/b;base64,",
       "data:;base64,AAAA data:text/plain,hi data:a/b;base64,"},
      {"base64 object in JSON", R"({"source":{"type":"base64","data":"QUJD","media_type":"x/y"}})",
       R"({"source":{"data":"[redacted base64 payload: 4 chars]","media_type":"x/y","type":"base64"}})"},
      {"data URL inside JSON string", R"(["data:image/gif;base64,R0lG"])",
       R"(["data:image/gif;base64,[redacted 4 chars]"])"},
      {"JSON without base64 unchanged", R"({"b":1,  "a":"x"})", R"({"b":1,  "a":"x"})"},
      {"long text not cut", std::string(2000, 'q'), std::string(2000, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeJSONString(c.in), c.want) << c.name;
}

TEST(TraceContentTest, PreviewKeepsJSONAndCutsLongStrings) {
  EXPECT_EQ(PreviewRawJSONForTracing(""), "");
  EXPECT_EQ(PreviewRawJSONForTracing(R"({"path":"/a"})"), R"({"path":"/a"})");
  // Not JSON: a JSON string of the text.
  EXPECT_EQ(PreviewRawJSONForTracing("ls -la"), R"("ls -la")");
  // A valid object followed by other text does not parse as a whole, so all of it is quoted and
  // its inner quotes are escaped.
  EXPECT_EQ(PreviewRawJSONForTracing(R"({"x":"a"}trailing)"), R"("{\"x\":\"a\"}trailing")");
  // A base64 object's data of four characters.
  EXPECT_EQ(PreviewRawJSONForTracing(R"({"type":"base64","data":"QUJD"})"),
            R"({"data":"[redacted base64 payload: 4 chars]","type":"base64"})");
  // A long string is cut with the count taken after the data URL went.
  std::string long_value = "data:image/png;base64," + std::string(100, 'A') + std::string(600, '.');
  auto preview = base::json::Parse(PreviewRawJSONForTracing(R"({"c":")" + long_value + R"("})"));
  ASSERT_TRUE(preview);
  std::string kept = "data:image/png;base64,[redacted 100 chars]" + std::string(600, '.');
  // The redacted header takes 22 + 20 = 42 bytes, and with the 600 dots that makes 642; cutting at
  // 512 leaves 130 to report. Counting before redaction would give 210.
  EXPECT_EQ((*preview)["c"], kept.substr(0, 512) + "...[truncated 130 bytes]");
}

TEST(TraceContentTest, HostileInputsStaySmallAndValid) {
  // 1 MiB of base64 as a bare data URL, inside JSON, and as plain text.
  const std::string blob(1 << 20, 'A');
  const std::string url = "data:image/png;base64," + blob;
  for (const std::string& in : {R"({"content":")" + url + R"("})", url, blob}) {
    std::string preview = PreviewRawJSONForTracing(in);
    // For the bare blob this is 512 kept bytes, a 28-byte marker and two quotes, 542 in all; the
    // bound leaves some room without letting a payload pass.
    EXPECT_LT(preview.size(), 700u);
    EXPECT_TRUE(base::json::Valid(preview)) << preview.substr(0, 80);
    // A data URL's payload goes whole; bare text is only cut.
    if (in != blob) {
      EXPECT_EQ(preview.find("AAAAAAAAAAAAAAAAAAAA"), std::string::npos);
    }
  }
  // Invalid UTF-8 and NUL bytes that are no JSON become a valid JSON string.
  std::string bad = std::string("\xff\xfe\x00zz", 5) + std::string(700, '\xc3');
  std::string preview = PreviewRawJSONForTracing(bad);
  EXPECT_TRUE(base::json::Valid(preview));
  // The bound is wider here because quoting can lengthen the text: at six characters for each of
  // the 512 kept bytes it would reach 3072, plus marker and quotes.
  EXPECT_LT(preview.size(), 4000u);
  // Nesting deeper than the reader takes is previewed as text.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(base::json::Valid(PreviewRawJSONForTracing(deep)));
  // The failed parse falls back to the text scan, which finds no data URL and returns the brackets
  // as they were.
  EXPECT_EQ(SanitizeJSONString(deep), deep);
}

TEST(TraceContentTest, MarshalMessagesTracesEveryBlockKind) {
  // The command block has no traced form and must vanish without a gap in the array. The last
  // message has no blocks and must come out with its role alone.
  std::vector<message::Message> messages{
      {.role = "user",
       .content = {message::TextBlock{.text = "look at data:image/png;base64,AAAA"},
                   message::ImageBlock{"image/png", std::string(4000, 'B')},
                   message::CommandBlock{"skipped"}}},
      {.role = "assistant",
       .content = {message::ThinkingBlock{"secret plan", "sig"},
                   message::ToolUseBlock{"t1", "Read", {R"({"file_path":"/x.png"})"}, ""}}},
      {.role = "user", .content = {message::ToolResultBlock{"t1", std::string(600, 'r'), true}}},
      {.role = "user", .content = {}},
  };
  // Keys appear in the order the writer emits them, unlike re-encoded JSON, where they are sorted.
  // The tool result of 600 bytes keeps 512 and reports 88.
  EXPECT_EQ(
      MarshalMessages(messages),
      R"([{"role":"user","content":[{"type":"text","text":"look at data:image/png;base64,[redacted 4 chars]"},)"
      R"({"type":"image","media_type":"image/png","data":"[redacted base64 payload: 4000 chars]"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","text":"[redacted]"},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/x.png"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
          std::string(512, 'r') +
          R"(...[truncated 88 bytes]","is_error":true}]},)"
          R"({"role":"user"}])");
}

TEST(TraceContentTest, RunAndToolSpansCarryPreviewsWithoutPayloads) {
  auto recorder = std::make_shared<platform::trace::RecordingProvider>();
  // The recorder is in place before the agent is made and run; the previous provider is kept so
  // that it can be put back afterwards.
  auto previous = platform::trace::SetTracerProvider(recorder);
  testing::Harness h;
  const std::string input = R"({"source":{"type":"base64","data":")" + std::string(3000, 'Q') +
                            R"("},"note":")" + std::string(700, 'n') + R"("})";
  // The first reply makes the agent call the Picture tool; the second, plain text, ends the run
  // once the tool result has gone back.
  h.llm->Script(std::string(testing::kModel),
                testkit::ScriptedReply::ToolCall("t1", "Picture", input));
  h.llm->Script(std::string(testing::kModel), testkit::ScriptedReply::Text({"ok"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<PictureTool>()};
  auto agent = New(config);
  ASSERT_TRUE(agent->Run(base::Context::Background(),
                         {message::TextBlock{"see"}, message::ImageBlock{"image/png", "QUFB"}}));
  platform::trace::SetTracerProvider(previous);
  auto str = [](const platform::trace::SpanData& s, std::string_view key) {
    const auto* v = s.Attribute(key);
    return v != nullptr ? std::get<std::string>(*v) : std::string("<none>");
  };
  // The checks in the loop prove nothing if a span was never recorded, so these flags are asserted
  // after it.
  bool saw_tool = false, saw_run = false;
  for (const auto& s : recorder->Ended()) {
    for (const auto& kv : s.attributes) {
      if (const auto* text = std::get_if<std::string>(&kv.value)) {
        // Q fills the tool's input and P its result. Eight in a row is short enough to catch a
        // partial leak, and the single Q in the image data "QUFB" does not trigger it.
        EXPECT_EQ(text->find("QQQQQQQQ"), std::string::npos) << s.name << " " << kv.key;
        EXPECT_EQ(text->find("PPPPPPPP"), std::string::npos) << s.name << " " << kv.key;
      }
    }
    if (s.name == "execute_tool Picture") {
      saw_tool = true;
      EXPECT_EQ(str(s, "gen_ai.operation.name"), "execute_tool");
      EXPECT_EQ(str(s, "gen_ai.tool.name"), "Picture");
      EXPECT_EQ(str(s, "gen_ai.tool.call.id"), "t1");
      EXPECT_EQ(str(s, "gen_ai.tool.type"), "function");
      // The note of 700 letters keeps 512 and reports 188. It now precedes "source", although the
      // input had them the other way round, because re-encoding sorts the keys.
      EXPECT_EQ(
          str(s, "gen_ai.tool.call.arguments"),
          R"({"note":")" + std::string(512, 'n') +
              R"(...[truncated 188 bytes]","source":{"data":"[redacted base64 payload: 3000 chars]","type":"base64"}})");
      EXPECT_EQ(str(s, "gen_ai.tool.call.result"), "data:image/png;base64,[redacted 5000 chars]");
    }
    if (s.name == "invoke_agent Zedod") {
      saw_run = true;
      // Only the messages given to Run are expected here, not the tool call and result that
      // followed.
      EXPECT_EQ(
          str(s, "gen_ai.input.messages"),
          R"([{"role":"user","content":[{"type":"text","text":"see"},)"
          R"({"type":"image","media_type":"image/png","data":"[redacted base64 payload: 4 chars]"}]}])");
    }
  }
  EXPECT_TRUE(saw_tool);
  EXPECT_TRUE(saw_run);
}

}  // namespace
}  // namespace zedod::agent
