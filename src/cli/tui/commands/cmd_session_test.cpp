// The session commands on the UI model against a recording session: what
// each row shows, the fields and callbacks it hands to its panel, and what
// the callbacks do to the view, the prompt and the title bar.
#include <gtest/gtest.h>

#include "cli/tui/commands/session_text.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/session_test_util.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

struct SessionCmdFixture {
  StaticAppInfo app;
  testing::RecordingSessions sessions;
  testing::RecordingPanels panels;
  // Declared after app, sessions and panels because it is built from app and points at the other
  // two. Members are destroyed in reverse order, so the model goes before what it refers to.
  Model m{app};
  std::vector<std::string> printed;
  std::vector<std::string> titles;  // window titles set, in order

  explicit SessionCmdFixture(int rows = 40) {
    m.sessions = &sessions;
    m.session_panels = &panels;
    // The row count feeds PanelRows, so the expected list sizes below depend on it. With 40 rows
    // and no pending images, 40 - 11 = 29 rows are spare.
    Run([rows] { return termui::Msg(termui::WindowSizeMsg{80, rows}); });
    // Drops whatever the sizing itself printed, so tests see only output from their own steps.
    printed.clear();
  }
  // Runs `cmd` as the program would, keeping window titles apart.
  void Run(const termui::Cmd& cmd) {
    if (!cmd) return;
    const termui::Msg msg = cmd();
    if (!msg) return;
    // Batched commands run one after another in list order here, so results do not depend on
    // thread timing.
    if (const auto* b = msg.As<termui::BatchMsg>()) {
      for (const auto& c : b->cmds) Run(c);
    } else if (const auto* s = msg.As<termui::SequenceMsg>()) {
      for (const auto& c : s->cmds) Run(c);
    } else if (const auto* raw = msg.As<termui::RawWriteMsg>()) {
      if (raw->bytes.starts_with("\x1b]0;")) {
        // Cuts the 4-byte prefix and the single closing byte. For "Zedod" the sequence is 4 + 5 +
        // 1 = 10 bytes, and substr(4, 5) gives the title back.
        titles.push_back(raw->bytes.substr(4, raw->bytes.size() - 5));
      }
    } else if (const auto* p = msg.As<termui::PrintMsg>()) {
      printed.push_back(p->text);
    } else if (!msg.Is<termui::ClearScreenMsg>() && !msg.Is<termui::TickMsg>()) {
      // Screen clears have nothing to record, and ticks are dropped because feeding them back
      // could keep an animation, and this recursion, going without end. Anything else goes through
      // Update, which is how a worker's result message reaches the model.
      Run(m.Update(msg));
    }
  }
  // Asks `question` with /btw while a panel may hold the keys.
  void Btw(std::string question) {
    // Calls RunBtw directly, since a typed line could go to the open panel instead of the prompt.
    m.last_command_args = std::move(question);
    Run(m.RunBtw());
  }
  // Types `line` and presses Enter.
  void Type(std::string_view line) {
    m.composer.SetValue(line);
    Run([] { return termui::Msg(termui::KeyMsg{.type = termui::KeyType::kEnter}); });
  }
  std::vector<std::string> Notes() const {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      // Only system messages are collected, in view order. Other blocks, such as the PlainBlock
      // the tests plant, are skipped.
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back(s->Text());
      }
    }
    return out;
  }
  std::string Printed() const {
    std::string all;
    for (const auto& p : printed) all += p + "\n";
    return all;
  }
};

localenv::SessionSummary Stored(std::string id) {
  localenv::SessionSummary s;
  s.id = std::move(id);
  return s;
}

checkpoint::Snapshot Snap(std::string id, std::string prompt) {
  checkpoint::Snapshot s;
  s.message_id = std::move(id);
  s.user_prompt = std::move(prompt);
  return s;
}

