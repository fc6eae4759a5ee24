// The Explore shadow against the loopback gateway: in a "dev" build a
// finished Explore request runs again as a background task on the shadow
// model; another version, another sub-agent or a prompt without text
// launches none.
#include "cli/tui/app/app_test_support.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;
using testing::ToolCallStream;

class ExploreShadowTest : public AppFixture {
 protected:
  // The main turn asks for one Explore run, then ends; every other call
  // answers "ok".
  void ScriptExplore() {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest& r) {
      if (r.body.find("shadow-prompt-go") != std::string::npos &&
          r.body.find("tool_result") == std::string::npos) {
        return Response::Sse(
            ToolCallStream("call_1", "Agent",
                           R"({"description":"look","prompt":"find the parser","subagent_type":"Explore"})"),
            0);
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  // Model calls whose "model" field names the shadow model.
  size_t ShadowCalls() const {
    size_t n = 0;
    for (const auto& r : gateway_.Requests()) {
      const auto body = base::json::Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("model", "").find("deepseek-v4-pro") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST_F(ExploreShadowTest, ADevBuildRepeatsAnExploreRequestOnTheShadowModel) {
  ScriptExplore();
  AppOptions o = Options();
  o.version = "dev";
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"shadow-prompt-go"}}));
  ASSERT_TRUE(WaitForCall("deepseek-v4-pro"));
  EXPECT_GE(ShadowCalls(), 1u);
  bool prompt_sent = false;
  for (const auto& r : gateway_.Requests()) {
    if (r.body.find("deepseek-v4-pro") != std::string::npos) {
      prompt_sent = prompt_sent || r.body.find("find the parser") != std::string::npos;
    }
  }
  EXPECT_TRUE(prompt_sent);
  app->Close();
}

TEST_F(ExploreShadowTest, NoShadowForOtherVersionsOtherAgentsOrAPromptWithoutText) {
  ScriptExplore();
  for (std::string version : {"1.2.3", "preview"}) {
    AppOptions o = Options();
    o.version = version;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->RunTurn({message::TextBlock{"shadow-prompt-go"}}));
    app->Close();  // joins any launch under way
  }
  AppOptions o = Options();
  o.version = "preview-7";
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  const base::Context ctx = base::Context::Background();
  app->LaunchExploreShadow(ctx, "Explore", "sub_1",
                           {message::ImageBlock{}, message::TextBlock{""}});
  app->LaunchExploreShadow(ctx, "general-purpose", "sub_2", {message::TextBlock{"look"}});
  app->Close();
  EXPECT_EQ(ShadowCalls(), 0u);
}

}  // namespace
}  // namespace zedod::cli::tui::app
