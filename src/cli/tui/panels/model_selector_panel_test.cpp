// The model picker alone: the effort each kind of model starts at and steps
// through, the efforts kept per model while moving, what Enter and Esc
// hand the opener, and the frame at ordinary and tiny sizes.
#include "cli/tui/panels/model_selector_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/core/preferences.h"
#include "cli/tui/panel/panel_test_host.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// Every size down to one column: each drawn line exactly as wide as offered
// (a frame narrower than its words wraps, so the rows may outnumber it).
void ModelTinyDraw(panel::Panel& p, std::initializer_list<int> widths,
                   std::initializer_list<int> heights) {
  for (int w : widths) {
    for (int h : heights) {
      for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(p, w, h))) {
        EXPECT_EQ(termui::StringWidth(termui::StripAnsi(l)), w) << w << "x" << h << ": " << l;
      }
    }
  }
}

struct PickerRig {
  std::vector<std::string> calls;
  std::shared_ptr<ModelSelectorPanel> panel;
  panel::testing::PanelHost host{nullptr};

  // A picker over the whole table starting on `model`, every model at the
  // effort `start` gives.
  PickerRig(std::string_view model,
            std::function<provider::ThinkingEffort(const std::string&)> start) {
    ModelPickerSpec spec;
    spec.models = provider::GetAvailableModelConfigs();
    for (size_t i = 0; i < spec.models.size(); ++i) {
      if (spec.models[i].name == model) spec.initial = static_cast<int>(i);
    }
    spec.starting_effort = std::move(start);
    spec.on_select = [this](const provider::ModelConfig& m, provider::ThinkingEffort e) {
      calls.push_back("select:" + m.name + "@" + e);
      return termui::Cmd();
    };
    spec.on_dismiss = [this] {
      calls.push_back("dismiss");
      return termui::Cmd();
    };
    panel = std::make_shared<ModelSelectorPanel>(std::move(spec));
    host = panel::testing::PanelHost(panel);
  }
  void Press(std::initializer_list<K> keys) {
    for (K k : keys) host.Press(k);
  }
  // The thinking line as drawn at 80 × 24.
  std::string ThinkingLine() {
    for (const std::string& l : host.Draw(80, 24).lines) {
      if (l.find("Thinking") != std::string::npos) return l.substr(0, l.find_last_not_of(' ') + 1);
    }
    return "";
  }
};

provider::ThinkingEffort PickerFixed(const std::string&) { return "medium"; }

TEST(ModelSelectorPanelTest, EffortsStartClampedAndStepWithWrapping) {
  i18n::Set("en");
  const struct {
    std::string model, start;
    std::vector<K> keys;
    std::string shown, effort;
  } cases[] = {
      // Always on: no arrows, and ←→ change nothing.
      {"auto", "low", {}, "  Thinking: always on", "high"},
      {"auto", "high", {K::kLeft, K::kRight, K::kRight}, "  Thinking: always on", "high"},
      // Exactly "off" and "high": "high" reads "on", and ←→ toggle.
      {"alibaba/qwen-3.7-max", "high", {}, "  Thinking: ← on → (←→ to change)", "high"},
      {"alibaba/qwen-3.7-max", "high", {K::kRight}, "  Thinking: ← off → (←→ to change)", "off"},
      {"alibaba/qwen-3.7-max",
       "high",
       {K::kLeft, K::kLeft},
       "  Thinking: ← on → (←→ to change)",
       "high"},
      // No list of its own: low, medium, high, wrapping both ways.
      {"anthropic/ziruva-meridian-4.6",
       "medium",
       {K::kRight},
       "  Thinking: ← high → (←→ to change)",
       "high"},
      {"anthropic/ziruva-meridian-4.6",
       "medium",
       {K::kRight, K::kRight},
       "  Thinking: ← low → (←→ to change)",
       "low"},
      {"anthropic/ziruva-meridian-4.6",
       "low",
       {K::kLeft},
       "  Thinking: ← high → (←→ to change)",
       "high"},
      // An effort the model does not list shows as its highest one.
      {"openai/gpt-5.5", "max", {}, "  Thinking: ← xhigh → (←→ to change)", "xhigh"},
      {"openai/gpt-5.5", "max", {K::kRight}, "  Thinking: ← low → (←→ to change)", "low"},
      {"anthropic/ziruva-apex-4.8",
       "max",
       {K::kLeft},
       "  Thinking: ← xhigh → (←→ to change)",
       "xhigh"},
      {"deepseek/deepseek-v4-pro", "off", {}, "  Thinking: ← off → (←→ to change)", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " from " + c.start);
    PickerRig r(c.model, [&](const std::string&) { return c.start; });
    for (K k : c.keys) r.host.Press(k);
    EXPECT_EQ(r.ThinkingLine(), c.shown);
    r.host.Press(K::kEnter);
    EXPECT_EQ(r.calls, std::vector<std::string>{"select:" + c.model + "@" + c.effort});
  }
}

