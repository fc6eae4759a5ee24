// Merging answers and rendering hook context.
#include "hook/merge.h"

#include <gtest/gtest.h>

namespace zedod::hook {
namespace {

// Falls back to an empty Output after reporting a parse failure, so the calling test runs on with
// no value to dereference wrongly.
Output Answer(std::string_view json) {
  auto out = ParseOutput(json);
  EXPECT_TRUE(out.has_value()) << json;
  return out.value_or(Output{});
}

// The default handler has no condition and no source, so neither the narrowing rule nor the plugin
// rule applies unless a test passes its own.
HandlerResult From(std::string_view json, Handler h = {}) {
  return HandlerResult{.handler = std::move(h), .output = Answer(json)};
}

TEST(HookMerge, PreToolUseDecisions) {
  {
    auto m = MergeOutputs(
        kPreToolUse,
        {From(
            R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no"},"reason":"r"})")});
    // One answer carries two reasons: "reason" goes to the merged record and
    // "permissionDecisionReason" to the verdict, and the two must not mix.
    EXPECT_EQ(m.decision, "block");
    EXPECT_EQ(m.reason, "r");
    ASSERT_TRUE(m.permission_result.has_value());
    EXPECT_EQ(m.permission_result->behavior, "deny");
    EXPECT_EQ(m.permission_result->reason, "no");
  }
  {
    auto m = MergeOutputs(
        kPreToolUse,
        {From(
            R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"x":1}}})")});
    // The specific allow overrides the general block: ResolveDecision returns empty, so nothing is
    // marked as blocked, and the same allow counts as approval.
    EXPECT_EQ(m.decision, "approve");
    ASSERT_TRUE(m.permission_result.has_value());
    EXPECT_EQ(m.permission_result->behavior, "allow");
    EXPECT_EQ(m.permission_result->updated_input.text, R"({"x":1})");
  }
  {
    auto m = MergeOutputs(kPreToolUse, {From(R"({"decision":"approve","reason":"ok"})")});
    EXPECT_EQ(m.decision, "approve");
    EXPECT_EQ(m.permission_result->behavior, "allow");
    // For PreToolUse a general approve also becomes an allow verdict, and its reason goes there.
    // The record's own reason is filled by blocking answers alone.
    EXPECT_EQ(m.permission_result->reason, "ok");
  }
  // Approval counts only for the two permission events.
  EXPECT_EQ(MergeOutputs(kStop, {From(R"({"decision":"approve"})")}).decision, "");
  // A block, unlike an approval, works for events outside the permission pair and passes its
  // reason on.
  EXPECT_EQ(MergeOutputs(kStop, {From(R"({"decision":"block","reason":"again"})")}).reason,
            "again");
}

TEST(HookMerge, PermissionRequestDecisions) {
  auto approve = MergeOutputs(kPermissionRequest, {From(R"({"decision":"approve"})")});
  EXPECT_EQ(approve.decision, "approve");
  // A general approve sets the decision for this event but gives no verdict, whereas the block
  // below is turned into a deny.
  EXPECT_FALSE(approve.permission_result.has_value());
  auto block = MergeOutputs(kPermissionRequest, {From(R"({"decision":"block","reason":"x"})")});
  ASSERT_TRUE(block.permission_result.has_value());
  EXPECT_EQ(block.permission_result->behavior, "deny");
  EXPECT_EQ(block.permission_result->reason, "x");
  auto odd = MergeOutputs(kPermissionRequest,
                          {From(R"({"hookSpecificOutput":{"decision":{"behavior":"maybe"}}})")});
  // Behavior text from a PermissionRequest answer is passed on as it is. Being the only verdict,
  // it wins in spite of rank 0.
  EXPECT_EQ(odd.permission_result->behavior, "maybe");
}

TEST(HookMerge, StrongestVerdictWinsEarliestAmongEquals) {
  auto v = [](std::string b, std::string reason) {
    return std::optional<PermissionResult>(PermissionResult{.behavior = b, .reason = reason});
  };
  // The deny comes last in the list, so taking the first verdict found would fail here.
  EXPECT_EQ(MergePermissionResults({v("allow", "1"), v("ask", "2"), v("ask", "3"), v("deny", "4")})
                ->reason,
            "4");
  // The empty entry is skipped, and of the two asks the earlier is kept because an equal rank does
  // not replace it.
  EXPECT_EQ(
      MergePermissionResults({v("allow", "1"), std::nullopt, v("ask", "2"), v("ask", "3")})->reason,
      "2");
  // Unknown text ranks 0 and allow ranks 1, so the later entry replaces the first.
  EXPECT_EQ(MergePermissionResults({v("odd", "1"), v("allow", "2")})->reason, "2");
  EXPECT_FALSE(MergePermissionResults({std::nullopt}).has_value());
}

TEST(HookMerge, PluginUpdatesAreForcedIntoTheSession) {
  // The source is what triggers the forced scope; the id is merely copied into the verdict.
  const Handler plugin{.source = "plugin", .plugin_id = "p@m"};
  auto m =
      MergeOutputs(kPermissionRequest,
                   {From(R"({"hookSpecificOutput":{"decision":{"behavior":"allow","message":"done",
          "updatedPermissions":[{"destination":"user","rule":"Read"},{"destination":"session","rule":"Edit"}]}}})",
                         plugin)});
  ASSERT_TRUE(m.permission_result.has_value());
  auto& r = *m.permission_result;
  // Only the first update had to move, from "user" to "session". That is enough to add the note,
  // and it appears once for the whole verdict.
  EXPECT_EQ(r.reason, "done (forced session: plugin source)");
  EXPECT_EQ(r.updated_permissions.at(0).destination, "session");
  EXPECT_EQ(r.updated_permissions.at(1).destination, "session");
  EXPECT_EQ(r.plugin_id, "p@m");
  // Moving one update away again makes the second call change something. Otherwise it would leave
  // the reason alone anyway, and the check against a doubled suffix would go untested.
  r.updated_permissions[0].destination = "local";
  ForcePluginPermissionsSessionScope(r);
  EXPECT_EQ(r.reason, "done (forced session: plugin source)");

  // Other sources keep their destinations.
  auto user = MergeOutputs(
      kPermissionRequest,
      {From(
          R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedPermissions":[{"destination":"user"}]}}})",
          Handler{.source = "user"})});
  EXPECT_EQ(user.permission_result->updated_permissions.at(0).destination, "user");
}

