// The composer key rules, run through Model::ApplyComposerKeyRules: one
// case per rule and per consequence of their order.
#include "cli/tui/composer/dispatch_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/localenv/test_util.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/blocks.h"
#include "cli/voice/recorder.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core::rules_test {

namespace termui = platform::termui;
using termui::KeyType;

// Presses hand-built keys on a model and checks the consumed flag, the returned command and the
// state left behind. Most cases are rows for RunRuleCases, which gives each row a new RulesModel,
// runs its setup, presses one key and then runs its check; tests that need several keys in a row
// build their own RulesModel. Only the rules run, not the whole update step, so a key reported as
// not consumed is never inserted into the box here, even where a row's name says it is typed.
termui::KeyMsg Key(KeyType type, bool alt = false) { return {.type = type, .alt = alt}; }
termui::KeyMsg Runes(std::u32string r) { return {.type = KeyType::kRunes, .runes = std::move(r)}; }
// The paste flag alone sets this apart from Runes: the same characters then go to the paste rule,
// which can attach an image or read the clipboard.
termui::KeyMsg Paste(std::u32string r) {
  return {.type = KeyType::kRunes, .runes = std::move(r), .paste = true};
}

// A panel that records the keys it receives.
class RecordingPanel final : public Panel {
 public:
  panel::PanelSpec Spec(const panel::PanelContext&) override {
    return panel::NewPanelSpec("selector", {panel::NewRawBodyBlock({"panel"}, true)});
  }
  // Stores the key in its String() form, so a Ctrl+C that was turned into Esc on the way shows up
  // as "esc". Messages other than keys are ignored.
  termui::Cmd Update(const termui::Msg& msg) override {
    if (const auto* k = msg.As<termui::KeyMsg>()) keys.push_back(k->String());
    return nullptr;
  }
  std::vector<std::string> keys;
};

// Voice input switched on, over a microphone that cannot be opened: the
// rules only decide who gets Ctrl+G.
class RulesNoMic final : public voice::CaptureBackend {
 public:
  base::Result<std::unique_ptr<voice::CaptureDevice>> Open(voice::CaptureCallback) override {
    return base::Fail(base::Error("voice: no capture device"));
  }
};

// Reports voice as enabled, which is what the Ctrl+G rows need. The empty token and URL and the
// dropped SendAsync messages keep the host from adding any effect of its own.
class RulesVoice final : public VoiceHost {
 public:
  bool VoiceInputEnabled() const override { return true; }
  std::unique_ptr<voice::Recorder> NewRecorder() override {
    // The recorder gets a plain pointer to mic_, so this host has to outlive the recorders it
    // hands out.
    return std::make_unique<voice::Recorder>(&mic_);
  }
  base::Result<std::string> Token() const override { return std::string(); }
  std::string APIBaseURL() const override { return ""; }
  void SendAsync(termui::Msg) override {}

 private:
  mutable RulesNoMic mic_;
};

// A model ready for keys: focused composer and a known window size. app is declared before m
// because members are built in that order and m is constructed from app. Cases change app after
// construction and the rules see the new value.
struct RulesModel {
  StaticAppInfo app;
  Model m{app};
  std::vector<std::string> printed;
  RulesModel() {
    (void)m.composer.Focus();
    // Gives the model a window of 80 columns by 24 rows through its normal message path before the
    // first key; whatever that prints is collected in printed.
    testing::Drive(m, [] { return termui::Msg(termui::WindowSizeMsg{80, 24}); }, printed);
  }
  ComposerKeyResult Press(const termui::KeyMsg& k) { return m.ApplyComposerKeyRules(k); }
  // Display texts in queue order, so a comparison checks both which entries remain and where they
  // stand.
  std::vector<std::string> QueuedTexts() const {
    std::vector<std::string> out;
    for (const auto& q : m.content.QueuedMessages()) out.push_back(q.display_text);
    return out;
  }
};

