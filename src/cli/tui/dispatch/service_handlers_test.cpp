// The handlers of timer, service and side-run messages on the model, as
// tables of messages against a recording session, test panels and the
// toolkit's timers taken apart instead of waited for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/session_test_util.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/static_panel.h"
#include "cli/tui/pluginmgr/remote_control_panel.h"
#include "cli/update/test_release.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using testing::RecordingHost;

// The session's side of the services, recording what the handlers ask.
class RecordingServices final : public ServiceHost {
 public:
  void SetGitBranch(std::string b) override { branch = std::move(b); }
  // Yields the next tick at once instead of after an interval, so a test can count re-armed polls
  // without waiting. Send would run the ticks one after another without end, so branch tests use
  // Post.
  termui::Cmd RefreshGitBranchCmd() override {
    ++polls;
    return [] { return termui::Msg(GitBranchTickMsg{"next"}); };
  }
  // Records the version and reports success without downloading anything.
  termui::Cmd UpdateCmd(std::string v) override {
    updates.push_back(v);
    return [v] { return termui::Msg(UpdateResultMsg{v, std::nullopt}); };
  }
  void InitCredits(const CreditsBalance& b) override { UpdateCredits(b); }
  void UpdateCredits(const CreditsBalance& b) override {
    total = b.total;
    // Exhaustion follows the status text alone; the total plays no part.
    exhausted = b.status == "exhausted";
  }
  bool CreditsExhausted() const override { return exhausted; }
  std::string CreditsPurchaseURL() const override { return "https://acct/credits"; }
  // The command yields an empty message, so driving it to the end stops there instead of waiting
  // for another event.
  termui::Cmd WaitForCredits() override {
    ++waits;
    return [] { return termui::Msg(); };
  }
  // Null until a test installs a manager, so by default no tip timer is armed.
  tips::Manager* TipsManager() override { return tips_manager.get(); }
  base::Status AppendMessage(std::string_view role, std::string text,
                             std::string_view source) override {
    // Entries read role|source|text; an empty source leaves two bars side by side, as in
    // "user||why?".
    appended.push_back(std::string(role) + "|" + std::string(source) + "|" + text);
    return {};
  }
  void AnalyzeIntent(std::string_view text) override { intents.emplace_back(text); }

  std::string branch = "old";
  int polls = 0;
  std::vector<std::string> updates;
  double total = 0;
  bool exhausted = false;
  int waits = 0;
  std::unique_ptr<tips::Manager> tips_manager;
  std::vector<std::string> appended;
  std::vector<std::string> intents;
};

// A model wired to recording hosts. The hosts are declared before the model, so they are destroyed
// after it and its pointers to them stay valid for its whole life.
struct ServiceSession {
  StaticAppInfo app;
  RecordingHost host;
  RecordingServices services;
  Model m{app};
  std::vector<std::string> printed;
  ServiceSession() {
    // Set after the model was built: it reads the app info when it needs it, which is also why
    // tests can change install_method or user_display later.
    app.version = "2.3.4";
    m.turn_host = &host;
    m.services = &services;
    // The first size makes the model print its header; clearing the list afterwards leaves each
    // test with its own output only.
    Send(termui::WindowSizeMsg{80, 24});
    printed.clear();
  }
  // Update alone: the command it returns, not run.
  termui::Cmd Post(termui::Msg msg) { return m.Update(msg); }
  // Hands the message to Drive as a command, so what Update returns is run too and its printed
  // lines are collected. Use Post to look at the returned command or to keep a timer from running
  // on.
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  // The texts of the system and error blocks, in order.
  std::vector<std::string> Notes() const {
    // Other block kinds are skipped, so progress and user blocks do not show up in the expected
    // lists.
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b))
        out.push_back(s->Text());
      if (auto e = std::dynamic_pointer_cast<conversation::ErrorMessage>(b))
        out.push_back(e->Text());
    }
    return out;
  }
};

// Every message a command yields, batches and sequences opened; timers
// kept as TickMsg.
void Collect(const termui::Cmd& cmd, std::vector<termui::Msg>& out) {
  // A null command is a valid "nothing to do" and adds nothing.
  if (!cmd) return;
  // The command runs here, on the test's thread, with all its side effects; a tick comes back as a
  // message and is not waited for.
  termui::Msg msg = cmd();
  if (const auto* b = msg.As<termui::BatchMsg>()) {
    // Opened depth first, so the output keeps the order in which the commands were listed.
    for (const auto& c : b->cmds) Collect(c, out);
  } else if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) Collect(c, out);
  } else if (msg) {
    // Empty messages are dropped, such as the one from WaitForCredits above.
    out.push_back(std::move(msg));
  }
}