TEST(ModelSelectorPanelTest, EachModelKeepsItsOwnEffortWhileMovingAndAsksOnce) {
  i18n::Set("en");
  std::vector<std::string> asked;
  PickerRig r("openai/gpt-5.5", [&](const std::string& m) {
    asked.push_back(m);
    return provider::ThinkingEffort("medium");
  });
  r.Press({K::kRight, K::kDown, K::kLeft, K::kLeft, K::kUp});
  EXPECT_EQ(r.ThinkingLine(), "  Thinking: ← high → (←→ to change)");
  r.Press({K::kTab});
  EXPECT_EQ(r.ThinkingLine(), "  Thinking: ← minimal → (←→ to change)");
  r.Press({K::kShiftTab});
  r.host.Draw(80, 24);
  EXPECT_EQ(asked, (std::vector<std::string>{"openai/gpt-5.5", "google/gemini-3.5-flash"}));
  r.Press({K::kEnter});
  EXPECT_EQ(r.calls, std::vector<std::string>{"select:openai/gpt-5.5@high"});
}

TEST(ModelSelectorPanelTest, ASavedEffortTheModelDoesNotSupportGivesWayToItsDefault) {
  localenv::testing::TempDir home;
  SaveThinkingEffortForModel(home.path(), "openai/gpt-5.5", "max");
  SaveThinkingEffortForModel(home.path(), "google/gemini-3.5-flash", "minimal");
  const std::string h = home.path();
  PickerRig r("openai/gpt-5.5", [h](const std::string& m) { return DefaultThinkingEffort(h, m); });
  EXPECT_EQ(r.ThinkingLine(), "  Thinking: ← medium → (←→ to change)");
  r.Press({K::kDown});
  EXPECT_EQ(r.ThinkingLine(), "  Thinking: ← minimal → (←→ to change)");
}

TEST(ModelSelectorPanelTest, MovesStopAtTheEndsEnterAndEscAnswer) {
  i18n::Set("en");
  const size_t n = provider::GetAvailableModelConfigs().size();
  PickerRig r("auto", PickerFixed);
  r.Press({K::kUp, K::kShiftTab});
  EXPECT_EQ(r.panel->Choice(), 0);
  for (size_t i = 0; i < n + 3; ++i) r.Press({K::kDown});
  EXPECT_EQ(r.panel->Choice(), static_cast<int>(n) - 1);
  r.host.Type("q");
  r.host.Send(termui::KeyMsg{.type = K::kEnter, .runes = U"\r", .paste = true});
  EXPECT_TRUE(r.calls.empty());
  r.Press({K::kEsc});
  EXPECT_EQ(r.calls, std::vector<std::string>{"dismiss"});
}

TEST(ModelSelectorPanelTest, FrameListsTheModelsWithTheCursorOnTheChoice) {
  i18n::Set("en");
  PickerRig r("auto", PickerFixed);
  const std::vector<std::string> screen = r.host.Screen(80, 24);
  ASSERT_GE(screen.size(), 6u);
  EXPECT_EQ(screen[1], "  Select model:");
  EXPECT_EQ(screen[3], "  › Auto (1M) (auto-selects the best model)");
  EXPECT_EQ(screen[4], "    Ziruva Apex 4.8 (1M) (anthropic/ziruva-apex-4.8)");
  EXPECT_EQ(screen.back(), "  ↑↓ model  ←→ thinking  Enter confirm  Esc cancel");
  // Every size, the tiniest included, draws inside the area offered.
  ModelTinyDraw(*r.panel, {1, 2, 5, 10, 20, 80}, {1, 2, 3, 10, 24});
  r.host.DrawAtSizes({60, 80, 200}, {10, 24});
}

}  // namespace
}  // namespace zedod::cli::tui::core