// An entry without pastes or images, so its display and expanded texts are equal. The text is
// copied into display_text first, because the next assignment moves it away.
PendingInterject Queued(std::string id, std::string text) {
  PendingInterject p;
  p.id = std::move(id);
  p.display_text = text;
  p.expanded_text = std::move(text);
  return p;
}

// The order is behaviour, since a key stops at the first rule that consumes it. With
// edit_last_queued ahead of panel_delegate, Shift+Left still works under an open panel; with
// ctrlc_pending_reset ahead of it, a key meant for a panel still closes the exit window. Comparing
// the whole list makes an added, renamed or moved rule fail here.
TEST(ComposerKeyRulesTest, TheTableHoldsTheFifteenRulesInOrder) {
  std::vector<std::string_view> names;
  for (const ComposerKeyRule& r : ComposerKeyRules()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "edit_last_queued", "ctrlc_pending_reset", "panel_delegate",
                       "image_select_mode", "bracketed_paste", "ctrl_v_clipboard_image",
                       "win_alt_v_clipboard_image", "ctrl_g_voice_toggle", "shift_tab_cycle_mode",
                       "tab_queue_for_next_turn", "tab_accept_suggestion", "bang_toggle_bash",
                       "bash_exit_on_empty_backspace", "bash_exit_on_esc", "tip_digit_shortcut"}));
}

// One row per situation: the model before, the key, whether a rule took
// it, and what must hold afterwards.
struct RuleCase {
  std::string name;
  // May be null, when the fresh model is already the starting state.
  std::function<void(RulesModel&)> setup;
  termui::KeyMsg key;
  bool consumed;
  // May be null, when the consumed flag is all there is to check.
  std::function<void(RulesModel&, const ComposerKeyResult&)> check;
};

void RunRuleCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    // Puts the row's name into each failure message; without it the failures of all rows would
    // point at the same lines below.
    SCOPED_TRACE(c.name);
    // A new model for each row, so nothing queued, selected or switched by one row reaches the
    // next.
    RulesModel h;
    if (c.setup) c.setup(h);
    const ComposerKeyResult r = h.Press(c.key);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_TRUE(r.others.empty());
    // A failed ASSERT inside a row's lambda returns only from that lambda, so the remaining rows
    // still run.
    if (c.check) c.check(h, r);
  }
}