// Runs the command through Collect and keeps the messages of one type. Each call runs it again, so
// a command with side effects should be passed once.
template <class T>
std::vector<T> Yielded(const termui::Cmd& cmd) {
  std::vector<termui::Msg> all;
  Collect(cmd, all);
  std::vector<T> out;
  for (const auto& m : all) {
    if (const auto* t = m.As<T>()) out.push_back(*t);
  }
  return out;
}

// ---- timers, updates, credits ----

class FakePluginPanel final : public panel::StaticPanel,
                              public PluginManagerPanel,
                              public panel::BusyPanel {
 public:
  // Stands in for the plugin manager: it notes each result as a verb and a name, and lets a test
  // set the busy state that the add spinner follows.
  FakePluginPanel() : StaticPanel({"plugins"}) {}
  termui::Cmd HandleAddMarketplaceDone(const AddMarketplaceDoneMsg& m) override {
    handled.push_back("add " + m.name);
    return nullptr;
  }
  termui::Cmd HandleUpdateMarketplaceDone(const UpdateMarketplaceDoneMsg& m) override {
    handled.push_back("update " + m.name);
    return nullptr;
  }
  termui::Cmd HandleRemoveMarketplaceDone(const RemoveMarketplaceDoneMsg& m) override {
    handled.push_back("remove " + m.name);
    return nullptr;
  }
  termui::Cmd HandleBatchInstallDone(const BatchInstallDoneMsg&) override {
    handled.push_back("batch");
    return nullptr;
  }
  termui::Cmd HandlePluginActionDone(const PluginActionDoneMsg& m) override {
    handled.push_back(m.action + " " + m.plugin_id);
    return nullptr;
  }
  bool IsBusy() const override { return busy; }
  void SetAddSpinnerFrame(int f) override { frame = f; }
  std::vector<std::string> handled;
  bool busy = false;
  // Starts at -1, which no real frame index equals, so a frame that was not copied is noticed.
  int frame = -1;
};

// Ticks are posted by hand. While the reload subscribes to the spinner, each tick advances the
// frame, copies it to the status block and the panel, and arms one more tick.
TEST(ServiceMsgTest, SpinnerTicksCopyTheFrameUntilTheLastSubscriberLeaves) {
  ServiceSession s;
  auto status = std::make_shared<conversation::RunningStatusMessage>("Reloading plugins");
  s.m.reload_status = status;
  s.m.content.AddMessage(status);
  auto panel = std::make_shared<FakePluginPanel>();
  s.m.active_panel = panel;
  // The first subscriber has to start the ticking, so a command must come back.
  ASSERT_TRUE(s.Post(PluginReloadStartMsg{}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(Yielded<termui::TickMsg>(s.Post(SpinnerTickMsg{})).size() == 1) << i;
    EXPECT_EQ(status->spinner_frame, s.m.spinner.FrameIndex());
    EXPECT_EQ(panel->frame, s.m.spinner.FrameIndex());
  }
  const int frame = s.m.spinner.FrameIndex();
  // The reload was the last subscriber. The tick posted next plays one that was already on its
  // way: it must neither advance the frame nor arm another.
  s.Post(PluginReloadDoneMsg{{}, {}, false});
  EXPECT_TRUE(Yielded<termui::TickMsg>(s.Post(SpinnerTickMsg{})).empty());
  EXPECT_EQ(s.m.spinner.FrameIndex(), frame);
  EXPECT_EQ(panel->frame, frame);
  // The status block went with the reload.
  for (const auto& b : s.m.content.Messages()) EXPECT_NE(b, status);
}

// Each Ctrl+C window has its own generation, and its reset timer carries that number. A timer left
// over from a closed window must not close the one opened after it.
TEST(ServiceMsgTest, CtrlCResetOfAnOlderWindowKeepsTheNewOneOpen) {
  ServiceSession s;
  termui::KeyMsg ctrl_c;
  ctrl_c.type = termui::KeyType::kCtrlC;
  termui::KeyMsg other;
  other.type = termui::KeyType::kRunes;
  other.runes = U"x";
  s.Post(ctrl_c);
  // Kept to play the late timer of the first window.
  const uint64_t first = s.m.ctrl_c_generation();
  s.Post(other);   // closes the first window
  s.Post(ctrl_c);  // opens a new one
  ASSERT_TRUE(s.m.ctrl_c_pending);
  ASSERT_NE(s.m.ctrl_c_generation(), first);
  // The stale reset yields no command and leaves the pending flag set.
  EXPECT_FALSE(s.Post(CtrlCResetMsg{first}));
  EXPECT_TRUE(s.m.ctrl_c_pending);
  // The matching generation does close the window.
  s.Post(CtrlCResetMsg{s.m.ctrl_c_generation()});
  EXPECT_FALSE(s.m.ctrl_c_pending);
}

// The empty texts stand for failed looks. After "main" and then "", the branch is still "main",
// yet a new poll was asked for each time.
TEST(ServiceMsgTest, BranchPollKeepsTheLastBranchOnFailureAndAlwaysPollsAgain) {
  ServiceSession s;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "main"}, {"", "main"}, {"feature/x", "feature/x"}, {"", "feature/x"}};
  for (const auto& [tick, want] : cases) {
    // The recording host answers a refresh with one immediate tick, so one yielded tick means the
    // poll was armed again.
    auto next = Yielded<GitBranchTickMsg>(s.Post(GitBranchTickMsg{tick}));
    EXPECT_EQ(s.services.branch, want);
    EXPECT_EQ(next.size(), 1u);
  }
  // One poll for each of the four cases, the two failures included.
  EXPECT_EQ(s.services.polls, 4);
}

