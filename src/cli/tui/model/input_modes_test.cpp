// Input modes over the real permission engine: Shift+Tab's cycle with and
// without bypass, /plan and its return to the pre-plan mode, and the mode
// mapping both ways.
#include "cli/tui/model/input_modes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/static_panel.h"
#include "permission/engine.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// The session's side as the App has it, over a real engine: plan mode is
// switched like the agent switches it (nothing when already so).
class EngineModes final : public ModeHost {
 public:
  explicit EngineModes(std::string mode, bool bypass)
      : engine(permission::ToolPermissionContext{.mode = std::move(mode),
                                                 .is_bypass_available = bypass},
               permission::SourceRoots{}, "/tmp", "/tmp", nullptr) {}
  PermissionModeState PermissionContext() const override {
    const auto ctx = engine.PermissionContext();
    return {engine.GetMode(), ctx.is_bypass_available, ctx.pre_plan_mode};
  }
  void SetPermissionMode(std::string_view mode) override { engine.SetMode(mode); }
  void SetPlanMode(bool on) override {
    ++plan_switches;
    if (on == engine.IsInPlanMode()) return;
    on ? engine.EnterPlanMode() : engine.ExitPlanMode();
  }
  std::string CurrentModeProp() const override { return engine.GetMode(); }
  void SetModeProp(std::string_view prop) override { props.emplace_back(prop); }

  permission::Engine engine;
  int plan_switches = 0;
  std::vector<std::string> props;
};

struct ModeSession {
  StaticAppInfo app;
  EngineModes modes;
  Model m{app};
  ModeSession(std::string mode, bool bypass) : modes(std::move(mode), bypass) {
    m.modes = &modes;
    m.SyncInputModeFromPermissionState();
  }
  // Presses Shift+Tab `n` times; the engine's mode after each.
  std::vector<std::string> Cycle(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      (void)m.CycleInputMode();
      out.push_back(modes.engine.GetMode());
    }
    return out;
  }
};

using Modes = std::vector<std::string>;

TEST(InputModes, ShiftTabCyclesInStepWithTheEngine) {
  {
    ModeSession s("default", true);
    EXPECT_EQ(s.Cycle(4), (Modes{"bypassPermissions", "auto", "plan", "default"}));
    EXPECT_EQ(s.m.input_mode, InputMode::kDefault);
    EXPECT_EQ(s.modes.props, (Modes{"bypassPermissions", "auto", "plan", "default"}));
  }
  {
    ModeSession s("default", false);
    EXPECT_EQ(s.Cycle(3), (Modes{"auto", "plan", "default"}));
  }
  {
    // Bypass shown though no longer available: the first entry of the cycle.
    ModeSession s("default", false);
    s.m.input_mode = InputMode::kBypass;
    EXPECT_EQ(s.Cycle(1), (Modes{"auto"}));
  }
  {
    // Leaving plan mode by Shift+Tab ends in default even from auto.
    ModeSession s("auto", false);
    EXPECT_EQ(s.Cycle(2), (Modes{"plan", "default"}));
  }
}

TEST(InputModes, AcceptEditsShowsAsAuto) {
  ModeSession s("acceptEdits", false);
  EXPECT_EQ(s.m.input_mode, InputMode::kAuto);
  EXPECT_EQ(s.m.composer.Placeholder(), i18n::T("input.auto"));
  EXPECT_EQ(s.Cycle(1), (Modes{"plan"}));
  EXPECT_EQ(s.m.composer.Placeholder(), i18n::T("input.plan"));
}

TEST(InputModes, PlanCommandReturnsToThePrePlanMode) {
  ModeSession s("auto", false);
  (void)s.m.TogglePlanMode();
  EXPECT_EQ(s.m.input_mode, InputMode::kPlan);
  EXPECT_EQ(s.modes.engine.GetMode(), "plan");
  (void)s.m.TogglePlanMode();
  EXPECT_EQ(s.m.input_mode, InputMode::kAuto);
  EXPECT_EQ(s.modes.engine.GetMode(), "auto");
  EXPECT_EQ(s.m.composer.Placeholder(), i18n::T("input.auto"));
}

TEST(InputModes, NotDuringATurnNorWithAPanel) {
  ModeSession s("default", true);
  s.m.running = true;
  EXPECT_EQ(s.Cycle(1), (Modes{"default"}));
  s.m.running = false;
  s.m.active_panel = std::make_shared<panel::StaticPanel>(std::vector<std::string>{});
  EXPECT_EQ(s.Cycle(1), (Modes{"default"}));
  EXPECT_EQ(s.modes.plan_switches, 0);
}

TEST(InputModes, Mapping) {
  struct Case {
    std::string mode;
    InputMode want;
  } cases[] = {{"default", InputMode::kDefault},       {"acceptEdits", InputMode::kAuto},
               {"auto", InputMode::kAuto},             {"plan", InputMode::kPlan},
               {"bypassPermissions", InputMode::kBypass}, {"", InputMode::kDefault},
               {"Plan", InputMode::kDefault},          {std::string("plan\0", 5), InputMode::kDefault}};
  for (const Case& c : cases) EXPECT_EQ(InputModeForPermissionMode(c.mode), c.want) << c.mode;
  EXPECT_EQ(PlaceholderForInputMode(static_cast<InputMode>(7)), i18n::T("input.default"));
}

}  // namespace
}  // namespace zedod::cli::tui::core