TEST(ComposerKeyRulesTest, TakingTheLastQueuedMessageBack) {
  // q2 is added last, so it is the entry the edit key has to pick.
  auto two_queued = [](RulesModel& h) {
    h.m.content.AddQueuedMessage(Queued("q1", "first"));
    h.m.content.AddQueuedMessage(Queued("q2", "second"));
  };
  RunRuleCases({
      {"shift+left brings back the second", two_queued, Key(KeyType::kShiftLeft), true,
       [](RulesModel& h, auto&) {
         EXPECT_EQ(h.m.composer.Value(), "second");
         EXPECT_EQ(h.m.editing_queued_id, "q2");
         // The entry stays in the queue while its text is in the box. It is marked there, and
         // editing_queued_id names it so that the next Tab knows which entry to replace.
         EXPECT_TRUE(h.m.content.QueuedMessages().back().editing);
         EXPECT_FALSE(h.m.content.QueuedMessages().front().editing);
       }},
      {"alt+up too", two_queued, Key(KeyType::kUp, true), true,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.editing_queued_id, "q2"); }},
      {"only spaces in the box: the key goes on",
       [&](RulesModel& h) {
         two_queued(h);
         // The box counts as empty only with no characters at all: two spaces are enough to keep
         // the rule from overwriting it.
         h.m.composer.SetValue("  ");
       },
       Key(KeyType::kShiftLeft), false,
       [](RulesModel& h, auto&) {
         EXPECT_EQ(h.m.composer.Value(), "  ");
         EXPECT_EQ(h.m.editing_queued_id, "");
       }},
      {"the setting is off",
       [&](RulesModel& h) {
         two_queued(h);
         // Upper case on purpose: the setting is compared without regard to case.
         h.app.edit_last_queued_key = "OFF";
       },
       Key(KeyType::kUp, true), false,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.editing_queued_id, ""); }},
      {"another setting keeps both keys",
       [&](RulesModel& h) {
         two_queued(h);
         // A value other than "off" does not narrow the rule to the key it names: with Alt+Up set,
         // Shift+Left still works.
         h.app.edit_last_queued_key = " ALT+Up ";
       },
       Key(KeyType::kShiftLeft), true,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.Value(), "second"); }},
      {"nothing queued", nullptr, Key(KeyType::kShiftLeft), false, nullptr},
      {"a panel is open: the edit key still works",
       [&](RulesModel& h) {
         two_queued(h);
         h.m.active_panel = std::make_shared<RecordingPanel>();
       },
       Key(KeyType::kShiftLeft), true,
       [](RulesModel& h, auto&) {
         EXPECT_EQ(h.m.editing_queued_id, "q2");
         // The panel recorded nothing, which shows that the edit rule took the key before the
         // panel rule ran.
         EXPECT_TRUE(static_cast<RecordingPanel&>(*h.m.active_panel).keys.empty());
       }},
      {"images come back with the counter at the highest number",
       [](RulesModel& h) {
         PendingInterject p = Queued("q1", "look");
         // The numbers 3 and 5 tell the highest number apart from the count: with two images, a
         // counter taken from the count would be 2, while the check expects 5.
         p.images = {{"/a/one.png", "image/png", "AA", 3}, {"/a/two.png", "image/png", "BB", 5}};
         p.image_names = {"one.png", "two.png"};
         h.m.content.AddQueuedMessage(p);
       },
       Key(KeyType::kShiftLeft), true,
       [](RulesModel& h, auto&) {
         ASSERT_EQ(h.m.composer.PendingImages().size(), 2u);
         EXPECT_EQ(h.m.composer.PendingImages()[1].data, "BB");
         EXPECT_EQ(h.m.composer.ImageCounter(), 5);
         // The queued entry keeps its own copies.
         EXPECT_EQ(h.m.content.QueuedMessages().front().images.size(), 2u);
       }},
  });
}

TEST(ComposerKeyRulesTest, PressingTheEditKeyAgainDoesNothingMore) {
  RulesModel h;
  h.m.content.AddQueuedMessage(Queued("q1", "first"));
  h.m.content.AddQueuedMessage(Queued("q2", "second"));
  EXPECT_TRUE(h.Press(Key(KeyType::kShiftLeft)).consumed);
  EXPECT_FALSE(h.Press(Key(KeyType::kShiftLeft)).consumed);  // the box holds "second" now
  EXPECT_EQ(h.m.composer.Value(), "second");
  EXPECT_EQ(h.m.editing_queued_id, "q2");
  // Emptied by hand, the box still cannot take a second entry while one is edited.
  h.m.composer.SetValue("");
  // The box is empty this time, so only the edit already in progress can stop the rule.
  EXPECT_FALSE(h.Press(Key(KeyType::kUp, true)).consumed);
  EXPECT_FALSE(h.m.content.QueuedMessages().front().editing);
}