// The running version is 2.3.4. "vv2.3.4" loses both v's and counts as the same; 2.3.3 is older
// but different, so it is downloaded; an npm install gets the command to type and no download.
TEST(ServiceMsgTest, VersionCheckUpdatesOnAnyDifferenceAndNpmGetsTheHint) {
  struct Case {
    std::string latest;
    std::string install;
    std::string hint;
    std::vector<std::string> updates;
  };
  const std::vector<Case> cases = {
      {"v2.3.4", "", "", {}},
      {"", "", "", {}},
      {"vv2.3.4", "binary", "", {}},
      {"2.3.3", "", "downloading 2.3.3...", {"2.3.3"}},
      {"v3.0.0", "binary", "downloading 3.0.0...", {"3.0.0"}},
      {"1.2.0", "npm", "1.2.0 available, run: npm update -g @zadov-oza/zedod-code", {}},
  };
  for (const Case& c : cases) {
    // A fresh session for each case, because the hint and the recorded updates would otherwise
    // carry over.
    ServiceSession s;
    s.app.install_method = c.install;
    auto results = Yielded<UpdateResultMsg>(s.Post(VersionCheckMsg{c.latest}));
    EXPECT_EQ(s.m.new_version_hint, c.hint) << c.latest;
    EXPECT_EQ(s.services.updates, c.updates) << c.latest;
    // The update command must be returned as well as requested: each recorded update yields one
    // result.
    EXPECT_EQ(results.size(), c.updates.size()) << c.latest;
  }
  ServiceSession s;
  s.Post(UpdateResultMsg{"2.4.0", std::nullopt});
  EXPECT_EQ(s.m.new_version_hint, "updated to 2.4.0, please restart");
  // The escape in the error arrives as visible text, so a failing download cannot clear the
  // screen.
  s.Post(UpdateResultMsg{"2.4.0", base::Error("disk \x1b[2J full")});
  EXPECT_EQ(s.m.new_version_hint, "update failed: disk ^[[2J full");
}

// The release is signed with one key while the updater is given another. The download has to end
// in an error, the model has to show it, and the file on disk has to keep its old content.
TEST(ServiceMsgTest, ADownloadFailingVerificationLeavesTheExecutableAndSaysSo) {
  namespace fs = std::filesystem;
  update::testing::ReleaseKey release_key;
  update::testing::ReleaseKey other_key;
  update::testing::ReleaseServer server;
  server.Publish("v2.4.0", "NEW BINARY", other_key);  // signed by a key we do not trust

  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("zedod-upd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path exe = dir / "zedod";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // updater runs.
  std::ofstream(exe) << "OLD BINARY";

  update::Settings settings;
  settings.release_base_url = server.BaseUrl();
  settings.public_key = release_key.PublicKey();
  settings.executable = exe.string();
  auto updater = std::make_shared<const update::Updater>(settings);

  ServiceSession s;
  // Yielded runs the whole download on this thread, so the result is there when it returns.
  auto results = Yielded<UpdateResultMsg>(UpdateCommand(updater, "2.4.0"));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].err);
  // The result takes the same way as in the program: from the command back into Update, which
  // turns it into the hint.
  s.Post(results[0]);
  EXPECT_TRUE(s.m.new_version_hint.starts_with("update failed: download failed verification"))
      << s.m.new_version_hint;
  std::ifstream in(exe);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "OLD BINARY");
  std::error_code ec;
  // The overload with an error code does not throw for a file system error, so a failed cleanup
  // does not fail the test.
  fs::remove_all(dir, ec);
}

