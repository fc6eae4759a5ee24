// Plan mode switched from the prompt, through the real App against the
// loopback gateway: /plan puts the engine in plan mode in the same update
// step (no event comes back through the UI queue), the next request
// carries the plan reminder, a Write outside the plan folder is refused,
// and /plan again returns to the mode held before. Also the App's mode
// operations.
#include <filesystem>
#include <future>

#include "base/json.h"
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/requests/prompt_msgs.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;
using testing::ToolCallStream;
namespace termui = platform::termui;

// Refuses every permission request the checker shows, as a user pressing
// "No" would. The checker holds the messenger, so the messenger holds the
// checker weakly.
class RefusingMessenger final : public core::Messenger {
 public:
  explicit RefusingMessenger(const std::shared_ptr<core::TUIChecker>& checker)
      : checker_(checker) {}
  void Send(termui::Msg msg) override {
    if (const auto* r = msg.As<core::PermissionRequestMsg>()) {
      ++asked;
      tools.push_back(r->req.tool_name);
      if (auto checker = checker_.lock()) (void)checker->Respond(false, r->seq);
    }
  }
  std::atomic<int> asked{0};
  std::vector<std::string> tools;

 private:
  std::weak_ptr<core::TUIChecker> checker_;
};

class PlanModeTest : public AppFixture {};

TEST_F(PlanModeTest, PlanCommandReachesTheModelAndRefusesWrites) {
  WriteFile(home() + "/.zedod/settings.json", R"({"permissions":{"defaultMode":"auto"}})");
  const std::string target = cwd() + "/out.txt";
  {
    std::lock_guard lock(mu_);
    handler = [&](const RecordedRequest& r) {
      if (r.body.find("plan-prompt") != std::string::npos &&
          r.body.find("tool_result") == std::string::npos) {
        base::json::Json input = {{"file_path", target}, {"content", "x"}};
        return Response::Sse(ToolCallStream("toolu_plan_1", "Write", input.dump()), 0);
      }
      return Response::Sse(fakegateway::AnthropicTextBody("done"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  auto messenger = std::make_shared<RefusingMessenger>(app->Prompts().checker);
  app->Prompts().checker->SetProgram(messenger);
  auto m = NewModel(*app);
  ASSERT_EQ(m->input_mode, core::InputMode::kAuto);

  m->composer.SetValue("/plan");
  (void)m->Update(termui::Msg(termui::KeyMsg{.type = termui::KeyType::kEnter}));
  EXPECT_EQ(m->input_mode, core::InputMode::kPlan);
  EXPECT_TRUE(app->PermEngine().IsInPlanMode());
  EXPECT_EQ(app->CurrentModeProp(), "plan");

  auto turn = std::async(std::launch::async, [&] {
    return app->RunTurn({message::TextBlock{"plan-prompt"}});
  });
  if (turn.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    app->CancelTurn();
    ADD_FAILURE() << "the turn did not end";
  }
  const base::Status st = turn.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(messenger->tools, std::vector<std::string>{"Write"});
  EXPECT_GE(CallsWith("Plan mode is active."), 1u);

  // /plan again: back to auto, the mode held before plan mode.
  m->composer.SetValue("/plan");
  (void)m->Update(termui::Msg(termui::KeyMsg{.type = termui::KeyType::kEnter}));
  EXPECT_EQ(m->input_mode, core::InputMode::kAuto);
  EXPECT_EQ(app->PermEngine().GetMode(), "auto");
  app->Close();
}

TEST_F(PlanModeTest, ModeOperations) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  struct Case {
    std::string set;
    std::string mode;
  } cases[] = {{"plan", "default"},      {"auto", "auto"},
               {"acceptEdits", "acceptEdits"}, {"", "default"},
               {"bogus\n", "default"},  {"default", "default"}};
  for (const Case& c : cases) {
    app->SetPermissionMode("auto");
    app->SetPermissionMode(c.set);
    EXPECT_EQ(app->PermissionContext().mode, c.mode) << c.set;
  }
  app->SetPermissionMode("acceptEdits");
  EXPECT_EQ(app->CurrentModeProp(), "acceptEdits");
  app->SetPlanMode(true);
  EXPECT_EQ(app->CurrentModeProp(), "plan");
  EXPECT_EQ(app->PermissionContext().pre_plan_mode, "acceptEdits");
  app->SetPlanMode(false);
  EXPECT_EQ(app->PermissionContext().mode, "acceptEdits");
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