// Follows one long paste from the box to the queue, back into the box and to the queue again. The
// box shows the short placeholder throughout, while expanded_text must hold the full text each
// time.
TEST(ComposerKeyRulesTest, PastedTextsSurviveAnEditOfAQueuedMessage) {
  // Two line breaks make three lines, hence "+3 lines" in the placeholder below. The 300
  // characters in the middle line make the paste long.
  const std::string pasted = "line\n" + std::string(300, 'x') + "\nend";
  RulesModel h;
  // Tab queues the box only during a turn, so both Tab presses below depend on this.
  h.m.running = true;
  h.m.composer.SetValue("see ");
  ASSERT_TRUE(h.Press(Paste(std::u32string(pasted.begin(), pasted.end()))).consumed);
  // Skips the four characters of "see ", leaving just the placeholder.
  const std::string placeholder = h.m.composer.Value().substr(4);
  ASSERT_EQ(placeholder, "[Pasted text #1 +3 lines]");
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  ASSERT_EQ(h.m.content.QueuedMessages().size(), 1u);
  EXPECT_EQ(h.m.content.QueuedMessages()[0].expanded_text, "see " + pasted);
  // Queuing takes the paste out of the box, so the full text after the edit can only come from
  // what the queued entry kept.
  EXPECT_FALSE(h.m.composer.HasPastes());

  ASSERT_TRUE(h.Press(Key(KeyType::kShiftLeft)).consumed);
  EXPECT_EQ(h.m.composer.Value(), "see " + placeholder);
  h.m.composer.SetValue(h.m.composer.Value() + " again");  // the edit
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  // Still one entry: queuing while an entry is edited replaces that entry instead of adding a
  // second.
  ASSERT_EQ(h.m.content.QueuedMessages().size(), 1u);
  EXPECT_EQ(h.m.content.QueuedMessages()[0].expanded_text, "see " + pasted + " again");
  EXPECT_EQ(h.m.editing_queued_id, "");

  // An entry whose placeholders its entries cannot expand (an interjection
  // moved to the queue) comes back expanded.
  RulesModel moved;
  // Queued fills in only the id and the two texts, so nothing in this entry says what placeholder
  // #1 stands for. Bringing back the display text would lose the pasted lines.
  PendingInterject p = Queued("s1", "see [Pasted text #1 +3 lines]");
  p.expanded_text = "see " + pasted;
  moved.m.content.AddQueuedMessage(p);
  ASSERT_TRUE(moved.Press(Key(KeyType::kShiftLeft)).consumed);
  EXPECT_EQ(moved.m.composer.Value(), "see " + pasted);
}

// The exit-window rule changes state without consuming the key, so later rules still run. The
// panel rule is the opposite: it consumes what it gets, and the rules behind it are never reached.
TEST(ComposerKeyRulesTest, CtrlCPendingAndPanels) {
  RunRuleCases({
      {"another key closes the exit window and goes on",
       [](RulesModel& h) { h.m.ctrl_c_pending = true; }, Runes(U"a"), false,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.ctrl_c_pending); }},
      {"ctrl+c keeps it open", [](RulesModel& h) { h.m.ctrl_c_pending = true; },
       Key(KeyType::kCtrlC), false, [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.ctrl_c_pending); }},
      {"with a panel open too",
       [](RulesModel& h) {
         // The key is consumed here, but by the panel. The cleared flag shows that the reset rule
         // had its turn first.
         h.m.ctrl_c_pending = true;
         h.m.active_panel = std::make_shared<RecordingPanel>();
       },
       Runes(U"a"), true, [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.ctrl_c_pending); }},
      {"a panel takes every key; ctrl+c arrives as esc",
       [](RulesModel& h) { h.m.active_panel = std::make_shared<RecordingPanel>(); },
       Key(KeyType::kCtrlC), true,
       [](RulesModel& h, auto&) {
         EXPECT_EQ(static_cast<RecordingPanel&>(*h.m.active_panel).keys,
                   std::vector<std::string>{"esc"});
       }},
      {"no rule after the panel's sees a key: tab during a turn",
       [](RulesModel& h) {
         h.m.active_panel = std::make_shared<RecordingPanel>();
         h.m.running = true;
         // Text in the box during a turn is what Tab would queue if no panel were open, so the
         // empty queue below is the panel's doing.
         h.m.composer.SetValue("later");
       },
       Key(KeyType::kTab), true,
       [](RulesModel& h, auto&) {
         EXPECT_TRUE(h.m.content.QueuedMessages().empty());
         EXPECT_EQ(h.m.composer.Value(), "later");
       }},
      {"no rule after the panel's sees a key: bang",
       [](RulesModel& h) { h.m.active_panel = std::make_shared<RecordingPanel>(); }, Runes(U"!"),
       true, [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
  });
}

