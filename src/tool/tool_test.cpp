#include "tool/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zedod::tool {
namespace {

using message::ImageBlock;
using message::TextBlock;
using message::ToolResultBlock;

ToolResult Blocks(std::vector<message::ContentBlock> blocks) {
  ToolResult result;
  result.content = std::move(blocks);
  return result;
}

TEST(ToolResultTest, OutputIsTheFirstToolResultText) {
  struct Case {
    const char* name;
    ToolResult result;
    std::string want;
  };
  const Case cases[] = {
      {"image first",
       Blocks({ImageBlock{"image/png", "AA=="}, ToolResultBlock{"", "out", false},
               ToolResultBlock{"", "second", false}}),
       "out"},
      {"no tool result", Blocks({TextBlock{"text", "", false}}), ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.Output(), c.want) << c.name;
}

TEST(ToolResultTest, Constructors) {
  EXPECT_EQ(TextResult("hi"), Blocks({ToolResultBlock{"", "hi", false}}));
  EXPECT_EQ(ImageResult("image/png", "QUJD"),
            Blocks({ToolResultBlock{"", "(Image)", false}, ImageBlock{"image/png", "QUJD"}}));
}

TEST(ToolTest, SmallHelpers) {
  EXPECT_EQ(OrApproval("question"), "question");
  EXPECT_EQ(OrApproval(""), "approval");
  EXPECT_EQ(MetricToolName("mcp__github__search"), "mcp");
  EXPECT_EQ(MetricToolName("Read"), "Read");
  EXPECT_EQ(MetricToolName("mcp_single"), "mcp_single");
}

TEST(ToolTest, UserInputTravelsInTheContext) {
  const base::Context root = base::Context::Background();
  EXPECT_EQ(UserInputFromContext(root), std::nullopt);
  const base::Context with = WithUserInput(root, R"({"skipped":true})");
  EXPECT_EQ(UserInputFromContext(with), R"({"skipped":true})");
  auto [child, cancel] = base::WithCancel(with);
  EXPECT_EQ(UserInputFromContext(child), R"({"skipped":true})");
  cancel();
}

// A tool with a capability is found through dynamic_cast from its Tool.
class EchoTool : public Tool, public UserInputTool {
 public:
  tool::Definition Definition() const override { return {"Echo", "echoes", {"{}"}, false}; }
  base::Result<ToolResult> Execute(const base::Context&, std::string_view input) override {
    return TextResult(std::string(input));
  }
  InterruptKind InputKind() const override { return InterruptKind(kInterruptQuestion); }
};

TEST(ToolTest, CapabilitiesAreFoundByCast) {
  EchoTool echo;
  Tool& tool = echo;
  auto* kind = dynamic_cast<UserInputTool*>(&tool);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->InputKind(), "question");
  EXPECT_EQ(dynamic_cast<PermissionedTool*>(&tool), nullptr);
  EXPECT_EQ(tool.Execute(base::Context::Background(), "x")->Output(), "x");
}

}  // namespace
}  // namespace zedod::tool