// The first event changes the state from active to exhausted and adds the notice; the second finds
// it exhausted already and adds none. Both ask for the next event, which makes two waits.
TEST(ServiceMsgTest, CreditsExhaustedTwiceAddsOneNoticeAndEveryEventWaitsForTheNext) {
  ServiceSession s;
  s.Post(CreditsInitMsg{CreditsBalance{12.5, "active"}});
  EXPECT_EQ(s.services.total, 12.5);
  for (int i = 0; i < 2; ++i) s.Send(CreditsUpdateMsg{{0, "exhausted"}, "debit"});
  EXPECT_EQ(s.Notes(),
            std::vector<std::string>{"Your credits have just been exhausted. Purchase more at: "
                                     "https://acct/credits"});
  EXPECT_EQ(s.services.waits, 2);
  // A start without a balance leaves the credits as they are, so the exhausted state must survive
  // it.
  s.Post(CreditsInitMsg{std::nullopt});
  EXPECT_TRUE(s.services.exhausted);
}

// ---- tips ----

class OneTip final : public tips::Provider {
 public:
  // Offers the same tip at every pick and counts the picks. Its question carries a colour escape,
  // to see that it is not passed on to the terminal.
  std::string ID() const override { return "one"; }
  std::optional<tips::Tip> Pick(const base::Context&) override {
    ++calls;
    return tips::Tip{"one:1", "", "Still on \x1b[31mit?", {{"yes", [] {}}, {"no", [] {}}}};
  }
  int calls = 0;
};

// Follows one tip through its whole path: the run arms a timer, the timer gives a check, the check
// picks, and the show reaches the composer. At each step a message of an older generation is tried
// as well.
TEST(ServiceMsgTest, TipGenerationsGoStaleAndOnlyARunWithoutTasksShowsATip) {
  ServiceSession s;
  auto provider = std::make_shared<OneTip>();
  s.services.tips_manager =
      std::make_unique<tips::Manager>(std::vector<std::shared_ptr<tips::Provider>>{provider});
  // An unusual delay, so the tip's tick can be told from the spinner's below.
  s.m.tip_delay = std::chrono::milliseconds(7);

  // The run start arms the timer with its generation.
  auto ticks = Yielded<termui::TickMsg>(s.m.StartRunning());
  ASSERT_EQ(ticks.size(), 2u);  // the spinner and the tip
  // Told apart by the delay, so the test does not depend on which of the two timers comes first.
  const auto tip_tick = ticks[0].delay == std::chrono::milliseconds(7) ? ticks[0] : ticks[1];
  // Calls the timer's function directly instead of waiting for the delay.
  const auto check = tip_tick.fn({});
  ASSERT_TRUE(check.Is<TipCheckMsg>());
  const uint64_t gen = check.As<TipCheckMsg>()->gen;

  // An older generation asks nothing.
  EXPECT_TRUE(Yielded<TipShowMsg>(s.Post(TipCheckMsg{gen - 1})).empty());
  auto shows = Yielded<TipShowMsg>(s.Post(check));
  ASSERT_EQ(shows.size(), 1u);
  // One pick in all: the stale check before it must not have reached the provider.
  EXPECT_EQ(provider->calls, 1);

  // A show of an older generation, or after the run ended, shows nothing.
  TipShowMsg stale = shows[0];
  // The tip is the same and only the generation is older, so a refusal can come from nothing else.
  stale.gen = gen - 1;
  s.Post(stale);
  EXPECT_FALSE(s.m.composer.HasTip());
  s.Post(shows[0]);
  ASSERT_TRUE(s.m.composer.HasTip());
  EXPECT_EQ(s.m.RenderTipLine().find('\x1b' + std::string("[31m")), std::string::npos);
  // The two answers are numbered in the placeholder while the tip is up.
  EXPECT_EQ(s.m.composer.Placeholder(), "1: yes  2: no");
  // Shown: the manager's cooldown holds.
  EXPECT_FALSE(s.services.tips_manager->TryPick(base::Context::Background()));

  // The end of the run takes the tip down with it.
  s.m.StopRunning();
  EXPECT_FALSE(s.m.composer.HasTip());
  // The same message that worked before is refused now, because no run is on.
  s.Post(shows[0]);
  EXPECT_FALSE(s.m.composer.HasTip());
}

// The message carries the current generation and a run is on, so the task row is the one thing
// left that can keep the tip away.
TEST(ServiceMsgTest, ATipIsNotShownOnceTheTaskListHasRows) {
  ServiceSession s;
  s.services.tips_manager = std::make_unique<tips::Manager>(
      std::vector<std::shared_ptr<tips::Provider>>{std::make_shared<OneTip>()});
  (void)s.m.StartRunning();
  // One empty row is enough: the handler asks whether the list has rows, not what is in them.
  s.m.content.TaskList()->tasks.push_back({});
  auto tip = tips::Tip{"x", "one", "q", {{"yes", [] {}}}};
  s.Post(TipShowMsg{s.m.composer.TipShowGen(), tip});
  EXPECT_FALSE(s.m.composer.HasTip());
}

