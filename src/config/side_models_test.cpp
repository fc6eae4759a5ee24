/*
 * Checks how settings parsed from JSON become an ordered list of model names: a head, then
 * fallbacks, then the main model as the tail. SideFromText feeds JSON text to the resolving and
 * merging functions under test, and a null settings pointer stands for having no section at all.
 * The last two tests cover merging one layer over another and the JSON form itself.
 */
#include "config/side_models.h"

#include <gtest/gtest.h>

#include "provider/model_config.h"

namespace zedod::config {
namespace {

using Chain = std::vector<std::string>;

// A refused section records a failure and yields default settings, so the calling test runs on and
// reports its other checks too.
SideModelSettings SideFromText(std::string_view text) {
  auto value = base::json::Parse(text);
  EXPECT_TRUE(value.has_value());
  auto s = SideModelSettingsFromJSON(*value);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : SideModelSettings{};
}

TEST(SideModelChainTest, Table) {
  // Expected names are read from the provider, so the rows survive a change of the built-in
  // models. at(1) throws if there are fewer than two fallbacks.
  const std::string d = provider::DefaultSideModel();
  const std::string f1 = provider::DefaultSideFallbacks().at(0);
  const std::string f2 = provider::DefaultSideFallbacks().at(1);
  const std::string m = "main-model";
  // The head is the role's own value, else "default", else the built-in model; generalPurpose
  // ignores "default". The first of two equal names keeps its place: with rename and tail both
  // "main-model", the result is main-model, f1, f2.
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // absent: no section anywhere
    std::string role;
    std::string tail;
    Chain want;
  } cases[] = {
      {"no section", std::nullopt, "rename", m, {d, f1, f2, m}},
      {"default only", R"({"default":"X"})", "presence", m, {"X", f1, f2, m}},
      {"own fallback replaces built-in", R"({"fallback":["A"]})", "memoryReview", m, {d, "A", m}},
      {"tail duplicate dropped", R"({"rename":"main-model"})", "rename", m, {m, f1, f2}},
      {"fallback repeats head",
       R"({"fallback":[")" + d + R"(","A"]})",
       "memoryReview",
       m,
       {d, "A", m}},
      {"empty main model", std::nullopt, "rename", "", {d, f1, f2}},
      {"general purpose unset with fallback",
       R"({"fallback":["A"]})",
       "generalPurpose",
       m,
       {"A", m}},
      {"general purpose unset", R"({"default":"X"})", "generalPurpose", m, {m}},
      {"unknown role", R"({"default":"X"})", "somethingElse", m, {"X", f1, f2, m}},
      {"unknown role no default", R"({})", "somethingElse", m, {d, f1, f2, m}},
      {"empty entries dropped", R"({"fallback":["", "A", "A"]})", "permission", m, {d, "A", m}},
      // Names reach the router resolved: an alias, a retired name and the
      // pseudo model as the models they stand for, repeats after resolution
      // dropped.
      {"alias as head",
       R"({"memoryReview":"meridian"})",
       "memoryReview",
       m,
       {"anthropic/ziruva-meridian-4.6", f1, f2, m}},
      {"auto and a retired name",
       R"({"default":"auto","fallback":["apex46","openai/gpt-5.4","apex"]})",
       "rename",
       m,
       {provider::ResolveRouting("auto"), "anthropic/ziruva-apex-4.7", "openai/gpt-5.5", m}},
      {"alias of the tail dropped",
       R"({"rename":"apex"})",
       "rename",
       "anthropic/ziruva-apex-4.7",
       {"anthropic/ziruva-apex-4.7", f1, f2}},
      {"unknown name kept", R"({"permission":"vendor/new-model"})", "permission", m,
       {"vendor/new-model", f1, f2, m}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that no row inherits settings. It stays absent for nullopt,
    // which keeps "no section" apart from an empty object.
    std::optional<SideModelSettings> s;
    if (c.settings) s = SideFromText(*c.settings);
    EXPECT_EQ(ResolveChain(SideModelsOrNull(s), c.role, c.tail), c.want) << c.name;
  }
}

TEST(SideModelChainTest, GeneralPurposeAndConfigured) {
  const std::string f1 = provider::DefaultSideFallbacks().at(0);
  const std::string f2 = provider::DefaultSideFallbacks().at(1);
  SideModelSettings with_default = SideFromText(R"({"default":"X"})");
  // An empty chain means the role has no value of its own. ResolveChain differs: for the same
  // settings the table expects the tail alone.
  EXPECT_TRUE(ResolveGeneralPurposeChain(&with_default, "M").empty());
  EXPECT_TRUE(ResolveGeneralPurposeChain(nullptr, "M").empty());
  SideModelSettings gp = SideFromText(R"({"generalPurpose":"B"})");
  EXPECT_EQ(ResolveGeneralPurposeChain(&gp, "M"), (Chain{"B", f1, f2, "M"}));

  // "default" counts as configuring an ordinary role, but not general purpose.
  EXPECT_TRUE(RoleConfigured(&with_default, kRolePermission));
  EXPECT_FALSE(RoleConfigured(&with_default, kRoleGeneralPurpose));
  EXPECT_TRUE(RoleConfigured(&gp, kRoleGeneralPurpose));
  EXPECT_FALSE(RoleConfigured(&gp, kRoleRename));
  EXPECT_FALSE(RoleConfigured(nullptr, kRoleRename));

  EXPECT_EQ(ResolveChainWithHead(nullptr, "H", "M"), (Chain{"H", f1, f2, "M"}));
  // With an empty head the fallbacks are left out too, and only the tail remains.
  EXPECT_EQ(ResolveChainWithHead(nullptr, "", "M"), (Chain{"M"}));
}

TEST(SideModelChainTest, Merge) {
  std::optional<SideModelSettings> merged;
  // Merging null must not create a section.
  MergeSideModelSettings(merged, nullptr);
  EXPECT_FALSE(merged.has_value());

  SideModelSettings user = SideFromText(R"({"default":"U","fallback":["A","B"],"rename":"R"})");
  SideModelSettings local = SideFromText(R"({"default":"","fallback":["X"]})");
  // Order matters: the later layer wins. Its empty "default" leaves "U", its list replaces A, B
  // whole instead of extending it, and the rename it lacks stays "R".
  MergeSideModelSettings(merged, &user);
  MergeSideModelSettings(merged, &local);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->default_model, "U");
  EXPECT_EQ(merged->fallback, (Chain{"X"}));
  EXPECT_EQ(merged->rename, "R");
  // The inputs stay as they were.
  EXPECT_EQ(user.fallback, (Chain{"A", "B"}));

  // An empty list counts as unset, so a later layer cannot clear the fallbacks this way.
  SideModelSettings empty_fallback = SideFromText(R"({"fallback":[]})");
  MergeSideModelSettings(merged, &empty_fallback);
  EXPECT_EQ(merged->fallback, (Chain{"X"}));
}

TEST(SideModelChainTest, ParseErrorsAndKeys) {
  // Valid JSON with a string where a list belongs: parsing succeeds, and the conversion must
  // refuse it.
  auto wrong = base::json::Parse(R"({"fallback":"A"})");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(SideModelSettingsFromJSON(*wrong).has_value());
  // Keys match without regard to letter case.
  EXPECT_EQ(SideFromText(R"({"MemoryReview":"Q"})").memory_review, "Q");
  auto written = base::json::WriteRecord(SideFromText(R"({"fallback":["a"],"rename":"r"})"));
  ASSERT_TRUE(written.has_value());
  // The exact text shows that unset members are omitted, not written as empty strings.
  EXPECT_EQ(*written, R"({"fallback":["a"],"rename":"r"})");
}

}  // namespace
}  // namespace zedod::config