TEST(HookMerge, ConditionalHandlersNeverWidenPermissions) {
  // MergeOutputs asks only whether the condition is non-empty. Its pattern is not matched against
  // anything here, so the text could be any other.
  const Handler conditional{.command = "c", .if_condition = "Bash(rm *)"};
  auto allow = MergeOutputs(
      kPermissionRequest,
      {From(R"({"decision":"approve","hookSpecificOutput":{"decision":{"behavior":"allow",
          "updatedPermissions":[{"destination":"session","behavior":"allow","rule":"Bash"}]}}})",
            conditional)});
  // The answer approves in both ways, and both are dropped: the general approve does not set the
  // decision, and the allow verdict is never collected, updates included.
  EXPECT_EQ(allow.decision, "");
  EXPECT_FALSE(allow.permission_result.has_value());

  auto pre = MergeOutputs(
      kPreToolUse, {From(R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", conditional),
                    From(R"({"decision":"approve"})", conditional)});
  // Covers the specific allow and the general approve, which reach the approval flag through
  // different halves of one test.
  EXPECT_EQ(pre.decision, "");
  EXPECT_FALSE(pre.permission_result.has_value());

  // Narrowing still works, without the updates.
  auto deny =
      MergeOutputs(kPermissionRequest,
                   {From(R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no",
          "updatedPermissions":[{"destination":"session","behavior":"allow","rule":"Bash"}]}}})",
                         conditional)});
  ASSERT_TRUE(deny.permission_result.has_value());
  EXPECT_EQ(deny.permission_result->behavior, "deny");
  // The deny is kept, but an update sent along with it could still add an allow rule, so the list
  // is cleared.
  EXPECT_TRUE(deny.permission_result->updated_permissions.empty());
  EXPECT_EQ(MergeOutputs(kPreToolUse, {From(R"({"decision":"block"})", conditional)}).decision,
            "block");
}

TEST(HookMerge, ContinueMessagesContextAndTheRest) {
  // The handlers run as user, plugin b, plugin a, which differs from the sorted order of their
  // chunks, so the sort is really exercised.
  auto m = MergeOutputs(
      kPostToolUse,
      {From(R"({"continue":false,"systemMessage":"a","additionalContext":"top",
                "hookSpecificOutput":{"additionalContext":"specific","watchPaths":["/x","/y"],
                "updatedToolOutput":"first","sessionTitle":"t1","retry":true}})",
            Handler{.command = "c1", .source = "user"}),
       From(R"({"continue":false,"stopReason":"second","additionalContext":"plain",
                "hookSpecificOutput":{"watchPaths":["/y","/z"],"updatedToolOutput":{"n":2},
                "updatedMCPToolOutput":"mcp","worktreePath":"/wt"}})",
            Handler{.type = "http", .url = "http://u", .source = "plugin", .plugin_id = "b"}),
       HandlerResult{.handler = Handler{.type = "agent", .source = "plugin", .plugin_id = "a"},
                     .output = Answer(R"({"additionalContext":"from a","systemMessage":"b"})"),
                     .err = base::Error("failed but answered")}});
  EXPECT_FALSE(m.continue_);
  // The first answer also stops but gives no reason, so the slot stays open for the second.
  EXPECT_EQ(m.stop_reason, "second");
  EXPECT_EQ(m.system_messages, (std::vector<std::string>{"a", "b"}));
  // Three answers carry four context texts. The first one's "top" gives way to its specific text,
  // which leaves three chunks.
  ASSERT_EQ(m.additional_context.size(), 3u);
  EXPECT_EQ(m.additional_context[0].text, "from a");
  // An agent handler without a command is labelled with its type, an http handler with its URL.
  EXPECT_EQ(m.additional_context[0].hook_cmd, "agent");
  EXPECT_EQ(m.additional_context[1].text, "plain");
  EXPECT_EQ(m.additional_context[1].hook_cmd, "http://u");
  EXPECT_EQ(m.additional_context[2].text, "specific");
  EXPECT_EQ(m.watch_paths, (std::vector<std::string>{"/x", "/y", "/z"}));
  // Both of the first two answers set this output, and the later one wins. The field holds raw
  // JSON, which is why the string below keeps its quotes.
  EXPECT_EQ(m.updated_tool_output.text, R"({"n":2})");
  EXPECT_EQ(m.updated_mcp_tool_output.text, R"("mcp")");
  EXPECT_EQ(m.session_title, "t1");
  EXPECT_EQ(m.worktree_path, "/wt");
  EXPECT_TRUE(m.retry);
  // The third result carries an error beside its answer and is merged like the others. Its source
  // "plugin" is already listed, so it is not repeated.
  EXPECT_EQ(m.sources, (std::vector<std::string>{"user", "plugin"}));

  // Without results the early return still fills in the event and leaves the other fields at their
  // defaults.
  auto none = MergeOutputs(kStop, {});
  EXPECT_TRUE(none.continue_);
  EXPECT_EQ(none.event, "Stop");
}