// ---- side runs ----

class FakeBtwPanel final : public panel::StaticPanel, public SideQuestionPanel {
 public:
  // Stands in for the side question's panel. Its history holds the questions asked, and the last
  // of them is the one an answer must match.
  FakeBtwPanel() : StaticPanel({"btw"}, "btw") {}
  const std::vector<std::string>& History() const override { return history; }
  void SetResponse(std::string a) override { answer = std::move(a); }
  void SetError(std::string e) override { error = std::move(e); }
  void SetFrame(int f) override { frame = f; }
  std::vector<std::string> history;
  std::string answer;
  std::string error;
  // Starts at -1, meaning no spinner frame was set yet.
  int frame = -1;
};

// Answers are matched by their question. With "old?" and "new?" asked, the answer to "old?"
// changes nothing, the one to "new?" is shown, and an error for "new?" is shown with its control
// character made visible.
TEST(SideRunMsgTest, AnAnswerToAnOlderQuestionIsDroppedAndTheSpinnerStopsAnyway) {
  struct Case {
    BtwResultMsg msg;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"old?", "old answer", std::nullopt}, "", ""},
      {{"new?", "new answer", std::nullopt}, "new answer", ""},
      {{"new?", "", base::Error("model \x07 down")}, "", "model ^G down"},
  };
  for (const Case& c : cases) {
    ServiceSession s;
    auto panel = std::make_shared<FakeBtwPanel>();
    panel->history = {"old?", "new?"};
    s.m.active_panel = panel;
    s.Post(BtwSpinnerStartMsg{});
    EXPECT_TRUE(s.m.spinner.Has("btw"));
    s.Post(c.msg);
    // Holds for the dropped answer too; otherwise the spinner would go on turning for a result
    // that has already come.
    EXPECT_FALSE(s.m.spinner.Has("btw"));
    EXPECT_EQ(panel->answer, c.answer);
    EXPECT_EQ(panel->error, c.error);
  }
  ServiceSession closed;  // no panel: dropped, spinner stopped
  closed.Post(BtwSpinnerStartMsg{});
  closed.Post(BtwResultMsg{"q", "a", std::nullopt});
  EXPECT_FALSE(closed.m.spinner.Has("btw"));
}

// The question is trimmed before use: "  why?  " is echoed as "/btw why?", and one of blanks only
// falls back to "/fork". A fork that fails must leave the conversation as it was.
TEST(SideRunMsgTest, ForkFromAnAnswerRebuildsTheScreenOrReportsTheFailure) {
  struct Case {
    std::string question;
    bool fork_ok;
    std::string echo;  // first line printed after the header, empty when nothing printed
  };
  const std::vector<Case> cases = {
      {"  why?  ", true, "/btw why?"}, {"   ", true, "/fork"}, {"why?", false, ""}};
  for (const Case& c : cases) {
    ServiceSession s;
    testing::RecordingSessions sessions;
    // Makes the recorded fork fail; without it the fork leads to the session "s-fork".
    if (!c.fork_ok) sessions.fork_err = base::Error("no session");
    s.m.sessions = &sessions;
    s.m.content.AddMessage(std::make_shared<testing::PlainBlock>("before"));
    s.Send(termui::KeyMsg{});  // commit what is there
    // The old block has been printed by now; with the list cleared, finding "before" later would
    // mean it was printed again.
    s.printed.clear();
    // The answer has blanks around it as well, and it is stored as "because".
    s.Send(ForkFromBtwMsg{c.question, " because "});
    std::string all;
    for (const auto& p : s.printed) all += p + "\n";
    const std::string q(base::TrimSpace(c.question));
    if (c.fork_ok) {
      EXPECT_NE(all.find(c.echo), std::string::npos) << all;
      ASSERT_EQ(s.Notes().size(), 1u);
      EXPECT_TRUE(s.Notes()[0].starts_with("Branched conversation \"btw: " + q +
                                           "\". You are now in the new branch (session "
                                           "s-fork).\nTo resume the original: "))
          << s.Notes()[0];
      EXPECT_TRUE(s.Notes()[0].ends_with(" --resume s-current\n")) << s.Notes()[0];
      EXPECT_NE(all.find("because"), std::string::npos) << all;
      EXPECT_EQ(all.find("before"), std::string::npos) << all;  // the old blocks are gone
      // The notice about the branch is shown but must not end up in the command output buffer.
      EXPECT_EQ(s.m.command_output_buf, "");
      // The new branch gets the question and the answer as an ordinary pair; for the blank
      // question the first entry is just "user||".
      EXPECT_EQ(s.services.appended,
                (std::vector<std::string>{"user||" + q, "assistant||because"}));
    } else {
      EXPECT_EQ(s.Notes(), std::vector<std::string>{"Fork failed: no session\n"});
      // The conversation the fork did not leave gets nothing.
      EXPECT_TRUE(s.services.appended.empty());
    }
  }
}

