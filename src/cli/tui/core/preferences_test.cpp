/*
 * Checks the stored preferences against real files in a temporary home folder, and the effort
 * cycle and labels through tables of cases. The fixture plants and reads files directly, so a test
 * can start from malformed content and see the exact bytes left behind. Many expected values rest
 * on the provider's model table (which ids are offered or retired, and their efforts), so a change
 * there can call for new expectations here.
 */
#include "cli/tui/core/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/i18n/i18n.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::core {
namespace {

using localenv::testing::ModeOf;
using localenv::testing::Slurp;
using localenv::testing::TempDir;

class PreferencesTest : public ::testing::Test {
 protected:
  // Bypasses SavePreference, so the folder and file get default modes; the tests that check modes
  // therefore let the code under test create them.
  void Write(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(home_ / ".zedod");
    std::ofstream(home_ / (".zedod/" + std::string(name)), std::ios::binary) << text;
  }
  std::string Read(std::string_view name) { return Slurp(home_ / (".zedod/" + std::string(name))); }
  bool Exists(std::string_view name) {
    return std::filesystem::exists(home_ / (".zedod/" + std::string(name)));
  }
  TempDir home_;
};

// The first row's newline survives only if an accepted id is not saved again, since saving would
// write the trimmed text. The "bad" row gives its length, 5, because a plain C string would end at
// the embedded null.
TEST_F(PreferencesTest, StartModelRepairsTheStoredChoice) {
  struct Case {
    std::optional<std::string> stored;  // none: no file
    std::string want_model;
    std::optional<std::string> want_file;  // none: still no file
  } cases[] = {
      {"openai/gpt-5.5\n", "openai/gpt-5.5", "openai/gpt-5.5\n"},  // kept as it was
      {"anthropic/ziruva-apex-4.6", "anthropic/ziruva-apex-4.7", "anthropic/ziruva-apex-4.7"},
      {"vendor/gone", "auto", "auto"},
      {std::string("bad\0\xff", 5), "auto", "auto"},
      {"anthropic/ziruva-breeze-4.5", "auto", "auto"},  // in the table but not offered
      {"  \n", "auto", "  \n"},                         // blank: no choice, nothing written
      {std::nullopt, "auto", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row starts without the folder, so no earlier file is picked up and the last row can
    // show that not even the folder gets created.
    std::filesystem::remove_all(home_ / ".zedod");
    if (c.stored) Write(kPrefModel, *c.stored);
    EXPECT_EQ(DefaultModel(home_.path()).name, c.want_model) << c.want_model;
    if (c.want_file) {
      EXPECT_EQ(Read(kPrefModel), *c.want_file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(home_ / ".zedod")) << "nothing written without a choice";
    }
  }
}

// The two saves return nothing to check: they pass by returning quietly. The effort save starts
// from an empty map, as the load fails, and stops at the missing path.
TEST_F(PreferencesTest, WithoutAHomeFolderNothingIsReadOrWritten) {
  EXPECT_EQ(DefaultModel("").name, "auto");
  EXPECT_EQ(DefaultThinkingEffort("", "openai/gpt-5.5"), "medium");
  EXPECT_EQ(DefaultThinkingEffort("", "vendor/unknown"), "medium");
  EXPECT_FALSE(LoadPreference("", kPrefVoiceInput).has_value());
  SavePreference("", kPrefVoiceInput, "true");
  SaveThinkingEffortForModel("", "openai/gpt-5.5", "high");
  EXPECT_FALSE(PreferencePath("", kPrefModel).has_value());
}

TEST_F(PreferencesTest, SavedFilesArePrivateAndHoldTheValueAsItIs) {
  SavePreference(home_.path(), kPrefVoiceInput, "true");
  EXPECT_EQ(ModeOf(home_ / ".zedod"), 0700u);
  EXPECT_EQ(ModeOf(home_ / ".zedod/voice_input"), 0600u);
  EXPECT_EQ(Read(kPrefVoiceInput), "true");
  SavePreference(home_.path(), kPrefVoiceInput, "false");
  EXPECT_EQ(Read(kPrefVoiceInput), "false");
}

// LoadPreference only trims, so the comparison with "true" is made here and is case-sensitive. The
// empty file still counts as a successful read.
TEST_F(PreferencesTest, VoiceInputIsOnOnlyForTrue) {
  struct Case {
    std::string text;
    bool on;
  } cases[] = {{"true\n", true}, {" true ", true}, {"True", false}, {"1", false}, {"", false}};
  for (const Case& c : cases) {
    Write(kPrefVoiceInput, c.text);
    auto got = LoadPreference(home_.path(), kPrefVoiceInput);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got == "true", c.on) << c.text;
  }
}

// Each save reads back the file of the one before, so three entries show that merging works. The
// exact text also shows key order despite the order of saving, "<" left unescaped, and no entry
// for the empty id.
TEST_F(PreferencesTest, EffortMapKeepsOtherModelsAndIsCompactAndSorted) {
  SaveThinkingEffortForModel(home_.path(), "openai/gpt-5.5", "medium");
  SaveThinkingEffortForModel(home_.path(), "anthropic/ziruva-apex-4.7", "high");
  SaveThinkingEffortForModel(home_.path(), "", "low");  // no model: nothing
  SaveThinkingEffortForModel(home_.path(), "vendor/<gone>", "low");
  EXPECT_EQ(Read(kPrefThinkingEfforts),
            R"({"anthropic/ziruva-apex-4.7":"high","openai/gpt-5.5":"medium","vendor/<gone>":"low"})");
  EXPECT_EQ(ModeOf(home_ / ".zedod/thinking_efforts.json"), 0600u);
  EXPECT_EQ(DefaultThinkingEffort(home_.path(), "anthropic/ziruva-apex-4.7"), "high");
}

// Covers truncated JSON, an array, a value that is not a string, and 100000 nested brackets, which
// the parser has to reject without running out of stack. The save afterwards leaves just the new
// entry.
TEST_F(PreferencesTest, ACorruptEffortMapCountsAsAbsentAndIsReplaced) {
  for (std::string bad : {std::string("{\"a\":"), std::string("[1,2]"), std::string("{\"a\":3}"),
                          std::string(100000, '[')}) {
    Write(kPrefThinkingEfforts, bad);
    EXPECT_FALSE(LoadThinkingEffortsMap(home_.path()).has_value());
    EXPECT_EQ(DefaultThinkingEffort(home_.path(), "openai/gpt-5.5"), "medium");
    SaveThinkingEffortForModel(home_.path(), "openai/gpt-5.5", "high");
    EXPECT_EQ(Read(kPrefThinkingEfforts), R"({"openai/gpt-5.5":"high"})");
  }
}

// An unsupported entry does not spoil its neighbour in the same map. The model with no entry gives
// "xhigh", so the fallback is its own default, not the fixed "medium".
TEST_F(PreferencesTest, AStoredEffortTheModelLacksGivesTheModelsDefault) {
  Write(kPrefThinkingEfforts, R"({"openai/gpt-5.5":"max","anthropic/ziruva-apex-4.7":"low"})");
  EXPECT_EQ(DefaultThinkingEffort(home_.path(), "openai/gpt-5.5"), "medium");
  EXPECT_EQ(DefaultThinkingEffort(home_.path(), "anthropic/ziruva-apex-4.7"), "low");
  EXPECT_EQ(DefaultThinkingEffort(home_.path(), "anthropic/ziruva-apex-4.8"), "xhigh");
}

// An effort outside the list gives the first entry whatever the step: "" with -1 yields "off",
// where stepping back from "off" would wrap to "high".
TEST(EffortCycleTest, StepsWrapBothWays) {
  struct Case {
    std::string model, current;
    int step;
    std::string want;
  } cases[] = {
      {"vendor/unknown", "high", +1, "low"},   // the default cycle low, medium, high
      {"vendor/unknown", "low", -1, "high"},
      {"vendor/unknown", "max", +1, "low"},    // not in the list: the first
      {"vendor/unknown", "medium", +1, "high"},
      {"anthropic/ziruva-apex-4.7", "max", +1, "low"},
      {"anthropic/ziruva-apex-4.7", "low", -1, "max"},
      {"alibaba/qwen-3.7-max", "off", +1, "high"},
      {"alibaba/qwen-3.7-max", "", -1, "off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CycleEffort(c.model, c.current, c.step), c.want) << c.model << " " << c.current;
  }
}

// The three-effort row holds both off and high, yet keeps "high", because the switch wording needs
// a list of exactly two.
TEST(EffortLabelTest, OffHighModelsReadAsASwitch) {
  i18n::Set("en");
  struct Case {
    std::string model, effort, want;
  } cases[] = {
      {"alibaba/qwen-3.7-max", "high", "on"},   // efforts exactly off and high
      {"alibaba/qwen-3.7-max", "off", "off"},
      {"alibaba/qwen-3.7-max", "", "off"},
      {"deepseek/deepseek-v4-pro", "high", "high"},  // off, high and max: no switch
      {"google/gemini-3.5-flash", "high", "high"},
      {"anthropic/ziruva-apex-4.7", "max", "max"},
      {"anthropic/ziruva-apex-4.7", "xhigh", "xhigh"},
      {"openai/gpt-5.5", "medium", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffortLabelForModel(c.model, c.effort), c.want) << c.model << " " << c.effort;
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