TEST(SessionCmdTest, ClearEmptiesTheViewAndTitlesTheWindow) {
  SessionCmdFixture f;
  f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("old talk"));
  f.m.composer.AddImage(PendingImage{.path = "a.png"});
  // Image, queued-edit id and old block are planted so that each part of ResetViewForSession has
  // something to clear.
  f.m.editing_queued_id = "q1";
  f.Type("/clear");
  EXPECT_EQ(f.sessions.new_sessions, 1);
  EXPECT_EQ(f.titles, std::vector<std::string>{"Zedod"});
  EXPECT_FALSE(f.m.composer.HasPendingImages());
  EXPECT_EQ(f.m.composer.ImageCounter(), 0);
  EXPECT_TRUE(f.m.editing_queued_id.empty());
  // The block was never printed before the clear, so finding it here would mean the old view was
  // committed to the screen. The command's own echo is still expected.
  EXPECT_EQ(f.Printed().find("old talk"), std::string::npos) << f.Printed();
  EXPECT_NE(f.Printed().find("/clear"), std::string::npos) << f.Printed();
}

TEST(SessionCmdTest, ForkAnnouncesTheBranchAndCarriesSideQuestionsOver) {
  SessionCmdFixture f;
  // Keyed by the id the recording session starts with. The fork copies the list under the new id
  // and leaves the original in place, so both sessions keep their history.
  f.m.btw_by_session["s-current"] = {"why?"};
  f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("old talk"));
  f.Type("/fork");
  EXPECT_EQ(f.m.btw_by_session["s-fork"], std::vector<std::string>{"why?"});
  EXPECT_EQ(f.m.btw_by_session["s-current"], std::vector<std::string>{"why?"});
  // Announcement and resume hint share one output buffer and so arrive as a single note. The hint
  // names the session that was left, not the new branch.
  EXPECT_EQ(f.Notes(), std::vector<std::string>{
                           "Branched conversation. You are now in the branch.\nTo resume the "
                           "original: " +
                           ExecName() + " --resume s-current\n"});
  EXPECT_EQ(f.Printed().find("old talk"), std::string::npos) << f.Printed();

  SessionCmdFixture failing;
  // ForkAndAnnounce returns on the error before it touches the view or the side questions.
  failing.sessions.fork_err = base::Error("no conversation to branch");
  failing.Type("/fork");
  EXPECT_EQ(failing.Notes(), std::vector<std::string>{"Fork failed: no conversation to branch\n"});
  EXPECT_EQ(failing.sessions.id, "s-current");
}

TEST(SessionCmdTest, ResumeListsTheTwentyNewestOthersAndSwitchesOnTheChoice) {
  SessionCmdFixture alone;
  // The current session is filtered out, so a list holding only it counts as empty and no panel is
  // built.
  alone.sessions.stored = {Stored("s-current")};
  alone.Type("/resume");
  EXPECT_EQ(alone.Notes(),
            std::vector<std::string>{"No sessions found for the current directory.\n"});
  EXPECT_FALSE(alone.panels.resume.has_value());

  SessionCmdFixture listed;
  // Error text passes through Sanitize, which turns the escape byte into a visible ^[ so that the
  // message cannot clear the terminal.
  listed.sessions.list_err = base::Error("bad \x1b[2J dir");
  listed.Type("/resume");
  EXPECT_EQ(listed.Notes(), std::vector<std::string>{"Failed to list sessions: bad ^[[2J dir\n"});

  SessionCmdFixture f;  // 40 rows
  // Of 26 stored sessions, index 3 is the current one and is skipped, leaving 25. The cap of 20
  // then takes s0 to s2 and s4 to s20, which is why the last id is s20 and not s19.
  for (int i = 0; i < 26; ++i) {
    f.sessions.stored.push_back(Stored(i == 3 ? "s-current" : "s" + std::to_string(i)));
  }
  f.Type("/resume");
  ASSERT_TRUE(f.panels.resume.has_value());
  ResumePanelSpec& spec = *f.panels.resume;
  ASSERT_EQ(spec.sessions.size(), 20u);
  EXPECT_EQ(spec.sessions.front().id, "s0");
  EXPECT_EQ(spec.sessions.back().id, "s20");
  // Each entry takes two rows: 29 / 2 = 14, which lies between the floor of 3 and the 20 listed.
  EXPECT_EQ(spec.max_visible, 14);
  EXPECT_EQ(spec.choice, 0);
  // A plain /resume passes no cancel callback. The start picker does, as tested further down.
  EXPECT_FALSE(spec.on_cancel);

  // A failed resume keeps the view; a resume replaces it and titles the window.
  f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("old talk"));
  f.sessions.resume_err = base::Error("session s5 is empty");
  spec.dismiss();
  f.Run(spec.on_resume(spec.sessions[5]));  // "s6": "s-current" is not listed
  EXPECT_EQ(f.Notes().back(), "Resume failed: session s5 is empty\n");
  EXPECT_EQ(f.sessions.id, "s-current");
  f.sessions.resume_err.reset();
  f.sessions.resume_title = "refactor-api-client";
  // Forgets what the failed attempt printed, so the last check covers only the successful resume.
  f.printed.clear();
  f.Run(spec.on_resume(spec.sessions[5]));
  EXPECT_EQ(f.sessions.resumed, std::vector<std::string>{"s6"});
  EXPECT_EQ(f.titles, std::vector<std::string>{"refactor-api-client"});
  EXPECT_EQ(f.Printed().find("old talk"), std::string::npos) << f.Printed();
}