// A forked skill runs as a turn does, so both of its endings must stop the run and send a note to
// the host. What gets stored differs between them.
TEST(SideRunMsgTest, AForkedSkillEndsLikeATurn) {
  ServiceSession s;
  (void)s.m.StartRunning();
  s.Send(ForkedSkillResultMsg{"re\"view", "/review", "", base::Error("boom")});
  EXPECT_FALSE(s.m.running);
  ASSERT_EQ(s.Notes().size(), 1u);
  // The skill's name is quoted, so the quote inside it appears with a backslash.
  EXPECT_EQ(s.Notes()[0], "Forked skill \"re\\\"view\" failed: boom");
  // A failed skill stores nothing in the conversation.
  EXPECT_TRUE(s.services.appended.empty());
  ASSERT_EQ(s.host.notes.size(), 1u);

  (void)s.m.StartRunning();
  s.Send(ForkedSkillResultMsg{"review", "/review", "all good", std::nullopt});
  EXPECT_FALSE(s.m.running);
  // On success two user entries are stored: the command as typed, and its output wrapped in a tag
  // and marked with the source cli_command.
  EXPECT_EQ(s.services.appended,
            (std::vector<std::string>{
                "user||/review",
                "user|cli_command|<local-command-stdout>\nall good\n</local-command-stdout>"}));
  // Keeps the last assistant block, since blocks of the first, failed run may come before it.
  std::shared_ptr<conversation::AssistantMessage> last;
  for (const auto& b : s.m.content.Messages()) {
    if (auto a = std::dynamic_pointer_cast<conversation::AssistantMessage>(b)) last = a;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text(), "all good");
  // The text arrives whole, so the block is sealed and can be committed.
  EXPECT_TRUE(last->Sealed());
  EXPECT_NE(s.host.notes.back().find("all good"), std::string::npos);
}

// Login errors are shown with control characters made visible. The rename failure shows advice in
// place of the error, so "model down" does not appear.
TEST(SideRunMsgTest, LoginAndRenameResultsBecomeInformationalBlocks) {
  ServiceSession s;
  s.app.user_display = "ada@example.com";
  s.Send(LoginResultMsg{{}, base::Error("denied \x1b]0;x\x07")});
  s.Send(LoginResultMsg{{"1", "Ada", "ada@example.com", ""}, std::nullopt});
  s.Send(RenameResultMsg{"", base::Error("model down")});
  EXPECT_EQ(s.Notes(),
            (std::vector<std::string>{
                "Login failed: denied ^[]0;x^G\n", "Login successful! (ada@example.com)\n",
                "Failed to generate session name. Use `/rename <name>` to set "
                "manually.\n"}));
  // Each text was added to the buffer as well as shown, so the buffer is the three of them joined
  // in order.
  EXPECT_EQ(s.m.command_output_buf, s.Notes()[0] + s.Notes()[1] + s.Notes()[2]);
}

// The loaded history holds a question with a hidden reminder beside it, and an answer with a tool
// call. All but the reminder must be printed, and then the run is resumed once.
TEST(SideRunMsgTest, AResumedSessionReplaysItsHistoryAndResumesTheRun) {
  class Resuming final : public ServiceHost {
   public:
    // The history as a session would load it, oldest message first.
    std::vector<message::Message> LoadedMessages() const override {
      message::Message u;
      u.role = std::string(message::kRoleUser);
      u.content.push_back(message::TextBlock{.text = "earlier question"});
      // A text block with a reminder source is for the model, not for the user, so the replay
      // leaves it out.
      u.content.push_back(message::TextBlock{.text = "<reminder>", .reminder_source = "x"});
      message::Message a;
      a.role = std::string(message::kRoleAssistant);
      a.content.push_back(message::TextBlock{.text = "earlier answer"});
      a.content.push_back(
          message::ToolUseBlock{.id = "c1", .name = "Bash", .input = {R"({"command":"ls"})"}});
      return {u, a};
    }
    base::Status ResumeRun() override {
      ++resumed;
      return {};
    }
    int resumed = 0;
  } services;
  ServiceSession s;
  // Replaces the recording services; this host overrides just the two calls the test needs.
  s.m.services = &services;
  s.Send(ResumeStartMsg{});
  EXPECT_EQ(services.resumed, 1);
  EXPECT_FALSE(s.m.running);  // the resumed run ended
  std::string all;
  for (const auto& p : s.printed) all += p + "\n";
  EXPECT_NE(all.find("earlier question"), std::string::npos) << all;
  EXPECT_NE(all.find("earlier answer"), std::string::npos) << all;
  EXPECT_NE(all.find("Bash"), std::string::npos) << all;
  EXPECT_EQ(all.find("<reminder>"), std::string::npos) << all;
}

