/*
 * Pins the exact text the helpers produce and how blocks are joined and drawn. The component
 * settings are shared by the whole process, so the path cases set them first and clear them at the
 * end. The last case goes through real assistant and tool blocks and follows a tool call from
 * streamed arguments to its finished form.
 */
#include "cli/tui/conversation/helpers.h"

#include <gtest/gtest.h>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/message.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {
namespace {

using platform::termui::StripAnsi;

class FixedBlock final : public Message {
 public:
  explicit FixedBlock(std::string text) : text_(std::move(text)) {}
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext&) override { return text_; }

 private:
  std::string text_;
};

TEST(ConversationTest, RenderJoinsNonEmptyBlocksWithOneBlankLine) {
  const RenderContext ctx{80, nullptr};
  EXPECT_EQ(Render({}, ctx), "");
  EXPECT_EQ(Render({std::make_shared<FixedBlock>(""), std::make_shared<FixedBlock>("")}, ctx), "");
  // The empty middle block adds neither text nor separator, so "a" and "b" stay one blank line
  // apart, not two.
  EXPECT_EQ(Render({std::make_shared<FixedBlock>("a"), std::make_shared<FixedBlock>(""),
                    std::make_shared<FixedBlock>("b\nc")},
                   ctx),
            "a\n\nb\nc");
}

TEST(ConversationTest, CleanRenderedMarkdown) {
  // Two leading blank lines go, the four line feeds in the middle become two, and the trailing "\n
  // \t" is cut.
  EXPECT_EQ(CleanRenderedMarkdown("\n  \npara one\n\n\n\npara two\n \t"), "para one\n\npara two");
  // A line of escape sequences only is not blank; a last blank line stays.
  EXPECT_EQ(CleanRenderedMarkdown("\x1b[0m\ntext"), "\x1b[0m\ntext");
  EXPECT_EQ(CleanRenderedMarkdown("\n\n"), "");
}

TEST(ConversationTest, ExtractArgs) {
  EXPECT_EQ(ExtractArgRaw(R"({"file_path":"/a.txt","limit":20})", "limit"), "20");
  EXPECT_EQ(ExtractArgRaw(R"({"file_path":"/a.txt","limit":20})", "offset"), "");
  // Still streaming: escaped quote restored, escaped line feed a space.
  EXPECT_EQ(ExtractArgRaw(R"({"command": "echo \"hi\"\nls)", "command"), "echo \"hi\" ls");
  // Without its closing brace the text does not decode, and the scan for incomplete text takes
  // string values only, so the number 20 is not reported.
  EXPECT_EQ(ExtractArgRaw(R"({"limit": 20, "x": "y")", "limit"), "");
  EXPECT_EQ(ExtractAllArgs(R"({"b":"x\ny","a":true})"), "a=true b=x y");
  // Pairs and nested maps come out in key order whatever the input order; 1000000 takes exponent
  // form and null reads <nil>.
  EXPECT_EQ(ExtractAllArgs(R"({"n":1000000,"f":0.5,"l":[1,"a",null],"o":{"z":1,"a":2}})"),
            "f=0.5 l=[1 a <nil>] n=1e+06 o=map[a:2 z:1]");
  EXPECT_EQ(ExtractAllArgs("{}"), "");
  EXPECT_EQ(ExtractAllArgs("[1,2]"), "");
  EXPECT_EQ(ExtractArg(R"({"p":")" + std::string(200, 'x') + R"("})", "p").size(), 80u);
  // Hostile text: deep nesting and a NUL byte neither crash nor leak through.
  EXPECT_EQ(ExtractArgRaw(std::string(100000, '[') + "}", "k"), "");
  // The explicit lengths 11 and 3 keep the NUL byte; strings built from the bare literals would
  // end at it.
  EXPECT_EQ(ExtractArgRaw(std::string("{\"k\":\"a\0b\"}", 11), "k"), std::string("a\0b", 3));
}

