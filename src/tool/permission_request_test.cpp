/*
 * Checks how permission parameters are parsed, how the description line is chosen, what a generic
 * request holds and how a sandbox plan looks as JSON. The cases with several inputs loop over a
 * table or list, and most of their checks print the input so that a failing row can be found.
 * Checks that a result holds a value are fatal, since the lines after them dereference it.
 */
#include "tool/permission_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zedod::tool {
namespace {

using ::testing::StartsWith;

TEST(ParsePermissionParamsTest, EmptyAndNullGiveAnEmptyMap) {
  // Empty text is answered before any parsing, while the two null forms go through the parser,
  // spaces included.
  for (const char* input : {"", "null", " null "}) {
    auto params = ParsePermissionParams(input);
    ASSERT_TRUE(params) << input;
    EXPECT_TRUE(params->empty()) << input;
  }
}

TEST(ParsePermissionParamsTest, NonObjectsFail) {
  // The first two are valid JSON of the wrong type and the last two do not parse, so both error
  // paths must carry the same prefix.
  for (const char* input : {"[1,2]", "\"text\"", "{\"a\":", " "}) {
    auto params = ParsePermissionParams(input);
    ASSERT_FALSE(params) << input;
    EXPECT_THAT(params.error().What(), StartsWith("invalid input: ")) << input;
  }
}

TEST(ParsePermissionParamsTest, ObjectMembersBecomeParams) {
  // The nested member checks that values keep their JSON structure and are not flattened to text.
  auto params = ParsePermissionParams(R"({"command":"ls","n":2,"a":{"b":[true]}})");
  ASSERT_TRUE(params);
  EXPECT_EQ(params->size(), 3u);
  EXPECT_EQ(params->at("command"), "ls");
  EXPECT_EQ(params->at("n"), 2);
  EXPECT_EQ(params->at("a")["b"][0], true);
}

TEST(BuildPermissionDescriptionTest, Cases) {
  struct Case {
    const char* tool;
    const char* input;
    const char* want;
  };
  // The number 5 is passed over as a non-string, which leaves "Use Bash". In the Read row
  // "command" ranks first but holds only a tab, so "file_path" is used with its outer spaces kept:
  // of the two spaces after the colon, one is the separator's and one the value's.
  const Case cases[] = {
      {"Bash", R"({"command":"ls"})", "Bash: ls"},
      {"Bash", R"({"command":"   ","path":"/tmp"})", "Bash: /tmp"},
      {"Bash", R"({"command":5})", "Use Bash"},
      {"Agent", R"({"subagent_type":"Explore"})", "Agent: Explore"},
      {"Read", R"({"file_path":" /a b ","command":"\t"})", "Read:  /a b "},
      {"Skill", R"({"skill":"pdf","subagent_type":"x"})", "Skill: pdf"},
      {"Agent", R"({"subagent_type":"\u3000"})", "Use Agent"},  // ideographic space is blank
      {"WebFetch", R"({"url":"https://a","query":"q"})", "WebFetch: https://a"},
      {"X", "{}", "Use X"},
  };
  for (const auto& c : cases) {
    auto params = ParsePermissionParams(c.input);
    ASSERT_TRUE(params) << c.input;
    EXPECT_EQ(BuildPermissionDescription(c.tool, *params), c.want) << c.input;
  }
}

TEST(NewPassthroughPermissionRequestTest, BuildsAGenericRequest) {
  auto request = NewPassthroughPermissionRequest("WebFetch", R"({"url":"https://x.test"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tool_name, "WebFetch");
  EXPECT_EQ(request->description, "WebFetch: https://x.test");
  EXPECT_EQ(request->params.at("url"), "https://x.test");
  EXPECT_TRUE(request->passthrough);
  // The generic builder sets neither approval nor a sandbox plan, so both stay at their defaults.
  EXPECT_FALSE(request->requires_approval);
  EXPECT_FALSE(request->sandbox.has_value());

  // An empty array is still not an object, and the parser's prefixed error must come through the
  // builder.
  auto bad = NewPassthroughPermissionRequest("WebFetch", "[]");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), StartsWith("invalid input: "));
}

TEST(SandboxExecutionPlanTest, WireFormAndRoundTrip) {
  struct Case {
    SandboxExecutionPlan plan;
    const char* want;
  };
  // One row is the default plan, whose empty reasons must not appear; the other sets both reasons.
  // The expected texts also fix the key order and the escaping of angle brackets.
  const Case cases[] = {
      {{},
       R"({"enabled":false,"active":false,"willSandbox":false,"networkIsolated":false,)"
       R"("willRunUnsandboxed":false,"allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":false})"},
      {{.enabled = true,
        .active = true,
        .will_sandbox = false,
        .network_isolated = true,
        .will_run_unsandboxed = true,
        .bypass_reason = std::string(kBypassExcludedCommand),
        .unavailable_reason = "no <bwrap>",
        .allow_unsandboxed_commands = true,
        .auto_allow_bash_if_sandboxed = true},
       R"({"enabled":true,"active":true,"willSandbox":false,"networkIsolated":true,)"
       R"("willRunUnsandboxed":true,"bypassReason":"excludedCommand",)"
       R"("unavailableReason":"no \u003cbwrap\u003e","allowUnsandboxedCommands":true,)"
       R"("autoAllowBashIfSandboxed":true})"},
  };
  for (const auto& c : cases) {
    const std::string text = MarshalJSON(c.plan).value();
    EXPECT_EQ(text, c.want);
    // Reading back must undo the escapes too, since the comparison covers every field of the plan.
    auto back = UnmarshalSandboxExecutionPlan(text);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, c.plan);
  }
}

TEST(SandboxExecutionPlanTest, ReadingMatchesKeysCaseInsensitivelyAndChecksTypes) {
  // Both spellings differ from the written keys only in case, and the seven absent keys cause no
  // error.
  auto plan = UnmarshalSandboxExecutionPlan(R"({"WILLSANDBOX":true,"bypassreason":"x"})");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->will_sandbox);
  EXPECT_EQ(plan->bypass_reason, "x");
  // A string is not converted to a flag; the read fails instead of leaving the default in place.
  EXPECT_FALSE(UnmarshalSandboxExecutionPlan(R"({"enabled":"yes"})"));
  EXPECT_FALSE(UnmarshalSandboxExecutionPlan("[]"));
}

}  // namespace
}  // namespace zedod::tool