// ---- plugins, marketplaces, remote control, voice ----

TEST(PluginMsgTest, ReloadAndMarketplaceResultsBecomeOneBlockEach) {
  // A message and the texts it should leave behind; an empty list means that nothing is shown.
  struct Case {
    termui::Msg msg;
    std::vector<std::string> notes;
  };
  // Counts left at zero do not appear in the text, so no mcp part is expected for these.
  ReloadCounts some{.plugins = 2, .skills = 14, .commands = 3};
  ReloadCounts more = some;
  more.plugins = 3;
  // For an automatic reload the change is shown, not the total: 3 - 2 gives "+1 plugin", -1 - 0
  // gives "-1 mcp", and the unchanged skills and commands are left out. With equal counts nothing
  // is shown.
  more.mcp_servers = -1;
  const std::vector<Case> cases = {
      {PluginReloadDoneMsg{{}, {}, false}, {"Reloaded: no plugins\n"}},
      {PluginReloadDoneMsg{some, {}, false}, {"Reloaded: 2 plugins · 14 skills · 3 commands\n"}},
      {PluginReloadDoneMsg{some, some, true}, {}},
      {PluginReloadDoneMsg{more, some, true}, {"Plugins auto-reloaded: +1 plugin · -1 mcp\n"}},
      {MarketplaceAddDoneMsg{"o/r", "", base::Error("HTTP 404: \x1b[2J"), nullptr},
       {"✗ Failed to add marketplace `o/r`: HTTP 404: ^[[2J\n"}},
      {MarketplaceAddDoneMsg{"o/r", "tools", std::nullopt, nullptr},
       {"Added marketplace **tools**\n"}},
      {MarketplaceUpdateDoneMsg{
           "", std::nullopt,
           std::vector<MarketplaceUpdateResult>{
               {"a", std::nullopt}, {"b", base::Error("boom")}, {"c", std::nullopt}},
           nullptr},
       {"Updated marketplace **a**\n✗ Failed to update marketplace `b`: boom\nUpdated marketplace "
        "**c**\n"}},
      {MarketplaceUpdateDoneMsg{"solo", base::Error("gone"), std::nullopt, nullptr},
       {"✗ Failed to update marketplace `solo`: gone\n"}},
  };
  for (const Case& c : cases) {
    ServiceSession s;
    auto progress = std::make_shared<conversation::RunningStatusMessage>("Working");
    // One progress block serves as both the marketplace and the reload status, so whichever result
    // arrives has to remove it.
    s.m.content.AddMessage(progress);
    s.m.marketplace_status = progress;
    s.m.reload_status = progress;
    s.Post(MarketplaceProgressStartMsg{});
    s.Post(c.msg);
    EXPECT_EQ(s.Notes(), c.notes);
    // A reload result does not end the marketplace spinner started above, so reloads are left out
    // of this check.
    if (!c.msg.Is<PluginReloadDoneMsg>()) {
      EXPECT_FALSE(s.m.spinner.Has("plugin-marketplace"));
    }
    for (const auto& b : s.m.content.Messages()) EXPECT_NE(b, progress);
  }
}

// After each result the add spinner follows the panel's busy state: it runs after the update
// because the panel is still busy, and stops after the install because it no longer is.
TEST(PluginMsgTest, PanelResultsReachAnOpenPanelOnlyAndDriveTheAddSpinner) {
  ServiceSession s;
  s.Post(AddMarketplaceDoneMsg{"m1", std::nullopt});  // no panel: dropped
  auto panel = std::make_shared<FakePluginPanel>();
  s.m.active_panel = panel;
  panel->busy = true;
  s.Post(UpdateMarketplaceDoneMsg{"m2", std::nullopt});
  EXPECT_TRUE(s.m.spinner.Has("plugin-add"));
  panel->busy = false;
  s.Post(PluginActionDoneMsg{"install", "p@m", std::nullopt, std::nullopt, false, "user"});
  EXPECT_FALSE(s.m.spinner.Has("plugin-add"));
  // The result for "m1" is missing here because it came before a panel was open; it is not kept
  // for later.
  EXPECT_EQ(panel->handled, (std::vector<std::string>{"update m2", "install p@m"}));
}

