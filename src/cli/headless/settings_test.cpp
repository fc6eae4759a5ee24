// Permission mode, tool lists, the run's engine, the model and the system
// prompt of a headless run.
#include <gtest/gtest.h>

#include "cli/headless/headless.h"
#include "permission/engine.h"

namespace zedod::cli::headless {
namespace {

TEST(ParseToolList, SplitsOutsideParentheses) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Commas and spaces split only outside parentheses, and empty pieces are dropped. In "Bash(a,
  // (b) c))), Edit" two closing brackets are surplus, and the comma after them must still split.
  // An unclosed bracket keeps the rest of the string as one entry.
  std::vector<Case> cases = {
      {"Bash(git log:*), Read", {"Bash(git log:*)", "Read"}},
      {"", {}},
      {" ,, Read Write", {"Read", "Write"}},
      {"Bash(a, (b) c))), Edit", {"Bash(a, (b) c)))", "Edit"}},
      {"Bash(unclosed, x", {"Bash(unclosed, x"}},
      {"Read(ü/ß), Grep", {"Read(ü/ß)", "Grep"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseToolList(c.in), c.want) << c.in;
}

TEST(ResolvePermissionMode, FlagsAndRefusal) {
  struct Case {
    bool skip;
    std::string mode;
    std::string want;  // "" for an error
  };
  // The skip flag wins over a mode given beside it: true with "plan" gives "bypassPermissions".
  // Names must match exactly, so "Plan" and the short form "bypass" are refused.
  std::vector<Case> cases = {
      {false, "", "default"},  {false, "acceptEdits", "acceptEdits"}, {false, "plan", "plan"},
      {false, "auto", "auto"}, {true, "plan", "bypassPermissions"},   {false, "Plan", ""},
      {false, "bypass", ""},
  };
  for (const auto& c : cases) {
    HeadlessOptions o;
    o.skip_permissions = c.skip;
    o.permission_mode = c.mode;
    auto got = ResolvePermissionMode(o);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().What(),
                "invalid --permission-mode \"" + c.mode +
                    "\" (valid: default, acceptEdits, bypassPermissions, plan, auto)");
    } else {
      ASSERT_TRUE(got) << c.mode;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Fills in just the two settings these tests vary: the mode from the settings files and the ban on
// bypassing permissions.
config::MergedConfig Settings(std::string mode, bool bypass_disabled) {
  config::MergedConfig s;
  s.perm_ctx.mode = std::move(mode);
  s.bypass_mode_disabled = bypass_disabled;
  return s;
}

TEST(BuildPermissionEngine, BypassFromEitherFlagHonoursTheBan) {
  HeadlessOptions by_mode;
  by_mode.permission_mode = "bypassPermissions";
  auto engine = BuildPermissionEngine(Settings("default", false), by_mode, "/p", "/h");
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->GetMode(), "bypassPermissions");
  EXPECT_TRUE((*engine)->PermissionContext().is_bypass_available);

  // The ban makes the build fail outright; it does not quietly fall back to the settings' mode.
  auto banned = BuildPermissionEngine(Settings("default", true), by_mode, "/p", "/h");
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().What(),
            "--permission-mode bypassPermissions is disabled by settings.json "
            "(bypassPermissions=disable)");

  // With both flags set the error names the skip flag, since that is the one that decided the
  // mode.
  HeadlessOptions skip;
  skip.skip_permissions = true;
  skip.permission_mode = "plan";
  auto skipped = BuildPermissionEngine(Settings("default", true), skip, "/p", "/h");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().What(),
            "--dangerously-skip-permissions is disabled by settings.json "
            "(bypassPermissions=disable)");
}

TEST(BuildPermissionEngine, PlanModeStartsThroughThePlanSwitch) {
  HeadlessOptions o;
  o.permission_mode = "plan";
  // The settings' mode differs from "plan" so that the last check can tell whether it was
  // remembered. Setting the mode directly to "plan" would leave ExitPlanMode nothing to return to.
  auto engine = BuildPermissionEngine(Settings("acceptEdits", false), o, "/p", "/h");
  ASSERT_TRUE(engine);
  EXPECT_TRUE((*engine)->IsInPlanMode());
  EXPECT_EQ((*engine)->GetMode(), "plan");
  (*engine)->ExitPlanMode();
  EXPECT_EQ((*engine)->GetMode(), "acceptEdits");
}

TEST(BuildPermissionEngine, SettingsModeStaysWithoutFlagsAndToolListsGoUnderCliArg) {
  HeadlessOptions o;
  o.allowed_tools = "Bash(git log:*), Read";
  o.disallowed_tools = "Write";
  auto engine = BuildPermissionEngine(Settings("acceptEdits", false), o, "/p", "/h");
  ASSERT_TRUE(engine);
  auto ctx = (*engine)->PermissionContext();
  EXPECT_EQ(ctx.mode, "acceptEdits");
  // A headless run has nobody to answer a prompt, so the engine is told to avoid them.
  EXPECT_TRUE(ctx.should_avoid_prompts);
  // The flag's string is split by the same rules as ParseToolList: the space inside "Bash(git
  // log:*)" does not break the rule in two.
  EXPECT_EQ(ctx.allow_rules["cliArg"], (std::vector<std::string>{"Bash(git log:*)", "Read"}));
  EXPECT_EQ(ctx.deny_rules["cliArg"], (std::vector<std::string>{"Write"}));

  // An explicit "default" is not the same as no flag: it replaces the "acceptEdits" of the
  // settings, which an empty value above left in force.
  o.permission_mode = "default";
  auto explicit_default = BuildPermissionEngine(Settings("acceptEdits", false), o, "/p", "/h");
  ASSERT_TRUE(explicit_default);
  EXPECT_EQ((*explicit_default)->GetMode(), "default");
}

TEST(ResolveModel, AliasesTableNamesMigrationsAndUnknown) {
  // An empty name means "auto". A short alias expands to a full name, and the 4.6 name is moved on
  // to 4.7, while the breeze 4.5 name is returned unchanged.
  EXPECT_EQ(*ResolveModel(""), "auto");
  EXPECT_EQ(*ResolveModel("apex"), "anthropic/ziruva-apex-4.7");
  EXPECT_EQ(*ResolveModel("anthropic/ziruva-apex-4.6"), "anthropic/ziruva-apex-4.7");
  EXPECT_EQ(*ResolveModel("anthropic/ziruva-breeze-4.5"), "anthropic/ziruva-breeze-4.5");
  auto unknown = ResolveModel("nope");
  ASSERT_FALSE(unknown);
  // Only the start of the message and one alias are checked, so the list of valid names can grow
  // without breaking the test.
  EXPECT_EQ(unknown.error().What().rfind("unknown model \"nope\" (valid: ", 0), 0u);
  EXPECT_NE(unknown.error().What().find("apex, "), std::string::npos);
}

TEST(ThinkingEffort, ClampsWithAWarningAndDefaults) {
  auto [kept, none] = ResolveAndClampThinkingEffort("off", "openai/gpt-5.5");
  EXPECT_EQ(kept, "off");
  EXPECT_EQ(none, "");
  auto [clamped, warning] = ResolveAndClampThinkingEffort("max", "openai/gpt-5.5");
  // The level fallen back to is not fixed here, only that it is no longer "max". The warning must
  // name the same level that was returned.
  EXPECT_NE(clamped, "max");
  EXPECT_EQ(warning,
            "Warning: --thinking-effort=max is not supported by model openai/gpt-5.5; "
            "falling back to " +
                clamped + "\n");
  // With no effort asked for and a model that is not known, the result is "medium" and there is no
  // warning.
  auto [dflt, quiet] = ResolveAndClampThinkingEffort("", "nobody/unknown");
  EXPECT_EQ(dflt, "medium");
  EXPECT_EQ(quiet, "");
}

TEST(VendorOf, PrefixBeforeTheFirstSlash) {
  EXPECT_EQ(VendorOf("openai/gpt-5.5"), "openai");
  EXPECT_EQ(VendorOf("auto"), "anthropic");
  // An empty prefix counts as no vendor, so "/x" gets the same fallback as a name without a slash.
  EXPECT_EQ(VendorOf("/x"), "anthropic");
}

TEST(DurableCron, TrimmedAndCaseless) {
  // The variable is read again on each call, so changing it between the checks takes effect.
  // Surrounding spaces and case are ignored, but "2" does not count as yes.
  setenv("ZEDOD_ENABLE_DURABLE_CRON", " Yes ", 1);
  EXPECT_TRUE(DurableCronEnabled());
  setenv("ZEDOD_ENABLE_DURABLE_CRON", "2", 1);
  EXPECT_FALSE(DurableCronEnabled());
  // Also keeps the setting from leaking into later tests of the same process.
  unsetenv("ZEDOD_ENABLE_DURABLE_CRON");
  EXPECT_FALSE(DurableCronEnabled());
}

TEST(SystemBlocks, OverrideHeadlessTextAndAppend) {
  HeadlessOptions o;
  o.system_prompt_override = "only this";
  auto over = BuildSystemBlocks(base::Context::Background(), "/p", "/d", "/h", "auto", o);
  ASSERT_EQ(over.size(), 1u);
  // An override replaces the whole prompt, headless text included, and leaves a single cacheable
  // block.
  EXPECT_EQ(over[0], (provider::SystemBlock{"only this", true}));

  HeadlessOptions a;
  a.append_system_prompt = "extra rules";
  auto blocks = BuildSystemBlocks(base::Context::Background(), "/p", "/d", "/h", "openai/gpt-5.5", a);
  ASSERT_EQ(blocks.size(), 2u);
  // Only the first block is marked for caching; the memory path, the headless section and the
  // appended text sit in the second one.
  EXPECT_TRUE(blocks[0].cache);
  EXPECT_FALSE(blocks[1].cache);
  EXPECT_NE(blocks[1].text.find("/d/memory/MEMORY.md"), std::string::npos);
  // The caller's text must come last, one blank line after the end of the headless section, so the
  // test compares the block's final characters.
  const std::string tail =
      "- Asking questions will block execution indefinitely since no one will respond.\n\n"
      "extra rules";
  ASSERT_GE(blocks[1].text.size(), tail.size());
  EXPECT_EQ(blocks[1].text.substr(blocks[1].text.size() - tail.size()), tail);
  EXPECT_NE(blocks[1].text.find("\n\n# Headless mode\n\nYou are running in headless"),
            std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::headless
