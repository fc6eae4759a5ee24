// Model switching against the loopback gateway: a switch to a smaller window
// while the conversation is past its summary threshold keeps the summarizer
// on the old model for the next summary; a larger window switches at once;
// a second switch while one waits is measured against the waiting window;
// the summarizer's output limit; the choice remembered; the context estimate
// following the routed model's vendor.
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/core/preferences.h"
#include "message/utils.h"
#include "prompt/prompt.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

constexpr std::string_view kSwitchWide = "anthropic/ziruva-apex-4.8";     // 1,000,000 tokens
constexpr std::string_view kSwitchNarrow = "anthropic/ziruva-apex-4.7";   // 200,000 tokens
constexpr std::string_view kSwitchMiddle = "openai/gpt-5.5";              // 272,000 tokens

provider::ModelConfig SwitchConfig(std::string_view id) { return *provider::GetModelConfig(id); }

class ModelSwitchTest : public AppFixture {
 protected:
  // A session on `model` holding about `tokens` tokens of conversation.
  std::unique_ptr<App> Start(std::string_view model, int64_t tokens) {
    WriteFile(home() + "/.zedod/model", model);
    auto app = Make(Options());
    if (app == nullptr) return nullptr;
    std::vector<message::Message> messages;
    const int64_t per_message = 10000;
    for (int64_t i = 0; i * per_message < tokens; ++i) {
      messages.push_back(message::Message{
          .role = std::string(i % 2 == 0 ? message::kRoleUser : message::kRoleAssistant),
          .content = {message::TextBlock{std::string(per_message * 3, 'a' + i % 26)}}});
    }
    app->Agent().SetMessages(message::MessageList(std::move(messages)));
    return app;
  }

  // The "model" field of the summary requests the gateway saw.
  std::vector<std::string> SummaryModels() const {
    std::vector<std::string> out;
    for (const auto& r : gateway_.Requests()) {
      if (r.body.find("write a detailed summary of the conversation") == std::string::npos) continue;
      const auto body = base::json::Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("model")) out.push_back(body["model"].get<std::string>());
    }
    return out;
  }
};

TEST_F(ModelSwitchTest, ANarrowerWindowKeepsTheSummarizerUntilTheNextSummary) {
  auto app = Start(kSwitchWide, 260000);
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->SummarizerModel(), kSwitchWide);
  app->SwitchModel(SwitchConfig(kSwitchNarrow), "high");
  EXPECT_EQ(app->ModelID(), kSwitchNarrow);
  EXPECT_EQ(app->ContextWindow(), 200000);
  EXPECT_EQ(app->Agent().Model(), kSwitchNarrow);
  EXPECT_EQ(app->Agent().PendingSummaryWindow(), 1000000);
  EXPECT_EQ(app->SummarizerModel(), kSwitchWide);

  // The turn compacts first: its summary is still the wide model's.
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"next-question"}}));
  const std::vector<std::string> summaries = SummaryModels();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].ends_with("ziruva-apex-4.8")) << summaries[0];
  EXPECT_EQ(app->Agent().PendingSummaryWindow(), 0);
  // The turn's end (the UI, once the summary was reported) finishes it.
  app->FinishModelSwitch();
  EXPECT_EQ(app->SummarizerModel(), kSwitchNarrow);
  app->Close();
}

TEST_F(ModelSwitchTest, AWiderWindowOrASmallConversationSwitchesAtOnce) {
  {
    auto app = Start(kSwitchNarrow, 150000);
    ASSERT_NE(app, nullptr);
    app->SwitchModel(SwitchConfig("auto"), "high");
    EXPECT_EQ(app->SummarizerModel(), kSwitchWide);  // the pseudo model's route
    EXPECT_EQ(app->Agent().PendingSummaryWindow(), 0);
    EXPECT_EQ(app->Agent().Model(), kSwitchWide);
    app->Close();
  }
  {
    auto app = Start(kSwitchWide, 20000);
    ASSERT_NE(app, nullptr);
    app->SwitchModel(SwitchConfig(kSwitchNarrow), "high");
    EXPECT_EQ(app->SummarizerModel(), kSwitchNarrow);
    EXPECT_EQ(app->Agent().PendingSummaryWindow(), 0);
    app->Close();
  }
}