TEST(SessionCmdTest, RewindPanelFieldsAndEachAction) {
  SessionCmdFixture none;
  none.Type("/rewind");
  EXPECT_EQ(none.Notes(), std::vector<std::string>{"No checkpoints available yet. Checkpoints "
                                                   "are created for each user turn.\n"});

  // Entries take three rows, so 29 / 3 = 9 fit, and the list has one row more than there are
  // snapshots. With 2 snapshots, min(9, 3) = 3 rows show everything and the offset is 0. With 20,
  // 9 rows show and the offset is 20 - 9 + 1 = 12, which puts the extra last row, the preselected
  // one, in sight.
  struct Case {
    size_t snapshots;
    int max_visible;
    int scroll_off;
  } sizes[] = {{2, 3, 0}, {20, 9, 12}};
  for (const Case& c : sizes) {
    SessionCmdFixture f;
    for (size_t i = 0; i < c.snapshots; ++i) f.sessions.snapshots.push_back(Snap("m", ""));
    f.Type("/rewind");
    ASSERT_TRUE(f.panels.rewind.has_value());
    EXPECT_EQ(f.panels.rewind->choice, static_cast<int>(c.snapshots));
    EXPECT_EQ(f.panels.rewind->max_visible, c.max_visible);
    EXPECT_EQ(f.panels.rewind->scroll_off, c.scroll_off);
    // ShowRewind does not set the action, so this is the spec's own default.
    EXPECT_EQ(f.panels.rewind->action, RewindAction::kBoth);
  }

  struct Action {
    RewindAction action;
    bool view_rebuilt;
  } actions[] = {{RewindAction::kBoth, true},
                 {RewindAction::kCodeOnly, false},
                 {RewindAction::kConversationOnly, true}};
  for (const Action& a : actions) {
    SessionCmdFixture f;
    f.sessions.snapshots = {Snap("m1", "fix the bug")};
    f.Type("/rewind");
    ASSERT_TRUE(f.panels.rewind.has_value());
    f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("old talk"));
    // A successful rewind replaces the draft with the snapshot's prompt, whichever action was
    // chosen.
    f.m.composer.SetValue("draft");
    RewindPanelSpec spec = *f.panels.rewind;
    spec.dismiss();
    f.Run(spec.on_rewind(spec.snapshots[0], a.action));
    EXPECT_EQ(f.sessions.reverts.back(), std::make_pair(std::string("m1"), a.action));
    EXPECT_EQ(f.m.composer.Value(), "fix the bug");
    // The planted block survives only if the view was not cleared, which tells a rebuild from an
    // untouched view.
    bool kept = false;
    for (const auto& b : f.m.content.Messages()) {
      if (std::dynamic_pointer_cast<testing::PlainBlock>(b)) kept = true;
    }
    EXPECT_EQ(kept, !a.view_rebuilt);
  }
}

