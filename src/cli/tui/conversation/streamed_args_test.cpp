/*
 * Checks the incremental reading of streamed arguments against functions that read the whole text.
 * The first test feeds a set of awkward inputs in pieces of several sizes and compares the answers
 * after each piece with those for the same prefix. The second covers starting over, and the third
 * goes one level up, comparing the first line of a rendered tool block with a line built from the
 * whole prefix. Expected values thus come from the reference functions rather than from literals,
 * except in the second test.
 */
#include "cli/tui/conversation/streamed_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/test_support.h"
#include "cli/tui/conversation/tool_blocks.h"

namespace zedod::cli::tui::conversation {
namespace {

using namespace std::string_literals;
using testing::PlainLines;

// Argument texts as models stream them, and as they must not break the
// reading: keys split anywhere, values with escapes, NUL bytes, invalid
// UTF-8 and multibyte characters, braces inside strings, the key's name as
// a value before the key, texts that never become one object.
const std::vector<std::string>& Inputs() {
  // The `s` suffix applies to a whole run of adjacent literals and keeps their full length;
  // without it the input with the NUL byte would end at that byte when turned into a std::string.
  static const std::vector<std::string> inputs = {
      R"({"file_path": "/repo/src/a b.txt", "content": "x {y} \"q\" \\ \n\t\u00e9 }"})",
      "{\"content\": \"bytes \0\xff\xfe\xc3 \xc3\xa9\xe6\xbc\xa2\xf0\x9f\x99\x82 }\", "
      "\"file_path\": \"/repo/\xe6\xbc\xa2\xf0\x9f\x99\x82.txt\"}"s,
      R"({"note": "file_path", "file_path": "/repo/late.txt"})",
      R"({"command": "echo \"hi\" \\\\ tail\\", "description": "x"})",
      R"({"command": "printf '\u001b[2J' )" + std::string(300, 'w') + R"(", "timeout": 5})",
      R"(  {"pattern" :  "fo\"o" , "path": "/repo/src"}  )"
      "\n",
      R"({"user_id": "u-1", "text": "hello\nthere \ud83d"})",
      R"({"questions": [{"question": "a?", "options": []}, {"question": "b?"}]})",
      R"({"q": "\"question\"question\"", "questions": 3})",
      R"({"file_path": "/a"}} {"file_path": "/b"})",
      R"({}{"command": "two"})",
      "\xEF\xBB\xBF{\"command\": \"bom\"}",
      R"(["command", "x"])",
      R"({"command": )" + std::string(1000, '[') + "}",
      R"({"a": 1e999, "command": "huge"})",
      R"({"file_path": 7, "command": null, "pattern": ["x", {"y": true}]})",
  };
  return inputs;
}

// Small pieces split keys, escapes and multibyte characters. With 64 the 52-byte late.txt input
// arrives whole, so the text has already closed when the first key is asked for, and the keys
// after it make StreamedArgs parse again.
constexpr size_t kPieces[] = {1, 2, 3, 7, 64};

TEST(StreamedArgsTest, EveryReadingEqualsTheWholeTextsAtEveryPiece) {
  // The empty key is searched for as a bare pair of quotes, which also occurs where a string value
  // is empty or its last escaped quote meets the closing one.
  const char* keys[] = {"file_path", "command", "pattern", "user_id", "text", "questions", ""};
  for (const std::string& input : Inputs()) {
    for (size_t piece : kPieces) {
      // A fresh object for each piece size; within one size the same object is asked after each
      // piece, which is what exercises the carried positions.
      StreamedArgs args;
      for (size_t at = 0; at < input.size(); at += piece) {
        args.Append(std::string_view(input).substr(at, piece));
        // substr cuts at the end of the input, so the last prefix is the whole input even when the
        // final piece is short.
        const std::string_view so_far = std::string_view(input).substr(0, at + piece);
        ASSERT_EQ(args.Text(), so_far);
        for (const char* key : keys) {
          ASSERT_EQ(args.Arg(key), ExtractArgRaw(so_far, key))
              << "key " << key << " after " << so_far.size() << " bytes of " << input;
        }
        ASSERT_EQ(args.AllArgs(), ExtractAllArgs(so_far)) << so_far;
        ASSERT_EQ(args.Questions(), CountQuestions(so_far)) << so_far;
      }
    }
  }
}