// The exception to the panel rule's change of Ctrl+C into Esc: this panel has to tell the two
// apart, because one quits and the other stays.
TEST(ComposerKeyRulesTest, TheWorktreeQuestionGetsCtrlCItself) {
  RulesModel h;
  WorktreeSession wt{"/repo/.zedod/worktrees/w", true};
  h.m.worktree = &wt;
  h.m.ShowWorktreeCleanupPanel();
  const ComposerKeyResult r = h.Press(Key(KeyType::kCtrlC));
  ASSERT_TRUE(r.consumed);
  ASSERT_TRUE(r.cmd);
  // The command is run here to see the message it yields; a non-null command alone would not prove
  // a quit.
  EXPECT_TRUE(r.cmd().Is<termui::QuitMsg>());  // Esc would have kept the session
  EXPECT_FALSE(wt.delete_on_exit);
  EXPECT_EQ(h.m.active_panel, nullptr);
}

TEST(ComposerKeyRulesTest, ImageSelectionPastesAndClipboard) {
  auto two_selected = [](RulesModel& h) {
    // The last field, 0, is not the final number: AddImage numbers the images itself, which is why
    // the delete row finds 1 on the image that is left.
    h.m.composer.AddImage({"/a/1.png", "image/png", "A", 0});
    h.m.composer.AddImage({"/a/2.png", "image/png", "B", 0});
    h.m.composer.EnterImageSelect();
    // The selection is a position counted from 0 and starts on the last image, so with two images
    // it is 1. The left and delete rows start from there.
    ASSERT_EQ(h.m.composer.SelectedImageIndex(), 1);
  };
  localenv::testing::TempDir dir;
  // The space in the name and the quotes added below mimic a path dropped on a terminal; the rule
  // has to remove the quotes to find the file.
  const std::string png = dir.path() + "/shot one.png";
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before a row pastes its path.
  std::ofstream(png) << "\x89PNG";
  std::u32string png_paste;
  // Goes through unsigned char because plain char may be signed, and a byte above 0x7F would then
  // widen to a huge character value.
  for (char c : "'" + png + "'") png_paste.push_back(static_cast<unsigned char>(c));
  RunRuleCases({
      {"ctrl+c leaves the selection and opens the exit window", two_selected,
       Key(KeyType::kCtrlC), true,
       [](RulesModel& h, const ComposerKeyResult& r) {
         EXPECT_FALSE(h.m.composer.IsInImageSelect());
         EXPECT_TRUE(h.m.ctrl_c_pending);
         ASSERT_TRUE(r.cmd);
         // Ctrl+C ends only the selection; both images stay attached.
         EXPECT_EQ(h.m.composer.PendingImages().size(), 2u);
       }},
      {"delete removes the selected image", two_selected, Key(KeyType::kDelete), true,
       [](RulesModel& h, auto&) {
         ASSERT_EQ(h.m.composer.PendingImages().size(), 1u);
         EXPECT_EQ(h.m.composer.PendingImages()[0].index, 1);
         // Position 1 is gone after the delete, so the selection falls back to the image that is
         // left, at 0.
         EXPECT_EQ(h.m.composer.SelectedImageIndex(), 0);
       }},
      {"left moves, staying on the first", two_selected, Key(KeyType::kLeft), true,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.SelectedImageIndex(), 0); }},
      {"another key leaves the selection and goes on", two_selected, Runes(U"a"), false,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.IsInImageSelect()); }},
      {"a pasted image path attaches the image", nullptr, Paste(png_paste), true,
       [](RulesModel& h, auto&) {
         ASSERT_EQ(h.m.composer.PendingImages().size(), 1u);
         EXPECT_EQ(h.m.composer.PendingImages()[0].index, 1);
         // The path itself must not end up in the box as text.
         EXPECT_EQ(h.m.composer.Value(), "");
       }},
      {"pasted text goes into the box", nullptr, Paste(U"hello\tworld"), true,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.Value(), "hello\tworld"); }},
      {"a blank paste reads the clipboard", nullptr, Paste(U" \n "), true,
       [](RulesModel& h, const ComposerKeyResult& r) {
         // The command is only checked for presence, not run, so the test does not depend on the
         // machine's clipboard.
         EXPECT_TRUE(r.cmd);
         EXPECT_EQ(h.m.composer.Value(), "");
       }},
      {"ctrl+v reads the clipboard", nullptr, Key(KeyType::kCtrlV), true,
       [](RulesModel&, const ComposerKeyResult& r) { EXPECT_TRUE(r.cmd); }},
      {"alt+v is typed here", nullptr, {.type = KeyType::kRunes, .runes = U"v", .alt = true},
       false, nullptr},
  });
}