TEST(SessionCmdTest, AFailedRevertOfBothRebuildsTheViewThenShowsTheError) {
  for (RewindAction action : {RewindAction::kBoth, RewindAction::kCodeOnly}) {
    SessionCmdFixture f;
    f.sessions.snapshots = {Snap("m1", "fix the bug")};
    f.sessions.revert_err = base::Error("restore a.txt: permission denied");
    f.Type("/rewind");
    f.m.content.AddMessage(std::make_shared<testing::PlainBlock>("old talk"));
    RewindPanelSpec spec = *f.panels.rewind;
    spec.dismiss();
    f.Run(spec.on_rewind(spec.snapshots[0], action));
    bool kept = false;
    for (const auto& b : f.m.content.Messages()) {
      if (std::dynamic_pointer_cast<testing::PlainBlock>(b)) kept = true;
    }
    EXPECT_EQ(kept, action != RewindAction::kBoth);
    // The note comes last because the error is shown after the rebuild. Shown before it, the clear
    // would wipe it out.
    EXPECT_EQ(f.Notes().back(), "Revert failed: restore a.txt: permission denied\n");
    EXPECT_EQ(f.m.composer.Value(), "");  // the prompt only comes back on success
  }
}

TEST(SessionCmdTest, RenameSavesACleanedTitle) {
  struct Case {
    std::string typed;
    std::string saved;  // empty: nothing saved
    std::string note;
  } cases[] = {
      {"/rename refactor-api-client", "refactor-api-client",
       "Session renamed to: **refactor-api-client**\n"},
      {"/rename Fix \x07\x1b]0;pwned\x07 Login\nNow", "Fix ]0;pwned Login Now",
       "Session renamed to: **Fix ]0;pwned Login Now**\n"},
      {"/rename \x1b\x07", "", "Rename failed: the name is empty\n"},
  };
  for (const Case& c : cases) {
    SessionCmdFixture f;
    // Strips the 8 characters of "/rename " and sets the arguments directly, so control characters
    // and line breaks reach ShowRename unchanged. The last case is not blank to TrimSpace, so it
    // goes to DoRename and fails there instead of asking for a generated name.
    f.m.last_command_args = c.typed.substr(8);
    f.Run(f.m.ShowRename());
    EXPECT_EQ(f.sessions.saved,
              c.saved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saved});
    EXPECT_EQ(f.titles,
              c.saved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saved});
    EXPECT_EQ(f.Notes(), std::vector<std::string>{c.note});
  }

  SessionCmdFixture failing;
  failing.sessions.save_err = base::Error("disk full");
  failing.m.last_command_args = "x";
  failing.Run(failing.m.ShowRename());
  EXPECT_EQ(failing.Notes(), std::vector<std::string>{"Rename failed: disk full\n"});
  // The window title is set only after the save succeeds, so a failed save leaves it alone.
  EXPECT_TRUE(failing.titles.empty());
}

TEST(SessionCmdTest, RenameWithoutArgumentsNamesFromTheSideModel) {
  SessionCmdFixture f;
  // The generated name takes the same cleaning as a typed one: the CR LF pair becomes one space.
  // Arguments of spaces alone trim to empty, which selects generation.
  f.sessions.generated = "tidy-up\r\nthe-cache";
  f.Type("/rename    ");
  EXPECT_EQ(f.sessions.saved, std::vector<std::string>{"tidy-up the-cache"});
  EXPECT_EQ(f.titles, std::vector<std::string>{"tidy-up the-cache"});
  EXPECT_EQ(f.Notes().front(), "Generating session name...\n");

  SessionCmdFixture failing;
  failing.sessions.name_err = base::Error("LLM call failed: context deadline exceeded");
  failing.Type("/rename");
  EXPECT_TRUE(failing.sessions.saved.empty());
  EXPECT_EQ(failing.Notes().back(),
            "Failed to generate session name. Use `/rename <name>` to set manually.\n");
}

// Runs of white space and line separators become one space and the ends are trimmed, while control
// characters vanish without a space. The NUL case passes its length because a plain literal would
// end at the NUL.
TEST(SessionCmdTest, CleanSessionTitleKeepsWordingAndCase) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Refactor-API", "Refactor-API"},
      {"  a\n\nb\tc  ", "a b c"},
      {"x\xc2\x9b"
       "31m\xe2\x80\xa8y",
       "x31m y"},                                // CSI as C1, then U+2028
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // text and odd bytes stay
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSessionTitle(c.in), c.out) << c.in;
}