TEST(ConversationTest, FormatToolLineAndPaths) {
  SetComponentSettings({"/repo", "/home/u/.zedod/memory", "/home/u/.zedod/projects/p/memory",
                        "/home/u/.zedod/plans"});
  EXPECT_EQ(FormatToolLine("●", "Read", "file_path", R"({"file_path":"/repo/src/notes.txt"})"),
            "● Read(src/notes.txt)");
  EXPECT_EQ(FormatToolLine("●", "Write", "file_path",
                           R"({"file_path":"/home/u/.zedod/projects/p/memory/x.md"})"),
            "● Update memory");
  EXPECT_EQ(FormatToolLine("○", "Read", "file_path", R"({"file_path":"/home/u/.zedod/plans"})"),
            "○ Read plan");
  EXPECT_EQ(FormatToolLine("●", "Bash", "", "{}"), "● Bash");
  // With no argument key to look up, the line falls back to all pairs, without parentheses.
  EXPECT_EQ(FormatToolLine("●", "Grep", "", R"({"pattern":"x","path":"y"})"),
            "● Grep path=y pattern=x");
  EXPECT_EQ(RelPath("/etc/hosts", "/repo"), "/etc/hosts");
  EXPECT_EQ(RelPath("rel/a", "/repo"), "rel/a");
  EXPECT_EQ(RelPath("/repo", "/repo"), ".");
  // Sharing the prefix "/repo" is not enough: the match must end at a path separator, as with
  // "memoryx" below.
  EXPECT_EQ(RelPath("/repo2/x", "/repo"), "/repo2/x");
  EXPECT_EQ(RelPathLine("/repo/a.txt:12:x"), "a.txt:12:x");
  EXPECT_EQ(RelPathLine("a.txt:1:x"), "a.txt:1:x");
  EXPECT_EQ(RelPathLine(":1:x"), ":1:x");
  EXPECT_FALSE(IsMemoryPath("/home/u/.zedod/memoryx"));
  SetComponentSettings({});
}

TEST(ConversationTest, DotLinesAndTruncatedLines) {
  EXPECT_EQ(RenderDotLine("plain"), "  plain");
  EXPECT_EQ(StripAnsi(RenderDotLine("●")), "  ●");
  EXPECT_EQ(StripAnsi(RenderDotLine("○ Bash")), "  ○ Bash");
  // The final line feed is dropped before counting, so this is three lines, of which two are kept
  // and one hidden.
  auto [lines, hidden] = TruncateLines("a\nb\nc\n", 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hidden, 1);
  // Empty text still counts as one empty line.
  auto [one, none] = TruncateLines("", 3);
  EXPECT_EQ(one, std::vector<std::string>{""});
  EXPECT_EQ(none, 0);
}

TEST(ConversationTest, BlocksShowOutsideControlsInCaretForm) {
  const RenderContext ctx{40, nullptr};
  AssistantMessage a(std::string("x\x1b]0;pwned\a\x1b[31mred\xff") + '\0' + "z");
  const std::string out = a.Render(ctx);
  // Only the "\x1b]" opener is ruled out, because the block's own styling may use "\x1b["
  // sequences.
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
  EXPECT_NE(out.find("^[]0;pwned^G^[[31mred"), std::string::npos) << out;
  auto tool = NewToolMessage("Bash", "t1");
  tool->AppendArgs(R"({"command":"echo \u001b[2J"})");
  // Complete argument JSON does not finish the call; only SetDone does, which also turns the dot
  // from "○" to "●".
  EXPECT_FALSE(tool->IsComplete());
  EXPECT_NE(StripAnsi(tool->Render(ctx)).find("○ Bash(echo ^[[2J)"), std::string::npos);
  tool->SetDone("", "out", false, nlohmann::json::object());
  EXPECT_TRUE(tool->IsComplete());
  EXPECT_NE(StripAnsi(tool->Render(ctx)).find("● Bash"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