TEST_F(ModelSwitchTest, ASecondSwitchIsMeasuredAgainstThePendingWindow) {
  auto app = Start(kSwitchWide, 260000);
  ASSERT_NE(app, nullptr);
  app->SwitchModel(SwitchConfig(kSwitchNarrow), "high");
  ASSERT_EQ(app->Agent().PendingSummaryWindow(), 1000000);
  // Wider than the model in between, narrower than the waiting window, and
  // still past its own threshold: the switch keeps waiting.
  app->SwitchModel(SwitchConfig(kSwitchMiddle), "medium");
  EXPECT_EQ(app->Agent().PendingSummaryWindow(), 1000000);
  EXPECT_EQ(app->SummarizerModel(), kSwitchWide);
  // Back to the wide model: nothing to wait for.
  app->SwitchModel(SwitchConfig(kSwitchWide), "high");
  EXPECT_EQ(app->Agent().PendingSummaryWindow(), 0);
  EXPECT_EQ(app->SummarizerModel(), kSwitchWide);
  app->Close();
}

TEST_F(ModelSwitchTest, TheSummarizerWritesAtMostTwentyThousandTokens) {
  auto app = Start(kSwitchWide, 0);
  ASSERT_NE(app, nullptr);
  struct Case {
    int max_tokens;
    int want;
  } cases[] = {{64000, 20000}, {8192, 8192}, {0, 20000}, {19999, 19999}};
  for (const Case& c : cases) {
    provider::ModelConfig model = SwitchConfig(kSwitchMiddle);
    model.max_tokens = c.max_tokens;
    app->SwitchModel(model, "medium");
    EXPECT_EQ(app->SummarizerMaxTokens(), c.want) << c.max_tokens;
    EXPECT_EQ(app->Agent().MaxTokens(), c.max_tokens);
  }
  app->Close();
}

TEST_F(ModelSwitchTest, TheChoiceIsRememberedClampedAndTracked) {
  auto app = Start(kSwitchWide, 0);
  ASSERT_NE(app, nullptr);
  app->SwitchModel(SwitchConfig(kSwitchMiddle), "max");  // above what the model offers
  EXPECT_EQ(app->ThinkingEffort(), "xhigh");
  EXPECT_EQ(app->Agent().ModelSettingsSnapshot().thinking_effort, "xhigh");
  EXPECT_EQ(core::LoadPreference(home(), core::kPrefModel).value_or(""), kSwitchMiddle);
  EXPECT_EQ(core::DefaultThinkingEffort(home(), kSwitchMiddle), "xhigh");
  const auto changed = tracker->Named("action_model_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].props["from_model"], kSwitchWide);
  EXPECT_EQ(changed[0].props["to_model"], kSwitchMiddle);
  app->Close();
  // The next session starts where this one left off.
  auto next = Make(Options());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ModelID(), kSwitchMiddle);
  EXPECT_EQ(next->ThinkingEffort(), "xhigh");
  next->Close();
}

TEST_F(ModelSwitchTest, TheSystemPromptFollowsTheVendorTheEnvironmentStays) {
  auto app = Start(kSwitchWide, 0);
  ASSERT_NE(app, nullptr);
  const std::vector<provider::SystemBlock> before = app->Agent().System();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].text, prompt::SystemPromptFor("anthropic"));
  app->SwitchModel(SwitchConfig(kSwitchMiddle), "medium");
  const std::vector<provider::SystemBlock> after = app->Agent().System();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].text, prompt::SystemPromptFor("openai"));
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(app->Agent().ModelSettingsSnapshot().system, after);
  app->Close();
}

TEST_F(ModelSwitchTest, TheEstimateDropsReasoningTheRoutedVendorWouldNotGet) {
  auto app = Start("auto", 0);
  ASSERT_NE(app, nullptr);
  message::Message reply{.role = std::string(message::kRoleAssistant),
                         .content = {message::ThinkingBlock{std::string(30000, 't'), "sig"},
                                     message::TextBlock{"done"}}};
  reply.meta = message::MessageMeta{.provider = "anthropic"};
  app->Agent().SetMessages(message::MessageList(std::vector<message::Message>{
      message::NewUserMessage("q"), reply}));
  const int on_auto = app->EstimateContextTokens();  // "auto" routes to an Anthropic model
  EXPECT_GE(on_auto, 10000);
  app->SwitchModel(SwitchConfig(kSwitchMiddle), "medium");
  EXPECT_LT(app->EstimateContextTokens(), 100);
  app->SwitchModel(SwitchConfig("auto"), "high");
  EXPECT_EQ(app->EstimateContextTokens(), on_auto);
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
