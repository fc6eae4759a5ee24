// The preference commands as the prompt runs them: /models and /language
// hand their pickers callbacks (driven here directly), /voice and
// /suggestion switch at once; a summary after a model switch finishes the
// switch at the turn's end.
#include <gtest/gtest.h>

#include "cli/i18n/i18n.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/preferences.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panels/picker_requests.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// The session side of the preference commands, recording each call.
class RecordingPrefHost final : public PreferenceHost, public VoiceHost {
 public:
  // Model and effort are joined with "@", so one string comparison in a test checks both arguments
  // of the call.
  void SwitchModel(const provider::ModelConfig& model, provider::ThinkingEffort effort) override {
    switches.push_back(model.name + "@" + effort);
  }
  // Counted instead of flagged, so a second finish for the same switch would show up in the test.
  void FinishModelSwitch() override { ++finishes; }
  void SetVoiceInput(bool on) override { voice = on; }
  void SetSuggestions(bool on) override { suggestions = on; }
  bool VoiceInputEnabled() const override { return voice; }
  std::unique_ptr<voice::Recorder> NewRecorder() override { return nullptr; }
  base::Result<std::string> Token() const override { return std::string(); }
  std::string APIBaseURL() const override { return {}; }
  void SendAsync(termui::Msg) override {}

  std::vector<std::string> switches;
  int finishes = 0;
  bool voice = false;
  // Starts on, unlike voice, so the first /suggestion turns it off while the first /voice turns it
  // on.
  bool suggestions = true;
};

// A picker that shows nothing and ignores keys.
class BlankPickerPanel final : public Panel {
 public:
  panel::PanelSpec Spec(const panel::PanelContext&) override { return {}; }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
};

// One prompt session over a temporary home. The model is declared after the two hosts it points
// to, so it is destroyed before them.
struct PrefSession {
  localenv::testing::TempDir home;
  StaticAppInfo app;
  testing::RecordingHost turns;
  RecordingPrefHost host;
  std::unique_ptr<Model> m;
  std::vector<std::string> printed;
  PrefSession() {
    // The language is process-wide state and the tests compare English text, so it is set before
    // the model is built.
    i18n::Set("en");
    // The preference files are read back from under this folder, so it must be set before the
    // model is built from app.
    app.home = home.path();
    m = std::make_unique<Model>(app);
    m->turn_host = &turns;
    m->preferences = &host;
    m->voice_host = &host;
    // This is a display name, not a model id. The picker test relies on it to find the matching
    // entry for the initial selection.
    m->model_name = "Ziruva Apex 4.7";
    (void)m->composer.Focus();
    Send(termui::WindowSizeMsg{80, 24});
  }
  // Puts English back even when a failed ASSERT leaves the test early, so a switch to Chinese does
  // not leak into the next test.
  ~PrefSession() { i18n::Set("en"); }
  void Send(termui::Msg msg) {
    // The message is wrapped in a command that returns it, so messages and commands go through the
    // same Drive loop.
    testing::Drive(*m, [msg] { return msg; }, printed);
  }
  void Run(const termui::Cmd& cmd) { testing::Drive(*m, cmd, printed); }
  void Submit(std::string_view text) {
    // The text goes through the composer and the Enter key, so the prompt's own parsing and
    // dispatch run too.
    m->composer.SetValue(text);
    Send(termui::KeyMsg{.type = termui::KeyType::kEnter});
  }
  // Turns command echoes and system texts into prefixed strings, in content order. Blocks of other
  // kinds are skipped, so an empty result does not mean that the content is empty.
  std::vector<std::string> Blocks() const {
    std::vector<std::string> out;
    for (const auto& b : m->content.Messages()) {
      if (auto c = std::dynamic_pointer_cast<conversation::CommandMessage>(b)) {
        out.push_back("cmd " + c->Command());
      } else if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back("sys " + s->Text());
      }
    }
    return out;
  }
  std::string Pref(std::string_view name) const {
    return localenv::testing::Slurp(home / (".zedod/" + std::string(name)));
  }
};