// Ctrl+G is taken only with a voice host, outside a turn and outside bash mode. The first row
// meets all three conditions and each of the next three breaks one.
TEST(ComposerKeyRulesTest, VoiceAndInputMode) {
  // Static, so the captureless lambda below can use it and it outlives the models that point to
  // it.
  static RulesVoice voice;
  auto with_voice = [](RulesModel& h) { h.m.voice_host = &voice; };
  RunRuleCases({
      {"ctrl+g with voice", with_voice, Key(KeyType::kCtrlG), true, nullptr},
      {"ctrl+g without voice", nullptr, Key(KeyType::kCtrlG), false, nullptr},
      {"ctrl+g during a turn",
       [&](RulesModel& h) {
         with_voice(h);
         h.m.running = true;
       },
       Key(KeyType::kCtrlG), false, nullptr},
      {"ctrl+g in bash mode",
       [&](RulesModel& h) {
         with_voice(h);
         h.m.EnterBashMode();
       },
       Key(KeyType::kCtrlG), false, nullptr},
      {"shift+tab idle", nullptr, Key(KeyType::kShiftTab), true, nullptr},
      {"shift+tab during a turn", [](RulesModel& h) { h.m.running = true; },
       Key(KeyType::kShiftTab), false, nullptr},
  });
}

TEST(ComposerKeyRulesTest, TabQueuesDuringATurn) {
  RulesModel h;
  h.m.running = true;
  // Spaces and a line break around the text, to show that both queued texts are trimmed to "fix
  // the test".
  h.m.composer.SetValue("  fix the test \n");
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  h.m.composer.AddImage({"/tmp/x/shot.png", "image/png", "AA", 0});
  h.m.composer.SetValue("and this");
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  // A reference to the live queue, not a copy.
  const auto& q = h.m.content.QueuedMessages();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].display_text, "fix the test");
  EXPECT_EQ(q[0].expanded_text, "fix the test");
  // Must hold before the next check: "tui-queued-" is 11 characters long, and substr(11) with
  // stoll throws on an id that is too short or has no number there.
  ASSERT_TRUE(q[0].id.starts_with("tui-queued-")) << q[0].id;
  ASSERT_TRUE(q[1].id.starts_with("tui-queued-")) << q[1].id;
  // Compared as numbers because, as strings, "10" would sort before "9".
  EXPECT_GT(std::stoll(q[1].id.substr(11)), std::stoll(q[0].id.substr(11)));
  // The name is the last part of the path: "/tmp/x/shot.png" gives "shot.png".
  EXPECT_EQ(q[1].image_names, std::vector<std::string>{"shot.png"});
  EXPECT_EQ(q[1].images.size(), 1u);
  EXPECT_FALSE(h.m.composer.HasPendingImages());
  EXPECT_EQ(h.m.composer.Value(), "");
  EXPECT_EQ(h.m.composer.Widget().Height(), 1);

  // An empty box queues nothing, and the key is still taken.
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  EXPECT_EQ(h.QueuedTexts(), (std::vector<std::string>{"fix the test", "and this"}));

  // The entry being edited gives way to the new one, at the end.
  h.m.editing_queued_id = q[0].id;
  h.m.composer.SetValue("fix both tests");
  ASSERT_TRUE(h.Press(Key(KeyType::kTab)).consumed);
  EXPECT_EQ(h.QueuedTexts(), (std::vector<std::string>{"and this", "fix both tests"}));
  EXPECT_EQ(h.m.editing_queued_id, "");
}

