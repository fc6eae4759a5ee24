// The vocabulary: modes, rule lists, errors, records' JSON, rule strings,
// settings sections and call-context values.
#include "permission/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "permission/permission.h"
#include "permission/rule_parser.h"
#include "permission/settings.h"

namespace zedod::permission {
namespace {

namespace json = base::json;

// Each row feeds one input through both normalisers and the label. The label is taken from the raw
// input, so "plan" keeps its own label although it normalises to "default". "bypassPermissions" is
// the row where availability changes the result.
TEST(Modes, NormaliseAndLabel) {
  struct Case {
    std::string in, base, avail_off, avail_on, visible;
  };
  // Spelling must match exactly: "Auto" falls to "default". The last row is six characters with a
  // NUL after "auto"; it also ends as "default", so the comparison must cover the whole length and
  // not stop at the NUL.
  const Case cases[] = {
      {"default", "default", "default", "default", "default"},
      {"acceptEdits", "acceptEdits", "acceptEdits", "acceptEdits", "auto"},
      {"auto", "auto", "auto", "auto", "auto"},
      {"plan", "default", "default", "default", "plan"},
      {"bypassPermissions", "bypassPermissions", "default", "bypassPermissions",
       "bypassPermissions"},
      {"", "default", "default", "default", "default"},
      {"Auto", "default", "default", "default", "default"},
      {std::string("auto\0x", 6), "default", "default", "default", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeBaseMode(c.in), c.base);
    EXPECT_EQ(NormalizeModeForAvailability(c.in, false), c.avail_off);
    EXPECT_EQ(NormalizeModeForAvailability(c.in, true), c.avail_on);
    EXPECT_EQ(VisibleMode(c.in), c.visible);
  }
  // ParseMode accepts "plan", which the normalisers fold into "default", and it reports an unknown
  // or empty text as nothing instead of falling back.
  EXPECT_EQ(ParseMode("plan"), "plan");
  EXPECT_EQ(ParseMode("Plan"), std::nullopt);
  EXPECT_EQ(ParseMode(""), std::nullopt);
}

// With no pre-plan mode recorded, plan mode evaluates as "default"; once "auto" is recorded,
// evaluation follows that.
TEST(Modes, BaseModeReadsPrePlanModeInPlan) {
  ToolPermissionContext c;
  c.mode = "plan";
  EXPECT_EQ(BaseMode(c), "default");
  c.pre_plan_mode = "auto";
  EXPECT_EQ(BaseMode(c), "auto");
  // Starting from a fresh context drops the "auto" stored above, so the next result comes from
  // `mode` alone.
  c = ToolPermissionContext{};
  c.mode = "bypassPermissions";  // availability is not BaseMode's business
  EXPECT_EQ(BaseMode(c), "bypassPermissions");
}

TEST(Modes, UpdateDestinations) {
  EXPECT_EQ(RuleSourceForUpdateDestination("user"), "userSettings");
  EXPECT_EQ(RuleSourceForUpdateDestination("local"), "localSettings");
  EXPECT_EQ(RuleSourceForUpdateDestination("project"), "projectSettings");
  EXPECT_EQ(RuleSourceForUpdateDestination("session"), "session");
  // Destinations have no fallback: an unknown word and a wrongly capitalised one both give
  // nothing, so a caller has to handle the empty answer.
  EXPECT_EQ(RuleSourceForUpdateDestination("global"), std::nullopt);
  EXPECT_EQ(RuleSourceForUpdateDestination("User"), std::nullopt);
}

TEST(RuleLists, SourcesInScanOrderThenOthers) {
  // The map itself iterates cliArg before projectSettings, so the expected order can only come
  // from the scan order. userSettings has a key but an empty list and is left out, and the unknown
  // "x" follows the known sources.
  RulesBySource rules{{"session", {"a"}},
                      {"x", {"b"}},
                      {"userSettings", {}},
                      {"cliArg", {"c"}},
                      {"projectSettings", {"d"}}};
  EXPECT_EQ(OrderedSourcesWithFallback(rules),
            (std::vector<RuleSource>{"projectSettings", "cliArg", "session", "x"}));
  EXPECT_EQ(OrderedSources().size(), 7u);
  EXPECT_EQ(OrderedSources().front(), "userSettings");
  EXPECT_EQ(OrderedSources().back(), "session");
}

TEST(RuleLists, AppendUniqueAndRemove) {
  // Traced against {"a", "b"}: "b" is present, "c" is appended, the second "b" and the final "a"
  // are skipped, leaving a, b, c.
  std::vector<std::string> additions = {"b", "c", "b", "a"};
  EXPECT_EQ(AppendUniqueRuleStrings({"a", "b"}, additions),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(RemoveRuleString({"a", "b", "a", "c"}, "a"), (std::vector<std::string>{"b", "c"}));
  ToolPermissionContext c;
  c.allow_rules = {{"userSettings", {"A"}}, {"session", {"B", "C"}}};
  std::vector<std::string> all = c.AllAllowRuleStrings();
  // Sorting first keeps the test independent of the order in which the sources' lists are joined.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(c.AllDenyRuleStrings().empty());
}

TEST(Errors, TextsAndIdentity) {
  EXPECT_EQ(kErrPermissionDenied.What(), "permission denied");
  // An empty message is replaced by a standard text, while a given message is kept word for word.
  base::Error empty = NewAbortedError("");
  EXPECT_EQ(empty.What(), "aborted: permission flow terminated");
  base::Error aborted =
      NewAbortedError("Agent aborted: too many classifier denials in headless mode");
  EXPECT_EQ(aborted.What(), "Agent aborted: too many classifier denials in headless mode");
  EXPECT_TRUE(base::Is(aborted, kErrPermissionAborted));
  // Identity has to survive wrapping, because callers further up see the error with context added
  // and must still recognise an abort.
  EXPECT_TRUE(base::Is(base::Wrap(aborted, "tool"), kErrPermissionAborted));
  ASSERT_NE(base::As<AbortedError>(aborted), nullptr);
  // Abort and interrupt are separate identities; if one matched the other, a call waiting for the
  // user could be taken for a terminated flow.
  EXPECT_FALSE(base::Is(aborted, kErrInterrupted));

  Request r{.id = "r1", .tool_name = "Bash"};
  base::Error interrupted = NewInterruptedError(r);
  EXPECT_EQ(interrupted.What(), "interrupted: waiting for user confirmation");
  EXPECT_TRUE(base::Is(interrupted, kErrInterrupted));
  ASSERT_NE(base::As<InterruptedError>(interrupted), nullptr);
  // The interrupted error carries the whole request, compared here field by field, so whoever
  // catches it can put the question to the user.
  EXPECT_EQ(base::As<InterruptedError>(interrupted)->request, r);
}

TEST(RequestJson, WritesCamelCaseAndReadsBack) {
  Request r;
  r.id = "sandbox-network-1";
  r.tool_name = "WebFetch";
  r.description = "<b> & co";
  r.params = {{"domain", "example.com"}, {"port", 443}, {"sandbox_network", true}};
  auto text = json::WriteRecord(r);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(
      *text,
      R"({"id":"sandbox-network-1","toolName":"WebFetch","description":"\u003cb\u003e \u0026 co",)"
      R"("params":{"domain":"example.com","port":443,"sandbox_network":true}})");

  // The optional fields omitted above are now filled, so the round trip through InterruptInfo
  // would reveal one that is written but not read back, or the reverse.
  r.prompt_reason = "why";
  r.sandbox = tool::SandboxExecutionPlan{.enabled = true, .bypass_reason = "excludedCommand"};
  r.passthrough = true;
  r.requires_approval = true;
  InterruptInfo info{"call-1", "WebFetch", r, "approval"};
  auto info_text = json::WriteRecord(info);
  ASSERT_TRUE(info_text);
  auto parsed = json::Parse(*info_text);
  ASSERT_TRUE(parsed);
  auto back = InterruptInfoFromJSON(*parsed);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, info);
}

TEST(RequestJson, HostileInput) {
  // Wrong types, invalid UTF-8 and deep values are read without harm or refused.
  auto wrong = json::Parse(R"({"id":5})");
  ASSERT_TRUE(wrong);
  // A field of the wrong type fails the whole record; it is not replaced by a default. The same
  // holds for `params` that is not an object and for a top-level value that is not one.
  EXPECT_FALSE(RequestFromJSON(*wrong));
  auto bad_params = json::Parse(R"({"params":[1]})");
  ASSERT_TRUE(bad_params);
  EXPECT_FALSE(RequestFromJSON(*bad_params));
  EXPECT_FALSE(RequestFromJSON(json::Json::array()));

  // Two levels of the record around it: the whole value at the deepest a
  // dynamic value may be.
  std::string deep(json::kMaxValueDepth - 2, '[');
  deep += std::string(json::kMaxValueDepth - 2, ']');
  auto deep_value = json::Parse("{\"toolName\":\"Bash\xff\",\"params\":{\"x\":" + deep + "}}");
  ASSERT_TRUE(deep_value);
  auto r = RequestFromJSON(*deep_value);
  ASSERT_TRUE(r) << r.error().What();
  // The stray byte 0xFF does not fail the parse; it arrives as U+FFFD, whose UTF-8 form is EF BF
  // BD.
  EXPECT_EQ(r->tool_name, "Bash\xEF\xBF\xBD");
  // Reading at the depth limit is not enough: a request that was accepted must also be writable
  // again.
  auto again = json::WriteRecord(*r);
  EXPECT_TRUE(again);
}

TEST(RuleParser, Table) {
  struct Case {
    std::string text, tool, content;
  };
  // Outer blanks are trimmed but content is not, so "*" means the whole tool while " * " stays as
  // content. A rule splits at the first unescaped "(" and needs an unescaped ")" as its last
  // character; otherwise the entire text is the tool name. In `Bash(ls\)` the backslash escapes
  // the parenthesis, so nothing closes; in `Bash(ls\\)` the backslashes pair up, the parenthesis
  // closes and the content is `ls\`.
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"Bash", "Bash", ""},
      {"Bash()", "Bash", ""},
      {"Bash(*)", "Bash", ""},
      {"Bash( * )", "Bash", " * "},
      {"  Bash(npm test:*)  ", "Bash", "npm test:*"},
      {"FileEdit(src/**)", "Edit", "src/**"},
      {"FileWrite", "Write", ""},
      {"FileRead(x)", "Read", "x"},
      {"fileEdit(x)", "fileEdit", "x"},
      {R"(Bash(echo \(a\)))", "Bash", "echo (a)"},
      {R"(Bash(ls\))", R"(Bash(ls\))", ""},
      {"Bash(ls) more", "Bash(ls) more", ""},
      {R"(Bash(ls\\))", "Bash", "ls\\"},
      {R"(Bash\(x(y))", R"(Bash\(x)", "y"},
      {"Bash(ls", "Bash(ls", ""},
      {"mcp__srv", "mcp__srv", ""},
      {"WebFetch(domain:example.com)", "WebFetch", "domain:example.com"},
      {"(x)", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RuleValue v = ParseRule(c.text);
    EXPECT_EQ(v.tool_name, c.tool);
    EXPECT_EQ(v.content, c.content);
  }
}

TEST(RuleParser, EscapeRoundTripAndFormat) {
  // The samples mix backslashes and parentheses because their order is what an escaping mistake
  // would confuse; the last one has a NUL inside and is built with its length so that it is not
  // cut short.
  const std::string samples[] = {
      "", "a(b)c", "\\", "\\(", "((\\\\))", "x\\)y", std::string("n\0ul", 4)};
  for (const std::string& s : samples) {
    EXPECT_EQ(UnescapeRuleContent(EscapeRuleContent(s)), s);
    // A formatted rule parses back to itself.
    RuleValue v{"Bash", s};
    RuleValue back = ParseRule(FormatRuleValue(v));
    if (!s.empty()) {
      EXPECT_EQ(back, v) << s;
    }
  }
  // The input `a\(b)` becomes `a\\\(b\)`: the backslash is doubled and each parenthesis gets its
  // own. Without the doubling, unescaping could not tell a literal backslash before "(" from an
  // escape.
  EXPECT_EQ(EscapeRuleContent("a\\(b)"), "a\\\\\\(b\\)");
  EXPECT_EQ(FormatRuleValue({"Bash", ""}), "Bash");
}

TEST(RuleParser, FormatFromRequest) {
  // The tool name is fixed at "T", so the results depend on the parameters alone.
  auto rule = [](tool::Params params) {
    return FormatRuleFromRequest(Request{.tool_name = "T", .params = std::move(params)});
  };
  EXPECT_EQ(rule({{"command", "echo (x)"}}), R"(T(echo \(x\)))");
  // An empty command still settles the matter and gives the bare tool name, whereas a command that
  // is not a string, as in the next case, is passed over in favour of `file_path`.
  EXPECT_EQ(rule({{"command", ""}, {"file_path", "/a"}}), "T");
  EXPECT_EQ(rule({{"command", 5}, {"file_path", "/a/b"}}), "T(//a/b)");
  // An absolute path gains one leading slash, so "/" becomes "//" and "/a/b" becomes "//a/b"; a
  // relative path is kept as it is.
  EXPECT_EQ(rule({{"file_path", "/"}}), "T(//)");
  EXPECT_EQ(rule({{"file_path", "rel/x"}}), "T(rel/x)");
  EXPECT_EQ(rule({{"file_path", ""}}), "T");
  EXPECT_EQ(rule({{"domain", "h"}}), "T(domain:h)");
  // A URL alone contributes no content; the host has to come in as `domain`.
  EXPECT_EQ(rule({{"url", "h"}}), "T");
}

TEST(Settings, SoftDenyAndJson) {
  AutoModeSettings s{.soft_deny = std::vector<std::string>{"a"},
                     .deny = std::vector<std::string>{"b"}};
  // The two lists are joined with `soft_deny` first, and a null pointer or a missing list counts
  // as empty.
  EXPECT_EQ(NormalizedSoftDeny(&s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(NormalizedSoftDeny(nullptr), std::vector<std::string>{});
  AutoModeSettings only_deny{.deny = std::vector<std::string>{"b"}};
  EXPECT_EQ(NormalizedSoftDeny(&only_deny), std::vector<std::string>{"b"});
  // Writing keeps the lists under their own keys; the joining happens only in NormalizedSoftDeny.
  EXPECT_EQ(*json::WriteRecord(s), R"({"soft_deny":["a"],"deny":["b"]})");

  Settings p{.allow = {"Bash(ls)"}, .default_mode = "plan"};
  // The raw string needs its own delimiter because the text contains `)"`, which would end a plain
  // one.
  EXPECT_EQ(*json::WriteRecord(p), R"j({"allow":["Bash(ls)"],"defaultMode":"plan"})j");
  auto back = SettingsFromJSON(*json::Parse(*json::WriteRecord(p)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(SettingsFromJSON(*json::Parse(R"({"allow":"Bash"})")));
  EXPECT_FALSE(AutoModeSettingsFromJSON(*json::Parse(R"({"deny":[1]})")));

  // A present but empty list stays apart from an absent one (missing or null).
  auto lists =
      AutoModeSettingsFromJSON(*json::Parse(R"({"allow":[],"deny":null,"Environment":["e"]})"));
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->allow, std::vector<std::string>{});
  EXPECT_EQ(lists->deny, std::nullopt);
  EXPECT_EQ(lists->soft_deny, std::nullopt);
  // The input spells this key "Environment", so key lookup tolerates a difference in case.
  EXPECT_EQ(lists->environment, std::vector<std::string>{"e"});
  // The difference between empty and absent does not outlast writing: the empty `allow` is
  // dropped, and reading this text back would give an absent list.
  EXPECT_EQ(*json::WriteRecord(*lists), R"({"environment":["e"]})");
  EXPECT_FALSE(AutoModeSettingsFromJSON(*json::Parse(R"({"allow":"x"})")));
}

TEST(CallContext, ValuesAndAbsence) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(tool::ToolCallIDFromContext(bg), std::nullopt);
  EXPECT_EQ(PlanModeDirFromContext(bg), std::nullopt);
  EXPECT_EQ(AutoClassifierActionFromContext(bg), std::nullopt);
  EXPECT_EQ(AutoClassifierMessagesFromContext(bg), std::nullopt);
  EXPECT_EQ(AutoClassifierToolsFromContext(bg), nullptr);

  // Each With call returns a new context built on the one before, so the last `ctx` must still
  // answer for the values added first.
  base::Context ctx = tool::WithToolCallID(bg, "call-7");
  ctx = WithPlanModeDir(ctx, "/home/u/.zedod/plans");
  ctx = WithAutoClassifierAction(ctx, {"Bash", json::Json{{"command", "ls"}}});
  // Messages go in as a function and come out as the list it returns, here two default messages.
  ctx = WithAutoClassifierMessages(ctx, [] { return std::vector<message::Message>(2); });
  EXPECT_EQ(tool::ToolCallIDFromContext(ctx), "call-7");
  EXPECT_EQ(PlanModeDirFromContext(ctx), "/home/u/.zedod/plans");
  EXPECT_EQ(AutoClassifierActionFromContext(ctx)->tool_name, "Bash");
  ASSERT_NE(AutoClassifierMessagesFromContext(ctx), std::nullopt);
  EXPECT_EQ(AutoClassifierMessagesFromContext(ctx)->size(), 2u);
  EXPECT_EQ(tool::ToolCallIDFromContext(bg), std::nullopt);  // the parent is unchanged
}

}  // namespace
}  // namespace zedod::permission
