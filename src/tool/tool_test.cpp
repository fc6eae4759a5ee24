/*
 * These tests pin how a tool's result is read and built, and how it travels with an error. Blocks
 * assembles a result from hand-written content, which the table tests read back through the
 * accessors and the constructor test compares whole. The last tests follow a value through a
 * context and a partial result through wrapped errors.
 */
#include "tool/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/trusted_event.h"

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

// Output skips other block kinds instead of reading the first block: an image ahead of "out"
// changes nothing, and a lone text block gives an empty string.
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

TEST(ToolResultTest, AllOutputJoinsEveryResultTextAndFailedSeesAnyFlag) {
  struct Case {
    const char* name;
    ToolResult result;
    std::string text;
    bool failed;
  };
  // The joining newline goes between tool results even when one is empty, so "" and "x" give
  // "\nx". The NUL case passes an explicit length of 3, because a std::string built from the bare
  // literal would stop at "a".
  const Case cases[] = {
      {"two parts around an image",
       Blocks({ToolResultBlock{"", "one", false}, ImageBlock{"image/png", "AA=="},
               ToolResultBlock{"", "two", false}}),
       "one\ntwo", false},
      {"the second part flagged",
       Blocks({ToolResultBlock{"", "a", false}, ToolResultBlock{"", "b", true}}), "a\nb", true},
      {"empty parts kept in place",
       Blocks({ToolResultBlock{"", "", false}, ToolResultBlock{"", "x", false}}), "\nx", false},
      {"a NUL byte passes", Blocks({ToolResultBlock{"", std::string("a\0b", 3), true}}),
       std::string("a\0b", 3), true},
      {"no tool result", Blocks({TextBlock{"text", "", false}}), "", false},
      {"empty", {}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.AllOutput(), c.text) << c.name;
    EXPECT_EQ(c.result.Failed(), c.failed) << c.name;
  }
}

TEST(ToolResultTest, Constructors) {
  EXPECT_EQ(TextResult("hi"), Blocks({ToolResultBlock{"", "hi", false}}));
  // The text block comes first.
  EXPECT_EQ(ImageResult("image/png", "QUJD"),
            Blocks({ToolResultBlock{"", "(Image)", false}, ImageBlock{"image/png", "QUJD"}}));
}

TEST(ToolTest, SmallHelpers) {
  EXPECT_EQ(OrApproval("question"), "question");
  EXPECT_EQ(OrApproval(""), "approval");
  // The double underscore after "mcp" decides: "mcp__github__search" collapses to "mcp", while
  // "mcp_single" keeps its full name.
  EXPECT_EQ(MetricToolName("mcp__github__search"), "mcp");
  EXPECT_EQ(MetricToolName("Read"), "Read");
  EXPECT_EQ(MetricToolName("mcp_single"), "mcp_single");
}

TEST(ToolTest, UserInputTravelsInTheContext) {
  const base::Context root = base::Context::Background();
  EXPECT_EQ(UserInputFromContext(root), std::nullopt);
  const base::Context with = WithUserInput(root, R"({"skipped":true})");
  EXPECT_EQ(UserInputFromContext(with), R"({"skipped":true})");
  // A context derived from the one holding the input must still find it.
  auto [child, cancel] = base::WithCancel(with);
  EXPECT_EQ(UserInputFromContext(child), R"({"skipped":true})");
  cancel();
}

TEST(ToolTest, AFailedCallCarriesItsPartialResultThroughWraps) {
  ToolResult partial = ImageResult("image/png", "QUJD");
  partial.metadata[std::string(kMetaTrustedUserEvents)] = message::TrustedUserEventsToJson(
      {{std::string(message::kTrustedPlanApproved), "call_1", {}, "/p/plan.md", ""}});
  // The result is attached before the wrap, so PartialResult has to look beneath the outer error,
  // whose text only gains the "ExitPlanMode: " prefix.
  const base::Error err = base::Wrap(
      WithPartialResult(base::Error("user chose to keep editing"), partial), "ExitPlanMode");
  EXPECT_EQ(err.What(), "ExitPlanMode: user chose to keep editing");
  const ToolResult* found = PartialResult(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, partial);
  // The key is spelled out here, though it was written through kMetaTrustedUserEvents, so changing
  // the constant's value fails the test.
  auto events = message::TrustedUserEventsFromJson(found->metadata.at("trustedUserEvents"));
  ASSERT_TRUE(events) << events.error().What();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].plan_path, "/p/plan.md");
  EXPECT_EQ(PartialResult(base::Error("plain failure")), nullptr);
}

}  // namespace
}  // namespace zedod::tool
