// The session over a real UI program (no terminal): in the direct Anthropic
// mode, which has no workspace to choose, SetProgram starts what the choice
// would (the scheduler, the replay of a resumed conversation); an agent
// event before SetProgram reaches nobody.
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/app/ui_test_util.h"
#include "cli/tui/core/workspace.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

class ProgramTest : public AppFixture {};

TEST_F(ProgramTest, ADirectResumeReplaysOnceTheProgramRuns) {
  testing::Watchdog watchdog("ADirectResumeReplaysOnceTheProgramRuns");
  std::string id;
  {
    auto first = Make(Options());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->RunTurn({message::TextBlock{"remember-this"}}));
    id = first->SessionID();
    first->Close();
  }
  AppOptions o = Options();
  o.resume_id = id;
  o.anthropic_api_key = "sk-ant-direct";
  o.auth.reset();
  auto app = Make(std::move(o));
  ASSERT_NE(app, nullptr);
  ASSERT_FALSE(app->Messages().empty());
  // Before the program: dropped, no error.
  app->HandleEvent(event::Event(event::UsageUpdateEvent{.input_tokens = 1}));

  testing::RecordingModel model;
  bool replay = false;
  model.on = [&](const platform::termui::Msg& m) -> platform::termui::Cmd {
    if (!m.Is<core::ResumeStartMsg>()) return nullptr;
    replay = true;
    return platform::termui::Quit();
  };
  testing::DiscardOutput out;
  platform::termui::Program program(model, testing::NoTerminal(&out));
  app->SetProgram(program);
  EXPECT_TRUE(app->CronStarted());
  ASSERT_TRUE(program.Run().has_value());
  EXPECT_TRUE(replay);
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