TEST(SessionCmdTest, SideQuestionUsageBusyLocalAndAsked) {
  for (std::string_view typed : {"/btw", "/btw    "}) {
    SessionCmdFixture f;
    f.Type(typed);
    EXPECT_EQ(f.Notes(), std::vector<std::string>{"Usage: /btw <your question>"});
  }

  SessionCmdFixture f;
  f.m.status_text = [] { return "Model: test"; };
  // A local answer: opened answered, no model call, no fork.
  f.Type("/btw /status please");
  ASSERT_TRUE(f.panels.btw);
  EXPECT_EQ(f.panels.btw->answer, "Model: test");
  EXPECT_FALSE(f.panels.btw->spec.fork);
  EXPECT_TRUE(f.sessions.asked.empty());
  f.panels.btw->spec.dismiss();
  EXPECT_EQ(f.m.active_panel, nullptr);

  // Asked: the panel waits, a second question meanwhile is refused.
  f.sessions.answer = "It caches.";
  // Starts with a slash but has no local answer, so it goes to the model like any other question.
  f.m.last_command_args = "/help";
  // The command is held back unrun, which keeps the panel waiting. The spinner already runs,
  // because RunBtw starts it before returning.
  termui::Cmd asking = f.m.RunBtw();
  auto first = f.panels.btw;
  EXPECT_EQ(first->spec.state, BtwPanelState::kLoading);
  EXPECT_EQ(first->spec.history, (std::vector<std::string>{"/status please", "/help"}));
  EXPECT_TRUE(f.m.spinner.Has("btw"));
  // Refused before the question is recorded, so "again?" is absent from the history checked below.
  f.Btw("again?");
  EXPECT_EQ(f.Notes().back(),
            "A side question is already in progress. Please wait for it to "
            "finish or dismiss it first.");
  EXPECT_EQ(f.panels.btw, first);
  f.Run(asking);  // the worker's answer reaches the panel
  EXPECT_EQ(f.sessions.asked, std::vector<std::string>{"/help"});
  EXPECT_EQ(first->answer, "It caches.");
  EXPECT_FALSE(f.m.spinner.Has("btw"));
  EXPECT_TRUE(f.sessions.last_ctx.Err().has_value());  // its context ends with it

  // Answered: a new question replaces the panel; clear keeps only it.
  f.Btw("why?");
  EXPECT_NE(f.panels.btw, first);
  EXPECT_EQ(f.panels.btw->spec.history,
            (std::vector<std::string>{"/status please", "/help", "why?"}));
  f.panels.btw->spec.clear();
  EXPECT_EQ(f.m.btw_by_session["s-current"], std::vector<std::string>{"why?"});
  // The fork action yields the message the model forks on.
  const termui::Msg fork = f.panels.btw->spec.fork("why?", "because")();
  ASSERT_NE(fork.As<ForkFromBtwMsg>(), nullptr);
  EXPECT_EQ(fork.As<ForkFromBtwMsg>()->answer, "because");
}

TEST(SessionCmdTest, DismissingAWaitingSideQuestionCancelsIt) {
  SessionCmdFixture f;
  f.m.last_command_args = "slow?";
  termui::Cmd asking = f.m.RunBtw();
  auto panel = f.panels.btw;
  panel->spec.dismiss();
  EXPECT_EQ(f.m.active_panel, nullptr);
  // Set by hand to play the part of a call ended by its cancelled context.
  f.sessions.answer_err = base::Error("context canceled");
  f.Run(asking);
  EXPECT_TRUE(f.sessions.last_ctx.Err().has_value());
  EXPECT_EQ(panel->error, "");  // a late result for a closed panel is dropped
  EXPECT_FALSE(f.m.spinner.Has("btw"));
}

