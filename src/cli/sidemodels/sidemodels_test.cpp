/*
 * Pins the side-model experiment to fixed values: hash buckets, the model each bucket selects, the
 * full chains, and the direct-mode filter. The session names were chosen for the buckets they hash
 * to, so a change in the hash, the key format or the built-in model list shows up as failures
 * here.
 */
#include "cli/sidemodels/sidemodels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zedod::cli::sidemodels {
namespace {

using Chain = std::vector<std::string>;

// The first three stand for the built-in side models in their list order, which decides the bucket
// range each one gets; kMain plays the session's own model.
const std::string kDeepseek = "deepseek/deepseek-v4-pro";
const std::string kGemini = "google/gemini-3.5-flash";
const std::string kQwen = "alibaba/qwen-3.7-max";
const std::string kMain = "anthropic/ziruva-apex-4.8";

// An empty text leaves the starting value untouched, which gives 61. The long run of 0xff bytes
// checks that the result stays under 100 after many wrapping multiplications.
TEST(SideExperimentTest, BucketIsFnv1aModulo100) {
  EXPECT_EQ(Bucket(""), 61u);  // 2166136261 % 100
  EXPECT_EQ(Bucket("a"), 20u);
  EXPECT_EQ(Bucket("session-0:permission"), 15u);
  EXPECT_EQ(Bucket("session-0:permission"), Bucket("session-0:permission"));
  // The purpose is part of the key, so one session can land in different buckets for different
  // purposes.
  EXPECT_NE(Bucket("session-0:permission"), Bucket("session-0:rename"));
  EXPECT_LT(Bucket(std::string(100000, '\xff')), 100u);
}

TEST(SideExperimentTest, Chains) {
  config::SideModelSettings permission{.permission = "p/own"};
  config::SideModelSettings only_default{.default_model = "d/def"};
  config::SideModelSettings only_fallback{.fallback = {"f/1", "f/2"}};
  struct Case {
    std::string name;
    const config::SideModelSettings* settings;
    std::string session;  // buckets for "permission": 0 -> 15, 9 -> 58, 1 -> 66, 5 -> 94
    std::string purpose;
    std::string main;
    Chain want;
  };
  // The expected chains share one shape: the head, then the fallbacks, then the main model, with
  // no model twice. With session-9 and kGemini as main, bucket 58 picks kGemini, which then
  // appears neither as a fallback nor at the end. With an empty main model in bucket 94 there is
  // no head; the built-in fallbacks are not used and the chain is empty, while fallbacks from the
  // settings still apply.
  const Case cases[] = {
      {"bucket 0-29",
       nullptr,
       "session-0",
       "permission",
       kMain,
       {kDeepseek, kGemini, kQwen, kMain}},
      {"bucket 30-59", nullptr, "session-9", "permission", kMain, {kGemini, kQwen, kMain}},
      {"bucket 60-89", nullptr, "session-1", "permission", kMain, {kQwen, kGemini, kMain}},
      {"bucket 90-99", nullptr, "session-5", "permission", kMain, {kMain, kGemini, kQwen}},
      {"main model is the head's model",
       nullptr,
       "session-9",
       "permission",
       kGemini,
       {kGemini, kQwen}},
      {"bucket 90-99, no main model", nullptr, "session-5", "permission", "", {}},
      {"bucket 90-99, no main model, settings' fallbacks",
       &only_fallback,
       "session-5",
       "permission",
       "",
       {"f/1", "f/2"}},
      {"the role's own model decides",
       &permission,
       "session-5",
       "permission",
       kMain,
       {"p/own", kGemini, kQwen, kMain}},
      {"another role's model plays no part",
       &permission,
       "session-0",
       "rename",
       kMain,
       {kDeepseek, kGemini, kQwen, kMain}},
      {"the default decides for a side role",
       &only_default,
       "session-5",
       "permission",
       kMain,
       {"d/def", kGemini, kQwen, kMain}},
      {"but not for generalPurpose",
       &only_default,
       "session-4",
       "generalPurpose",
       kMain,
       {kMain, kGemini, kQwen}},
      {"settings' fallbacks replace the built-in ones",
       &only_fallback,
       "session-0",
       "permission",
       kMain,
       {kDeepseek, "f/1", "f/2", kMain}},
  };
  // The case name is printed on a mismatch, since all cases share this one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveChain(c.settings, c.session, c.purpose, c.main), c.want) << c.name;
  }
}

// Covers each range once, with buckets 15, 58, 66 and 94, apart from the fallbacks that
// ResolveChain adds.
TEST(SideExperimentTest, PickModelFollowsTheBucket) {
  EXPECT_EQ(PickModel("session-0", "permission", kMain), kDeepseek);
  EXPECT_EQ(PickModel("session-9", "permission", kMain), kGemini);
  EXPECT_EQ(PickModel("session-1", "permission", kMain), kQwen);
  EXPECT_EQ(PickModel("session-5", "permission", kMain), kMain);
}

}  // namespace
}  // namespace zedod::cli::sidemodels

namespace zedod::cli::sidemodels {
namespace {

// Direct mode keeps only what the user's Anthropic endpoint serves.
TEST(SideExperimentTest, ReachableChainInDirectMode) {
  // Mixes the edge cases in: an id without a vendor and one with an empty vendor ("/odd") both
  // count as Anthropic, while an empty id does not.
  const std::vector<std::string> full = {"deepseek/deepseek-v4-pro", "google/gemini-3.5-flash",
                                         "anthropic/ziruva-breeze-4.5", "ziruva-apex-4-8",
                                         "/odd", "", "openai/gpt-5.5"};
  // Outside direct mode nothing is filtered, not even the empty id.
  EXPECT_EQ(ReachableChain(full, false), full);
  // The survivors keep their relative order, which matters because the chain is a list of
  // preference.
  EXPECT_EQ(ReachableChain(full, true),
            (std::vector<std::string>{"anthropic/ziruva-breeze-4.5", "ziruva-apex-4-8", "/odd"}));
  // Only other vendors: the purpose is off.
  EXPECT_TRUE(ReachableChain({"deepseek/deepseek-v4-pro", "alibaba/qwen-3.7-max"}, true).empty());
  // The default chain of a session on an Anthropic model ends in that model.
  EXPECT_EQ(ReachableChain(ResolveChain(nullptr, "session-0", "permission",
                                        "anthropic/ziruva-apex-4.8"),
                           true),
            (std::vector<std::string>{"anthropic/ziruva-apex-4.8"}));
}

}  // namespace
}  // namespace zedod::cli::sidemodels