// Checks the effort handed to the host apart from the label shown. In the first row "max" reaches
// the host as "xhigh"; in the second the host gets "high" but the text says "on"; in the last the
// text says "always on" and leaves out the id.
TEST(ModelsCommand, SelectSwitchesAndConfirmsWithTheEffortLabel) {
  struct Case {
    std::string model, effort;
    std::string want_switch, want_text;
  } cases[] = {
      {"openai/gpt-5.5", "max", "openai/gpt-5.5@xhigh",
       "Switched to **GPT-5.5** (`openai/gpt-5.5`), thinking: **xhigh**\n"},
      {"alibaba/qwen-3.7-max", "high", "alibaba/qwen-3.7-max@high",
       "Switched to **Qwen3.7 Max (1M)** (`alibaba/qwen-3.7-max`), thinking: **on**\n"},
      {"auto", "high", "auto@high", "Switched to **Auto (1M)**, thinking: **always on**\n"},
  };
  for (const Case& c : cases) {
    // A new session for each row, so the recorded switches and pending commands hold just this
    // row's call.
    PrefSession s;
    ModelPickerSpec spec = s.m->ModelPickerRequest();
    ASSERT_FALSE(spec.models.empty());
    EXPECT_EQ(spec.models[static_cast<size_t>(spec.initial)].name, "anthropic/ziruva-apex-4.7");
    // Runs the callback without opening a panel; the command it returns still has to be driven.
    s.Run(spec.on_select(*provider::GetModelConfig(c.model), c.effort));
    EXPECT_EQ(s.host.switches, std::vector<std::string>{c.want_switch});
    EXPECT_EQ(s.m->model_name, provider::GetModelConfig(c.model)->display);
    EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"cmd /models", "sys " + c.want_text}));
    ASSERT_EQ(s.m->pending_commands.size(), 1u);
    EXPECT_EQ(s.m->pending_commands[0].name, "/models");
    EXPECT_EQ(s.m->pending_commands[0].output, c.want_text);
  }
}

TEST(ModelsCommand, PickerStartsAtStoredEffortsAndDismissIsRecorded) {
  PrefSession s;
  // Stored for one model only, so the checks below can tell a remembered effort ("low") from the
  // one given to a model with nothing stored ("xhigh").
  SaveThinkingEffortForModel(s.home.path(), "openai/gpt-5.5", "low");
  auto shown = std::make_shared<BlankPickerPanel>();
  ModelPickerSpec seen;
  // Keeps the request for its callbacks and returns a known panel, so the active panel can be
  // compared by identity.
  s.m->model_picker = [&](ModelPickerSpec spec) {
    seen = spec;
    return shown;
  };
  // A display name that matches no entry makes the initial selection fall back to index 0.
  s.m->model_name = "no such display";
  s.Submit("/models");
  // Guards the on_dismiss call further down, which needs the factory to have run.
  ASSERT_TRUE(seen.on_dismiss);
  EXPECT_EQ(s.m->active_panel, shown);
  EXPECT_TRUE(s.Blocks().empty());  // the picker alone, no echo yet
  EXPECT_EQ(seen.initial, 0);
  EXPECT_EQ(seen.starting_effort("openai/gpt-5.5"), "low");
  EXPECT_EQ(seen.starting_effort("anthropic/ziruva-apex-4.8"), "xhigh");
  s.Run(seen.on_dismiss());
  EXPECT_EQ(s.m->active_panel, nullptr);
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"cmd /models", "sys Models panel dismissed"}));
  ASSERT_EQ(s.m->pending_commands.size(), 1u);
  EXPECT_EQ(s.m->pending_commands[0].output, "Models panel dismissed");
  EXPECT_TRUE(s.host.switches.empty());
}

