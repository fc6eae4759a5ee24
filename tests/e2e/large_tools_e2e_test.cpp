// Large tool work through the real binary: a Bash command printing 20 MB
// gives the model exactly the beginning and the note counting the whole
// output, an Edit of a 20 MB file leaves it with just that change, and a
// Write whose input streams in small pieces writes it whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

// `text` as a JSON string's content: line feeds and quotes escaped.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(LargeToolsE2E, LongBashOutputReachesTheModelAsItsBeginningAndTheWholeCount) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", R"({"command": "seq 1 3000000"})"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r =
      h.Run({.args = {"-p", "count", "--permission-mode", "default", "--allowed-tools", "Bash"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string all;
  for (int i = 1; i <= 3000000; ++i) all += std::to_string(i) + "\n";
  const std::string head = all.substr(0, 30000);
  const long shown = std::count(head.begin(), head.end(), '\n') + (all[30000] == '\n');
  const std::string want = JsonEscaped(head + "\n\n... [" + std::to_string(3000000 - shown) +
                                       " of 3000000 lines truncated] ...");
  const auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find(want), std::string::npos)
      << requests[1].body.substr(std::min<size_t>(requests[1].body.size(), 29000), 3000);
}

TEST(LargeToolsE2E, EditOfATwentyMegabyteFileChangesOnlyItsTarget) {
  Harness h;
  std::string text;
  for (int i = 0; text.size() < 20'000'000; ++i) {
    text += "  total += compute(item[" + std::to_string(i) + "]);\n";
  }
  h.WriteProjectFile("big.cc", text);
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Edit", "{\"file_path\": \"" + h.project() +
                                "/big.cc\", \"old_string\": \"compute(item[300000])\", "
                                "\"new_string\": \"recompute(item[300000])\"}"),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "edit", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = text;
  want.replace(want.find("compute(item[300000])"), 7, "recompute");
  EXPECT_TRUE(h.ReadProjectFile("big.cc") == want);
  const auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Successfully edited"), std::string::npos);
}

TEST(LargeToolsE2E, AWriteStreamedInSmallPiecesLandsWholeAndGoesBackAsWritten) {
  Harness h;
  // Escapes of every kind the content needs, a \u escape among them, so the
  // decoded file and the input sent back as written differ.
  std::string input = "{\"file_path\":\"" + h.project() + "/big.txt\",\"content\":\"";
  std::string want;
  for (int i = 0; want.size() < 4'000'000; ++i) {
    const std::string n = std::to_string(i);
    input += "line " + n + " \\\"said\\\"\\tcaf\\u00e9 \\\\ \\/\\n";
    want += "line " + n + " \"said\"\tcaf\u00e9 \\ /\n";
  }
  input += "\"}";
  h.gateway().Enqueue(Response::Sse(ToolUseStreamInPieces("Write", input, 256), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "write", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string written = h.ReadProjectFile("big.txt");
  EXPECT_EQ(written.size(), want.size());
  EXPECT_TRUE(written == want);
  const auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The call goes back to the model with its input as the model wrote it.
  EXPECT_NE(requests[1].body.find("\"input\":" + input), std::string::npos);
  EXPECT_NE(requests[1].body.find("Successfully wrote to " + h.project() + "/big.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace zedod::e2e