TEST(StreamedArgsTest, StartingOverForgetsWhatWasRead) {
  StreamedArgs args;
  args.Append(R"({"command": "first"})");
  ASSERT_EQ(args.Arg("command"), "first");
  // The new text is left open on purpose: an answer from the first text's parse would show up as
  // "first" here or as a non-empty AllArgs below.
  args.Assign(R"({"command": "second)");
  EXPECT_EQ(args.Text(), R"({"command": "second)");
  EXPECT_EQ(args.Arg("command"), "second");
  EXPECT_EQ(args.AllArgs(), "");
}

// What a running block showed when it read the whole text on every frame.
std::string WholeTextCallLine(const std::string& tool, std::string_view text,
                              const std::string& dot = "○") {
  std::string line;
  if (tool == "AskUserQuestion") {
    const int n = CountQuestions(text);
    line = dot + " AskUserQuestion";
    if (n >= 1) line += " (" + std::to_string(n) + (n == 1 ? " question)" : " questions)");
  } else if (tool == "weixin_reply") {
    const std::string user = ExtractArg(text, "user_id");
    line = dot + " WeChatReply" + (user.empty() ? "" : "(" + user + ")");
  } else {
    const ToolBlockKind kind = ToolBlockKindFor(tool);
    // The argument shown on the call line depends on the kind of tool: Bash shows its command,
    // Glob and Grep their pattern, fallback tools get an empty key, and the rest show a file path.
    const char* key = kind == ToolBlockKind::kBash                                   ? "command"
                      : kind == ToolBlockKind::kGlob || kind == ToolBlockKind::kGrep ? "pattern"
                      : kind == ToolBlockKind::kFallback                             ? ""
                                                                                     : "file_path";
    line = FormatToolLine(dot, tool, key, text);
  }
  // Only the first line is compared, so whatever a block draws below its call line does not matter
  // here.
  return PlainLines(RenderDotLine(line))[0];
}

TEST(StreamedArgsTest, ARunningBlockShowsWhatTheWholeTextShowedAtEveryPiece) {
  // These settings are shared by the whole process, so the test puts empty ones back at its end
  // for the tests that run after it.
  SetComponentSettings({.working_dir = "/repo", .plans_dir = "/home/u/.zedod/plans"});
  const char* tools[] = {"Write",           "Read",         "Edit",     "Bash", "Grep",
                         "AskUserQuestion", "weixin_reply", "mcp__x__y"};
  for (const std::string& input : Inputs()) {
    for (const char* tool : tools) {
      for (size_t piece : {size_t{1}, size_t{5}}) {
        auto block = NewToolMessage(tool, "t");
        for (size_t at = 0; at < input.size(); at += piece) {
          block->AppendArgs(std::string_view(input).substr(at, piece));
          const std::string_view so_far = std::string_view(input).substr(0, at + piece);
          // Rendering after each piece makes the block read its arguments at each stage, instead
          // of once at the end.
          ASSERT_EQ(PlainLines(block->Render({80, nullptr}))[0], WholeTextCallLine(tool, so_far))
              << tool << " after " << so_far.size() << " bytes of " << input;
        }
        block->SetDone("", "", false, nullptr);
        // Finishing the block must change the dot only: the rest of the line is still expected to
        // match the full input.
        ASSERT_EQ(PlainLines(block->Render({80, nullptr}))[0], WholeTextCallLine(tool, input, "●"))
            << tool << " finished: " << input;
      }
    }
  }
  SetComponentSettings({});
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