// A side question dismissed and asked again word for word: the first run's
// late "context canceled" neither fails the new panel nor stops its spinner.
TEST(SessionCmdTest, ACancelledRunsLateResultSparesTheSameQuestionAskedAgain) {
  SessionCmdFixture f;
  f.m.last_command_args = "same?";
  termui::Cmd first_run = f.m.RunBtw();
  f.panels.btw->spec.dismiss();
  f.m.last_command_args = "same?";
  // Accepted although the first spinner entry still stands, because the busy check also needs an
  // open panel. This run is numbered 2, so the first result, carrying 1, can be told apart even
  // though the question text is equal.
  termui::Cmd second_run = f.m.RunBtw();
  auto second = f.panels.btw;
  f.sessions.answer_err = base::Error("context canceled");
  f.Run(first_run);
  EXPECT_EQ(second->error, "");
  EXPECT_TRUE(f.m.spinner.Has("btw"));
  // Both runs share one recorder, so the error must be lifted before the second is run.
  f.sessions.answer_err.reset();
  f.sessions.answer = "yes";
  f.Run(second_run);
  EXPECT_EQ(second->answer, "yes");
  EXPECT_FALSE(f.m.spinner.Has("btw"));
}

TEST(SessionCmdTest, RewindCountsEachTurnsChangesInTheWorkingFolder) {
  SessionCmdFixture f;
  f.app.cwd = "/proj";
  f.sessions.snapshots = {Snap("m1", "write it"), Snap("m2", "nothing")};
  message::Message prompt;
  prompt.role = "user";
  prompt.uuid = "m1";
  message::Message call;
  call.role = "assistant";
  call.uuid = "a1";
  call.content.emplace_back(
      message::ToolUseBlock{.id = "t1",
                            .name = "Write",
                            .input = {R"({"file_path":"/proj/src/x.txt","content":"a\nb"})"}});
  message::Message next;
  next.role = "user";
  next.uuid = "m2";
  // Order matters: the Write call sits between prompts m1 and m2 and so counts towards the first
  // turn. Its content "a\nb" makes two added lines and none removed, under a path relative to
  // /proj.
  f.sessions.history = {prompt, call, next};
  f.Type("/rewind");
  ASSERT_TRUE(f.panels.rewind);
  ASSERT_EQ(f.panels.rewind->changes.size(), 2u);
  EXPECT_EQ(f.panels.rewind->changes[0].file_deltas.at("src/x.txt"), (LineDelta{2, 0}));
  EXPECT_TRUE(f.panels.rewind->changes[1].file_deltas.empty());
}

TEST(SessionCmdTest, TheStartPickerQuitsOnEsc) {
  SessionCmdFixture f;
  f.sessions.stored = {Stored("other")};
  f.Run([] { return termui::Msg(ShowResumePickerMsg{}); });
  ASSERT_TRUE(f.panels.resume);
  ASSERT_TRUE(f.panels.resume->on_cancel);
  // The callback only builds the command; running it yields the quit message.
  termui::Cmd quit = f.panels.resume->on_cancel();
  ASSERT_TRUE(quit);
  EXPECT_TRUE(quit().Is<termui::QuitMsg>());
  // With nothing stored the program goes on and says so.
  SessionCmdFixture g;
  g.Run([] { return termui::Msg(ShowResumePickerMsg{}); });
  EXPECT_FALSE(g.panels.resume);
  EXPECT_EQ(g.Notes(), std::vector<std::string>{"No sessions found for the current directory.\n"});
}

TEST(SessionCmdTest, WithoutTheirPanelsTheRowsSaySo) {
  SessionCmdFixture f;
  f.m.session_panels = nullptr;
  // Both lists need an entry, because /resume and /rewind check for an empty list before they
  // check for the panels and would show a different note.
  f.sessions.stored = {Stored("other")};
  f.sessions.snapshots = {Snap("m1", "")};
  f.Type("/resume");
  f.Type("/rewind");
  f.Type("/btw what?");
  EXPECT_EQ(f.Notes(),
            (std::vector<std::string>{"/resume: not available yet", "/rewind: not available yet",
                                      "/btw: not available yet"}));
}

}  // namespace
}  // namespace zedod::cli::tui::core