// Walks the open panel through its phases: the code is shown, scanned, then an error, then
// connected. The same first message sent without a panel must do no harm.
TEST(PluginMsgTest, RemoteControlLoginUpdatesItsOpenPanelOnly) {
  ServiceSession s;
  s.Post(WeixinQRReadyMsg{"QR", "https://qr"});  // closed: nothing to change
  auto panel = std::make_shared<RemoteControlPanel>(
      std::vector<RemoteChannel>{{"weixin", false}}, RemoteControlPanel::Callbacks{});
  s.m.active_panel = panel;
  s.Post(WeixinQRReadyMsg{"QR", "https://qr"});
  EXPECT_EQ(panel->phase(), RemoteControlPanel::Phase::kQR);
  // A new code starts out waiting for its scan.
  EXPECT_EQ(panel->qr_status(), "wait");
  s.Post(WeixinQRStatusMsg{"scanned"});
  EXPECT_EQ(panel->qr_status(), "scanned");
  s.Post(WeixinLoginErrorMsg{base::Error("bad \x1b[2J code")});
  EXPECT_EQ(panel->phase(), RemoteControlPanel::Phase::kError);
  // The error text is cleaned before it is stored, so the panel can draw it as it is.
  EXPECT_EQ(panel->err_msg(), "bad ^[[2J code");
  s.Post(WeixinLoginSuccessMsg{});
  EXPECT_EQ(panel->phase(), RemoteControlPanel::Phase::kConnected);
  // Success also marks the channel itself as connected, not just the panel's phase.
  EXPECT_TRUE(panel->channels()[0].connected);
}

// The prompt goes to the host unchanged, tag and escape included, while what the user sees is
// rewritten. During a run it becomes a pending steer; when idle it starts a turn.
TEST(PluginMsgTest, ARemotePromptInterjectsDuringARunAndStartsOneWhenIdle) {
  const std::string raw = "<channel source=\"weixin\">hi \x1b[2J</channel>";
  ServiceSession s;
  (void)s.m.StartRunning();
  s.Post(WeixinInboundMsg{raw});
  EXPECT_EQ(s.host.interjects, std::vector<std::string>{raw});  // sent as it came
  ASSERT_EQ(s.m.content.PendingSteers().size(), 1u);
  // The channel tag is replaced by a readable label, and the escape is made visible.
  EXPECT_EQ(s.m.content.PendingSteers()[0].display_text,
            "[WeChat] hi ^[[2J");
  // A turn is already running, so no second one may start beside it.
  EXPECT_TRUE(s.host.turns.empty());

  ServiceSession idle;
  // Send is used here because the turn starts through the command that Update returns.
  idle.Send(WeixinInboundMsg{raw});
  ASSERT_EQ(idle.host.turns.size(), 1u);
  ASSERT_EQ(idle.host.turns[0].size(), 1u);
  EXPECT_EQ(std::get<message::TextBlock>(idle.host.turns[0][0]).text, raw);
  // The raw prompt is also handed to the intent analysis, as one entry.
  EXPECT_EQ(idle.services.intents, std::vector<std::string>{raw});
  auto user =
      std::dynamic_pointer_cast<conversation::UserInputMessage>(idle.m.content.Messages().front());
  ASSERT_TRUE(user);
  // The block on the screen must not carry the escape that the host was given.
  EXPECT_EQ(user->Text().find('\x1b'), std::string::npos);
}

TEST(PluginMsgTest, VoiceMessagesWithoutADictationChangeNothing) {
  // No voice host, or a late message of a dictation already over: the
  // timers and results find the runtime idle and are dropped.
  ServiceSession s;
  // Text already in the composer, so a late dictation result that was written there would be
  // noticed.
  s.m.composer.SetValue("typed");
  s.Post(VoiceMaxDurTimerMsg{0});
  s.Post(VoicePartialUIMsg{"he"});
  s.Post(VoiceSpaceHoldTimerMsg{0});
  s.Post(VoiceSpaceIdleCheckMsg{0});
  s.Post(VoiceResultUIMsg{"hello"});
  s.Post(VoiceErrUIMsg{base::Error("mic")});
  EXPECT_EQ(s.m.composer.Value(), "typed");
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kIdle);
  // Even the microphone error is dropped without a block, because no dictation is on that it could
  // belong to.
  EXPECT_TRUE(s.Notes().empty());
}

}  // namespace
}  // namespace zedod::cli::tui::core
