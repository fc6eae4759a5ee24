// Side questions over the session's agent and the loopback gateway: the
// answer reaches the UI model's side-question panel, an answer to an older
// question is dropped, a failure shows in the panel with its escapes made
// visible, nothing is added to the conversation, and a question still
// waiting for the model ends when the session closes.
#include <thread>

#include "cli/tui/app/app_test_support.h"
#include "cli/tui/app/ui_test_util.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/panel/static_panel.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;

// The side-question panel as the UI model sees it.
class SideAnswerPanel final : public panel::StaticPanel, public core::SideQuestionPanel {
 public:
  SideAnswerPanel() : StaticPanel({"btw"}, "btw") {}
  const std::vector<std::string>& History() const override { return history; }
  void SetResponse(std::string a) override { answers.push_back(std::move(a)); }
  void SetError(std::string e) override { errors.push_back(std::move(e)); }
  void SetFrame(int) override {}
  std::vector<std::string> history;
  std::vector<std::string> answers;
  std::vector<std::string> errors;
};

class SideQuestionTest : public AppFixture {};

TEST_F(SideQuestionTest, AnswersReachTheirPanelAndOlderOnesAreDropped) {
  testing::Watchdog watchdog("AnswersReachTheirPanelAndOlderOnesAreDropped");
  {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest& r) {
      if (r.body.find("third?") != std::string::npos) {
        return Response::Error(
            400,
            "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
            "\"bad \x1b[2J\"}}");
      }
      const bool second = r.body.find("second?") != std::string::npos;
      return Response::Sse(fakegateway::AnthropicTextBody(second ? "Fresh there!" : "Stale"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  std::unique_ptr<core::Model> m = NewModel(*app);
  m->Update(platform::termui::WindowSizeMsg{80, 24});
  auto panel = std::make_shared<SideAnswerPanel>();
  m->active_panel = panel;

  // The user asks, then asks again before the first answer is in.
  panel->history = {"first?"};
  m->Update(core::BtwSpinnerStartMsg{});
  const platform::termui::Msg older = app->SideQuestionCmd("first?")();
  panel->history.push_back("second?");
  const platform::termui::Msg newer = app->SideQuestionCmd("second?")();

  m->Update(older);
  EXPECT_TRUE(panel->answers.empty());
  EXPECT_FALSE(m->spinner.Has("btw"));
  m->Update(core::BtwSpinnerStartMsg{});
  m->Update(newer);
  EXPECT_EQ(panel->answers, std::vector<std::string>{"Fresh there!"});
  EXPECT_FALSE(m->spinner.Has("btw"));

  // A failing model call ends in the panel's error, escapes in caret form.
  panel->history.push_back("third?");
  m->Update(core::BtwSpinnerStartMsg{});
  m->Update(app->SideQuestionCmd("third?")());
  ASSERT_EQ(panel->errors.size(), 1u);
  EXPECT_NE(panel->errors[0].find("^[[2J"), std::string::npos) << panel->errors[0];
  EXPECT_EQ(panel->errors[0].find('\x1b'), std::string::npos);
  EXPECT_FALSE(m->spinner.Has("btw"));

  // Each question went to the model; none was added to the conversation.
  EXPECT_EQ(CallsWith("first?"), 1u);
  EXPECT_EQ(CallsWith("second?"), 1u);
  EXPECT_TRUE(app->Messages().empty());
  app->Close();
}

TEST_F(SideQuestionTest, AQuestionStillWaitingEndsWhenTheSessionCloses) {
  testing::Watchdog watchdog("AQuestionStillWaitingEndsWhenTheSessionCloses");
  {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest&) {
      return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  platform::termui::Msg result;
  std::thread asking([&] { result = app->SideQuestionCmd("anyone?")(); });
  ASSERT_TRUE(WaitForCall("anyone?"));
  app->Close();
  asking.join();
  const auto* msg = result.As<core::BtwResultMsg>();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->question, "anyone?");
  EXPECT_TRUE(msg->err.has_value());
}

}  // namespace
}  // namespace zedod::cli::tui::app