TEST(HookContext, RendersChunksUnderTheCap) {
  EXPECT_EQ(FormatContextChunks(kStop, {}), "");
  // An empty source becomes "unknown". The first newline ends the opening tag and the second is
  // the one added to the empty text.
  EXPECT_EQ(RenderChunk(kSessionStart, {.text = ""}),
            "<hook-context source=\"unknown\" event=\"SessionStart\">\n\n</hook-context>");
  // Label and event are both escaped, "&" passes unchanged, and text that already ends in a
  // newline gets no second one.
  EXPECT_EQ(
      RenderChunk("E<v>", {.source = "a\"<b>&", .plugin_id = "p", .text = "t\n"}),
      "<hook-context source=\"a&quot;&lt;b&gt;&:p\" event=\"E&lt;v&gt;\">\nt\n</hook-context>");

  // Sorted by source, then plugin id.
  auto m = MergeOutputs(
      kStop, {From(R"({"additionalContext":"u"})", Handler{.source = "user"}),
              From(R"({"additionalContext":"b"})", Handler{.source = "plugin", .plugin_id = "b"}),
              From(R"({"additionalContext":"a"})", Handler{.source = "plugin", .plugin_id = "a"})});
  const std::string text = FormatContextChunks(kStop, m.additional_context);
  // Compares positions in the rendered text, so it checks that formatting keeps the order set by
  // the merge.
  EXPECT_LT(text.find("plugin:a"), text.find("plugin:b"));
  EXPECT_LT(text.find("plugin:b"), text.find("\"user\""));

  // A plugin's context is labelled with its manifest name when it has one.
  auto named = MergeOutputs(
      kStop, {From(R"({"additionalContext":"x"})",
                   Handler{.source = "plugin", .plugin_id = "fmt@tools", .plugin_name = "fmt"})});
  ASSERT_EQ(named.additional_context.size(), 1u);
  EXPECT_EQ(named.additional_context[0].plugin_id, "fmt");

  // Rendered sizes 30000, 30000 and 100: the first and third fit.
  const size_t overhead = RenderChunk(kStop, {.source = "s", .text = ""}).size() - 1;
  // Builds a chunk whose rendered form has exactly the wanted size. The text is rendered -
  // overhead bytes long including its newline, so RenderChunk adds nothing more.
  auto sized = [&](size_t rendered, char c) {
    return ContextChunk{.source = "s", .text = std::string(rendered - overhead - 1, c) + "\n"};
  };
  const auto out =
      FormatContextChunks(kStop, {sized(30000, 'a'), sized(30000, 'b'), sized(100, 'c')});
  EXPECT_EQ(out, RenderChunk(kStop, sized(30000, 'a')) + "\n" +
                     RenderChunk(kStop, sized(100, 'c')) +
                     "\n<hook-context-notice>1 additional context chunks omitted (per-event 51200 "
                     "byte cap reached).</hook-context-notice>");
  // One byte over the cap on its own leaves no chunk at all, and the result is just the notice
  // with its leading newline.
  EXPECT_EQ(FormatContextChunks(kStop, {sized(51201, 'x')}),
            "\n<hook-context-notice>1 additional context chunks omitted (per-event 51200 byte cap "
            "reached).</hook-context-notice>");
  // Exactly at the cap still fits, because a chunk is dropped only when the sum is greater than
  // 51200.
  EXPECT_EQ(FormatContextChunks(kStop, {sized(51200, 'x')}), RenderChunk(kStop, sized(51200, 'x')));
}

}  // namespace
}  // namespace zedod::hook
