// One handler's "block" wins over another's "approve", whichever answered
// first, for every event that takes a decision.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hook/merge.h"

namespace zedod::hook {
namespace {

// An unreadable answer is reported and replaced by an empty Output, so the test goes on. The
// handler has no condition, so its approval counts.
HandlerResult Answered(std::string_view json, std::string command) {
  auto out = ParseOutput(json);
  EXPECT_TRUE(out.has_value()) << json;
  return HandlerResult{.handler = Handler{.command = std::move(command)},
                       .output = out.value_or(Output{})};
}

TEST(HookMergeOrder, BlockBeatsApproveInEitherOrder) {
  struct Pair {
    const char* approve;
    const char* block;
  };
  // The first pair uses the general decision, the second the specific PreToolUse verdict. That
  // makes 6 events in 2 orders for the first, plus 2 runs for the second: 14 in all.
  const std::vector<Pair> answers = {
      {R"({"decision":"approve","reason":"fine"})", R"({"decision":"block","reason":"no"})"},
      {R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"},)"
       R"("reason":"no"})"},
  };
  const std::vector<std::string_view> events = {
      kPreToolUse, kPermissionRequest, kPostToolUse, kUserPromptSubmit, kStop, kSubagentStop};
  for (std::string_view event : events) {
    for (size_t a = 0; a < answers.size(); ++a) {
      // The specific PreToolUse verdicts mean nothing to the other events.
      if (a == 1 && event != kPreToolUse) continue;
      for (bool block_first : {false, true}) {
        SCOPED_TRACE(std::string(event) + " answers " + std::to_string(a) +
                     (block_first ? " block first" : " approve first"));
        std::vector<HandlerResult> results = {Answered(answers[a].approve, "approver"),
                                              Answered(answers[a].block, "blocker")};
        // The expectations stay the same after the swap, which is the point of the test.
        if (block_first) std::swap(results[0], results[1]);
        const MergedOutput m = MergeOutputs(event, results);
        EXPECT_EQ(m.decision, kDecisionBlock);
        // The approver's "fine" must not show up, even when it answered first.
        EXPECT_EQ(m.reason, "no");
        if (event == kPreToolUse || event == kPermissionRequest) {
          // Stops before the dereference below. For PreToolUse the deny outranks an allow; for
          // PermissionRequest a general approve gives no verdict, so the deny stands alone.
          ASSERT_TRUE(m.permission_result.has_value());
          EXPECT_EQ(m.permission_result->behavior, "deny");
        }
      }
    }
  }
}

}  // namespace
}  // namespace zedod::hook