// Tab has two rules of its own. During a turn it queues, unless command suggestions are shown;
// when idle it accepts a suggestion, but only into an empty box outside bash mode. What neither
// takes goes on to later handling.
TEST(ComposerKeyRulesTest, TabWithSuggestions) {
  RunRuleCases({
      {"during a turn with command suggestions shown: completion, not the queue",
       [](RulesModel& h) {
         h.m.running = true;
         h.m.composer.SetValue("/he");
         // Two command suggestions on show, which is what keeps Tab from queuing the half-typed
         // "/he".
         h.m.suggestion.count = 2;
       },
       Key(KeyType::kTab), false,
       [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.content.QueuedMessages().empty()); }},
      {"idle, empty box, a bash suggestion",
       [](RulesModel& h) { h.m.suggestion.text = "!make test"; }, Key(KeyType::kTab), true,
       [](RulesModel& h, auto&) {
         EXPECT_TRUE(h.m.composer.BashMode());
         // The leading "!" becomes bash mode and is not left in the text.
         EXPECT_EQ(h.m.composer.Value(), "make test");
         EXPECT_EQ(h.m.suggestion.text, "");
       }},
      {"idle, empty box, a prompt suggestion",
       [](RulesModel& h) { h.m.suggestion.text = "run the tests"; }, Key(KeyType::kTab), true,
       [](RulesModel& h, auto&) {
         EXPECT_FALSE(h.m.composer.BashMode());
         EXPECT_EQ(h.m.composer.Value(), "run the tests");
       }},
      {"suggestions switched off",
       [](RulesModel& h) {
         h.m.suggestion.text = "run the tests";
         h.m.suggestion.enabled = false;
       },
       Key(KeyType::kTab), false,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.Value(), ""); }},
      {"text in the box and no command suggestions",
       [](RulesModel& h) {
         h.m.suggestion.text = "run the tests";
         h.m.composer.SetValue("mine");
       },
       Key(KeyType::kTab), false,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.Value(), "mine"); }},
      {"the shell box takes no suggestion, a prompt's or a command's",
       [](RulesModel& h) {
         h.m.suggestion.text = "run the tests";
         h.m.EnterBashMode();
       },
       Key(KeyType::kTab), false,
       [](RulesModel& h, auto&) {
         EXPECT_TRUE(h.m.composer.BashMode());
         EXPECT_EQ(h.m.composer.Value(), "");
         // A refused suggestion is kept, not used up.
         EXPECT_EQ(h.m.suggestion.text, "run the tests");
       }},
      {"the shell box and a bash suggestion",
       [](RulesModel& h) {
         h.m.suggestion.text = "!make test";
         h.m.EnterBashMode();
       },
       Key(KeyType::kTab), false,
       [](RulesModel& h, auto&) { EXPECT_EQ(h.m.composer.Value(), ""); }},
  });
}