TEST(LanguageCommand, SwitchesAtOnceAndRemembersDismissLeavesNoTrace) {
  PrefSession s;
  LanguagePickerSpec spec = s.m->LanguagePickerRequest();
  EXPECT_EQ(spec.languages, (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(spec.initial, 0);
  // Dismissing comes first, while the content is still empty, so a stray block or pending command
  // would be seen.
  s.Run(spec.on_dismiss());
  EXPECT_TRUE(s.Blocks().empty());
  EXPECT_TRUE(s.m->pending_commands.empty());

  s.Run(spec.on_select("zh"));
  EXPECT_EQ(i18n::Current(), "zh");
  EXPECT_EQ(s.Pref(kPrefLanguage), "zh");
  // Must be built before the language goes back to English below, since the lookup uses the
  // language current at the time of the call.
  const std::string want = i18n::T("language.switched", "简体中文");
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"cmd /language", "sys " + want}));
  // Asks for a new request, because the initial index is fixed when a request is built; the older
  // spec still says 0.
  EXPECT_EQ(s.m->LanguagePickerRequest().initial, 1);
  i18n::Set("en");
  EXPECT_NE(want, i18n::T("language.switched", "简体中文"));  // it was the Chinese text
}

// Each run flips the state: off to on to off, with the stored preference following as "true" and
// then "false".
TEST(VoiceCommand, TogglesRemembersAndTells) {
  PrefSession s;
  s.Submit("/voice");
  EXPECT_TRUE(s.host.voice);
  EXPECT_EQ(s.Pref(kPrefVoiceInput), "true");
  s.Submit("/voice");
  EXPECT_FALSE(s.host.voice);
  EXPECT_EQ(s.Pref(kPrefVoiceInput), "false");
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"cmd /voice", "sys " + i18n::T("voice.enabled_hint"),
                                                  "cmd /voice", "sys Voice input off."}));
  ASSERT_EQ(s.m->pending_commands.size(), 2u);
  EXPECT_EQ(s.m->pending_commands[1].output, "Voice input off.");
}

TEST(SuggestionCommand, TogglesTheAgentTheRowAndThePlaceholder) {
  PrefSession s;
  // Seeded so that the check for an empty text after disabling has something to clear.
  s.m->suggestion.text = "run the tests";
  s.Submit("/suggestion");
  EXPECT_FALSE(s.m->suggestion.enabled);
  EXPECT_FALSE(s.host.suggestions);
  EXPECT_TRUE(s.m->suggestion.text.empty());
  // The description names what the next run will do, so it reads "Enable" while suggestions are
  // off.
  EXPECT_EQ(CommandDescription("/suggestion"), "Enable AI suggestion");
  s.Submit("/suggestion");
  EXPECT_TRUE(s.m->suggestion.enabled);
  EXPECT_TRUE(s.host.suggestions);
  EXPECT_EQ(CommandDescription("/suggestion"), "Disable AI suggestion");
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"cmd /suggestion", "sys AI suggestion **disabled**",
                                                  "cmd /suggestion", "sys AI suggestion **enabled**"}));
}

// The summary message arms the finish and the next turn end spends it. The count goes 0 after a
// plain turn, 0 after the message, 1 after the next turn and still 1 after one more.
TEST(ModelsCommand, ASummaryAfterASwitchFinishesItAtTheTurnsEnd) {
  PrefSession s;
  (void)s.m->FinishTurn("");
  EXPECT_EQ(s.host.finishes, 0);
  (void)s.m->Update(termui::Msg(SemanticCompactedMsg{}));
  EXPECT_EQ(s.host.finishes, 0);  // not before the turn ends
  (void)s.m->FinishTurn("");
  EXPECT_EQ(s.host.finishes, 1);
  (void)s.m->FinishTurn("");
  EXPECT_EQ(s.host.finishes, 1);
}

}  // namespace
}  // namespace zedod::cli::tui::core
