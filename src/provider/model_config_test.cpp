/*
 * Pins the model table and the effort rules to concrete values, so an edit to the table shows up
 * as a failed expectation. The first tests follow a name through alias lookup, retirement, routing
 * and vendor lookup, then check what is offered; the last two check how an effort is accepted,
 * replaced or defaulted for a model. The tests share no state and need no order, since the
 * functions read fixed data. Unknown names appear throughout, because each lookup has a defined
 * answer for them.
 */
#include "provider/model_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zedod::provider {
namespace {

// The flag separates known from unknown names, not changed from unchanged ones: "auto" and a
// current table name come back as they went in, yet with true. "apex46" resolves although
// AliasNames does not list it.
TEST(ModelTableTest, ResolveAlias) {
  struct Case {
    std::string in;
    std::string want;
    bool known;
  };
  const std::vector<Case> cases = {
      {"apex", "anthropic/ziruva-apex-4.7", true},
      {"apex48", "anthropic/ziruva-apex-4.8", true},
      {"meridian", "anthropic/ziruva-meridian-4.6", true},
      {"breeze", "anthropic/ziruva-breeze-4.5", true},
      {"apex46", "anthropic/ziruva-apex-4.7", true},
      {"anthropic/ziruva-apex-4.6", "anthropic/ziruva-apex-4.7", true},
      {"auto", "auto", true},
      {"anthropic/ziruva-breeze-4.5", "anthropic/ziruva-breeze-4.5", true},
      {"openai/gpt-5.4", "openai/gpt-5.5", true},
      {"acme/unknown-1", "acme/unknown-1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAlias(c.in), std::make_pair(c.want, c.known)) << c.in;
  }
}

TEST(ModelTableTest, UpgradeRoutingAndScheme) {
  // The second element says whether a replacement happened. Feeding the result "z-ai/glm-5.2" back
  // in gives false, so upgrading twice is harmless here.
  EXPECT_EQ(UpgradeRetiredModel("z-ai/glm-5.1"), std::make_pair(std::string("z-ai/glm-5.2"), true));
  EXPECT_EQ(UpgradeRetiredModel("z-ai/glm-5.2"),
            std::make_pair(std::string("z-ai/glm-5.2"), false));
  // An alias is not a retired name, so it passes through even though ResolveAlias knows it.
  EXPECT_EQ(UpgradeRetiredModel("apex"), std::make_pair(std::string("apex"), false));

  EXPECT_EQ(ResolveRouting("auto"), "anthropic/ziruva-apex-4.8");
  EXPECT_EQ(ResolveRouting("openai/gpt-5.5"), "openai/gpt-5.5");
  // Routing does not look through aliases either, which is why a user's choice must have its alias
  // resolved before it is routed.
  EXPECT_EQ(ResolveRouting("apex"), "apex");

  // The vendor ends at the first slash, so "a/b/c" gives "a". In "/odd" that part is empty, which
  // counts as no vendor.
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"openai/gpt-5.5", "openai"},
                                                        {"ziruva-apex", "anthropic"},
                                                        {"/odd", "anthropic"},
                                                        {"", "anthropic"},
                                                        {"a/b/c", "a"}}) {
    EXPECT_EQ(SchemeOf(in), want) << in;
  }
}

TEST(ModelTableTest, OfferedModels) {
  std::vector<ModelConfig> offered = GetAvailableModelConfigs();
  // Must stop the test on failure, because front() and back() below are undefined on an empty
  // vector. The count changes with each model added to or taken from the offer.
  ASSERT_EQ(offered.size(), 11u);
  EXPECT_EQ(offered.front().name, "auto");
  EXPECT_TRUE(offered.front().IsPseudo());
  EXPECT_EQ(offered.back().name, "moonshotai/kimi-k2.7-code");
  EXPECT_TRUE(std::none_of(offered.begin(), offered.end(), [](const ModelConfig& m) {
    return m.name == "anthropic/ziruva-breeze-4.5";
  }));
  // A model can be in the table without being offered: lookup by name still finds this one.
  ASSERT_NE(GetModelConfig("anthropic/ziruva-breeze-4.5"), nullptr);
  EXPECT_EQ(GetModelConfig("apex"), nullptr);  // aliases are not table names

  std::vector<std::string> aliases = AliasNames();
  // AliasNames promises no order, so the list is sorted before it is compared.
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"apex", "apex47", "apex48", "breeze", "meridian"}));

  EXPECT_EQ(DefaultSideModel(), "deepseek/deepseek-v4-pro");
  EXPECT_EQ(DefaultSideFallbacks(),
            (std::vector<std::string>{"google/gemini-3.5-flash", "alibaba/qwen-3.7-max"}));
}

// A refused effort becomes the model's highest, even when that is far above the request: "low" on
// the kimi model turns into "high". An unknown model is held to low, medium, high, so "max" drops
// to "high" while "low" stays.
TEST(ThinkingEffortTest, Clamp) {
  struct Case {
    std::string model;
    std::string effort;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-5.5", "max", "xhigh"},
      {"anthropic/ziruva-meridian-4.6", "xhigh", "high"},
      {"moonshotai/kimi-k2.7-code", "low", "high"},
      {"anthropic/ziruva-apex-4.7", "minimal", "max"},  // highest, not nearest
      {"anthropic/ziruva-apex-4.7", "medium", "medium"},
      {"deepseek/deepseek-v4-pro", "off", "off"},
      {"moonshotai/kimi-k2.7-code", "off", "off"},
      {"z-ai/glm-5.2", "", ""},
      {"acme/unknown", "max", "high"},
      {"acme/unknown", "low", "low"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampThinkingEffort(c.model, c.effort), c.want) << c.model << " " << c.effort;
  }
}

TEST(ThinkingEffortTest, SupportDefaultsAndFlags) {
  // Whether "off" counts as supported depends on the model, whereas clamping leaves "off" alone
  // for all models. A false here therefore does not mean that "off" gets replaced.
  EXPECT_FALSE(IsThinkingEffortSupported("anthropic/ziruva-meridian-4.6", "off"));
  EXPECT_TRUE(IsThinkingEffortSupported("anthropic/ziruva-breeze-4.5", "off"));
  EXPECT_EQ(SupportedThinkingEfforts("acme/unknown"),
            (std::vector<ThinkingEffort>{"low", "medium", "high"}));
  EXPECT_EQ(DefaultThinkingEffortFor("anthropic/ziruva-meridian-4.6"), "medium");
  EXPECT_EQ(DefaultThinkingEffortFor("acme/unknown"), "medium");
  EXPECT_EQ(DefaultThinkingEffortFor("anthropic/ziruva-apex-4.8"), "xhigh");

  EXPECT_FALSE(ThinkingEffortEnabled(""));
  EXPECT_FALSE(ThinkingEffortEnabled("off"));
  EXPECT_TRUE(ThinkingEffortEnabled("minimal"));

  EXPECT_EQ(ThinkingEffortFlagValues(),
            (std::vector<std::string>{"off", "minimal", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(ParseThinkingEffortFlag("xhigh"), std::optional<ThinkingEffort>("xhigh"));
  // Matching is case-sensitive, and the empty text that elsewhere means "not set" is refused as a
  // flag value.
  EXPECT_EQ(ParseThinkingEffortFlag("High"), std::nullopt);
  EXPECT_EQ(ParseThinkingEffortFlag(""), std::nullopt);
}

}  // namespace
}  // namespace zedod::provider