TEST(ComposerKeyRulesTest, BashMode) {
  auto in_bash = [](RulesModel& h) { h.m.EnterBashMode(); };
  RunRuleCases({
      {"! on spaces enters bash mode; the spaces stay",
       [](RulesModel& h) { h.m.composer.SetValue("  "); }, Runes(U"!"), true,
       [](RulesModel& h, auto&) {
         EXPECT_TRUE(h.m.composer.BashMode());
         // Spaces count as empty for this rule, unlike for the edit key, where the same two spaces
         // block it.
         EXPECT_EQ(h.m.composer.Value(), "  ");
         EXPECT_EQ(h.m.composer.Prompt(), "! ");
       }},
      {"! on an empty box in bash mode leaves it", in_bash, Runes(U"!"), true,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"! on text is typed", [](RulesModel& h) { h.m.composer.SetValue("echo hi"); }, Runes(U"!"),
       false, [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"! during a turn is typed", [](RulesModel& h) { h.m.running = true; }, Runes(U"!"), false,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"!! is typed", nullptr, Runes(U"!!"), false, nullptr},
      {"backspace on an empty box leaves bash mode", in_bash, Key(KeyType::kBackspace), true,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"delete too", in_bash, Key(KeyType::kDelete), true,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"backspace with text deletes",
       [&](RulesModel& h) {
         in_bash(h);
         // Set after entering bash mode; the text is what makes backspace an ordinary delete here.
         h.m.composer.SetValue("ls");
       },
       Key(KeyType::kBackspace), false, [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.composer.BashMode()); }},
      {"esc idle leaves bash mode", in_bash, Key(KeyType::kEsc), true,
       [](RulesModel& h, auto&) { EXPECT_FALSE(h.m.composer.BashMode()); }},
      {"esc during a turn is the update step's",
       [&](RulesModel& h) {
         in_bash(h);
         // The same Esc that leaves bash mode when idle is not consumed during a turn, and bash
         // mode stays on.
         h.m.running = true;
       },
       Key(KeyType::kEsc), false, [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.composer.BashMode()); }},
  });
}

TEST(ComposerKeyRulesTest, ATipDigitRunsTheChoice) {
  // Shared by all rows and filled by the tip's actions through a reference, so it has to outlive
  // the models that hold the tip.
  std::vector<std::string> ran;
  auto with_tip = [&](RulesModel& h) {
    // The tip shortcut works only during a turn; the last row turns this off again after showing
    // the tip.
    h.m.running = true;
    // The tip is sent with the composer's current generation, and the ASSERT makes sure it was
    // accepted; without a tip, the rows that expect a digit to be typed would pass for the wrong
    // reason.
    ASSERT_TRUE(h.m.composer.AcceptTipShowMsg(
        h.m.composer.TipShowGen(),
        tips::Tip{"t", "teamtask", "Resume the stale task?",
                  {{"Yes", [&] { ran.push_back("yes"); }}, {"No", [&] { ran.push_back("no"); }}}}));
  };
  RunRuleCases({
      {"2 runs the second action and clears the tip", with_tip, Runes(U"2"), true,
       [&](RulesModel& h, const ComposerKeyResult& r) {
         // Digits count from 1, so "2" picks the second action, "No". The tip goes at once, while
         // the action waits inside the returned command until that is run.
         EXPECT_FALSE(h.m.composer.HasTip());
         EXPECT_TRUE(ran.empty());  // not on the UI thread
         ASSERT_TRUE(r.cmd);
         EXPECT_FALSE(r.cmd());
         EXPECT_EQ(ran, std::vector<std::string>{"no"});
       }},
      {"3 is beyond the choices: typed", with_tip, Runes(U"3"), false,
       [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.composer.HasTip()); }},
      {"0 is typed", with_tip, Runes(U"0"), false, nullptr},
      {"a digit on text is typed",
       [&](RulesModel& h) {
         with_tip(h);
         h.m.composer.SetValue("x");
       },
       Runes(U"1"), false, [](RulesModel& h, auto&) { EXPECT_TRUE(h.m.composer.HasTip()); }},
      {"no turn: no tip shortcut",
       [&](RulesModel& h) {
         with_tip(h);
         h.m.running = false;
       },
       Runes(U"1"), false, nullptr},
  });
  // Only the first row runs its command, so a further entry would mean that an action had run
  // inside a rule.
  EXPECT_EQ(ran, std::vector<std::string>{"no"});
}

}  // namespace zedod::cli::tui::core::rules_test
