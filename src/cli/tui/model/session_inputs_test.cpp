// Local shell mode with the real shell, channel prompts, clipboard pictures,
// image paths typed as prompts and the worktree question at exit, on the
// model with a recording session.
#include "cli/tui/model/session_inputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/shell.h"
#include "cli/localenv/test_util.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/model/local_shell.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/worktree_panel.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// The real shell, with the time limit the model asks for recorded and
// replaced by `limit` so a time-out does not take 30 s.
class ShortLimitShell final : public env::Shell {
 public:
  // The limit only caps what the real shell is given. When the model asks for 30 s and the limit
  // is 500 ms, the command runs under 500 ms.
  explicit ShortLimitShell(std::chrono::nanoseconds limit) : limit_(limit) {}
  base::Result<env::ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                         std::chrono::nanoseconds timeout) override {
    // Stored before the cap is applied, so a test can check the 30 s the model asked for although
    // the command ran under a shorter limit.
    asked = timeout;
    return real_.Execute(ctx, command, std::min(timeout, limit_));
  }
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                  std::string_view command,
                                                  std::chrono::nanoseconds timeout,
                                                  env::OutputHandler handler) override {
    // Streaming runs go through unchanged: the time-out is neither recorded nor shortened here.
    return real_.ExecuteStreaming(ctx, command, timeout, std::move(handler));
  }
  std::chrono::nanoseconds asked{0};

 private:
  localenv::Shell real_;
  std::chrono::nanoseconds limit_;
};

// A model wired to a recording host and the capped shell, ready to take keys. The model is given
// plain pointers to the host and the shell, so they are declared before it and outlive it. The
// worktree session is not attached; a test that wants the exit question sets the model's pointer
// itself.
struct ShellSession {
  StaticAppInfo app;
  testing::RecordingHost host;
  ShortLimitShell sh{std::chrono::milliseconds(500)};
  WorktreeSession wt;
  Model m{app};
  std::vector<std::string> printed;
  ShellSession() {
    m.turn_host = &host;
    m.shell = &sh;
    (void)m.composer.Focus();
    Send(termui::WindowSizeMsg{80, 24});
  }
  // Wraps the message in a command and drives the model with it. The follow-up commands have run
  // when this returns, which is why tests read the results of a shell command straight after
  // sending Enter.
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  void Key(termui::KeyType t) { Send(termui::KeyMsg{.type = t}); }
  void Bang() {
    termui::KeyMsg k;
    k.runes = U"!";
    Send(k);
  }
  // Needs an empty box outside shell mode, because "!" toggles the mode and is ordinary text after
  // other text. The command is therefore set only after the "!" has been handled.
  void RunShell(std::string_view cmd) {
    Bang();
    m.composer.SetValue(cmd);
    Key(termui::KeyType::kEnter);
  }
  // Walks the messages from the newest back, so it finds the block of the latest command even when
  // other messages follow it. Null when no command has run.
  std::shared_ptr<conversation::BashLocalMessage> LastBash() const {
    for (auto it = m.content.Messages().rbegin(); it != m.content.Messages().rend(); ++it) {
      if (auto b = std::dynamic_pointer_cast<conversation::BashLocalMessage>(*it)) return b;
    }
    return nullptr;
  }
};

TEST(LocalShellTest, OutputTextTable) {
  // Standard output comes first, then standard error, joined with nothing between them. A time-out
  // or a cancel adds its notice on a line of its own: "partial" gains a line feed before the
  // notice, "done\n" already ends with one, and empty output gets no blank line in front. A
  // completed command or a non-zero exit adds no notice.
  const struct {
    std::string out, err, reason, want;
  } cases[] = {
      {"a\n", "b", "completed", "a\nb"},
      {"", "only err\n", "non_zero_exit", "only err\n"},
      {"partial", "", "timed_out", "partial\nCommand timed out.\n"},
      {"done\n", "", "timed_out", "done\nCommand timed out.\n"},
      {"", "", "timed_out", "Command timed out.\n"},
      {"x", "", "user_cancelled", "x\nCommand cancelled by user.\n"},
      {"", "", "completed", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLocalBashOutput(c.out, c.err, c.reason), c.want) << c.out << c.reason;
  }
}

TEST(LocalShellTest, BangTogglesOnlyInAnEmptyBox) {
  ShellSession s;
  s.Bang();
  EXPECT_TRUE(s.m.composer.BashMode());
  EXPECT_EQ(s.m.composer.Prompt(), "! ");
  EXPECT_EQ(s.m.composer.Value(), "");
  s.Bang();
  EXPECT_FALSE(s.m.composer.BashMode());
  EXPECT_EQ(s.m.composer.Prompt(), "> ");
  // With text in the box the same key is a plain character, so "hey" becomes "hey!" and the mode
  // stays off.
  s.m.composer.SetValue("hey");
  s.Bang();
  EXPECT_FALSE(s.m.composer.BashMode());
  EXPECT_EQ(s.m.composer.Value(), "hey!");
  // The box has to be empty again, or the "!" in the loop below would be typed instead of entering
  // shell mode.
  s.m.composer.SetValue("");
  for (auto leave :
       {termui::KeyType::kBackspace, termui::KeyType::kDelete, termui::KeyType::kEsc}) {
    s.Bang();
    ASSERT_TRUE(s.m.composer.BashMode());
    s.Key(leave);
    EXPECT_FALSE(s.m.composer.BashMode());
  }
}

TEST(LocalShellTest, CommandsKeepRawOutputForTheNextPrompt) {
  ShellSession s;
  // The spaces around the command are there to be trimmed. It writes an escape sequence to
  // standard output and a word without a line feed to standard error, so the display form and the
  // kept form can be told apart.
  s.RunShell("  printf 'one\\033[2J\\n'; printf 'warn' >&2  ");
  EXPECT_FALSE(s.m.running);
  EXPECT_FALSE(s.m.composer.BashMode());
  // The request is the model's own 30 s, not the 500 ms the command really ran under.
  EXPECT_EQ(s.sh.asked, std::chrono::seconds(30));
  auto block = s.LastBash();
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->Done());
  EXPECT_EQ(block->Command(), "printf 'one\\033[2J\\n'; printf 'warn' >&2");
  EXPECT_EQ(block->Output().find('\x1b'), std::string::npos);  // shown in caret form
  EXPECT_NE(block->Output().find("one^[[2J"), std::string::npos) << block->Output();
  // A non-zero exit is still a result: its output is queued for the next prompt after that of the
  // first command, in the order they ran.
  s.RunShell("printf err-only >&2; exit 3");
  ASSERT_EQ(s.m.pending_bash_results.size(), 2u);
  EXPECT_EQ(s.m.pending_bash_results[0].stdout_text, "one\x1b[2J\n");  // raw for the model
  EXPECT_EQ(s.m.pending_bash_results[0].stderr_text, "warn");
  EXPECT_EQ(s.m.pending_bash_results[1].stdout_text, "");
  EXPECT_EQ(s.m.pending_bash_results[1].stderr_text, "err-only");
  EXPECT_EQ(s.m.history.Size(), 2u);

  s.m.composer.SetValue("now explain");
  s.Key(termui::KeyType::kEnter);
  ASSERT_EQ(s.host.turns.size(), 1u);
  EXPECT_EQ(s.host.turns[0].size(), 6u);  // caveat, two per command, the prompt
  // The turn takes the queued results with it, so a later prompt does not send them a second time.
  EXPECT_TRUE(s.m.pending_bash_results.empty());
}

TEST(LocalShellTest, TimeOutWithoutFinalLineFeedKeepsPartialOutput) {
  ShellSession s;
  // Sleeps far past the 500 ms cap, so the time-out strikes after "partial" has been written
  // without a line feed.
  s.RunShell("printf partial; sleep 10");
  auto block = s.LastBash();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Output(), "partial\nCommand timed out.\n");
  ASSERT_EQ(s.m.pending_bash_results.size(), 1u);
  // The notice belongs to the display only; what is kept for the next prompt is the bare output.
  EXPECT_EQ(s.m.pending_bash_results[0].stdout_text, "partial");
  EXPECT_FALSE(s.m.running);
}

TEST(LocalShellTest, CtrlCIdlesAtOnceAndTheLateResultChangesNothing) {
  localenv::testing::TempDir dir;
  ShellSession s;
  // Allows the full 30 s, so it is the cancel and not the time limit that ends the command.
  ShortLimitShell slow{std::chrono::seconds(30)};
  s.m.shell = &slow;
  // The command creates this file before it does anything else, so its existence shows that the
  // shell has really started.
  const std::string marker = dir.path() + "/started";
  s.Bang();
  (void)s.m.StartRunning();
  // The run is started by hand instead of with Enter, so that its command can block on a worker
  // while this thread goes on sending keys to the model.
  termui::Cmd run = s.m.StartLocalBashRun("touch '" + marker + "'; printf begun; sleep 30");
  termui::Msg result;
  std::thread worker([&] { result = run(); });
  // Bounded wait for the command to be running before cancelling it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  s.Key(termui::KeyType::kCtrlC);
  EXPECT_FALSE(s.m.running);  // idle before the shell reports back
  EXPECT_EQ(s.m.local_bash_active_run, 0u);
  EXPECT_FALSE(s.m.local_bash_cancel);
  // The worker writes the result variable, so it must be joined before the result is read and sent
  // below.
  worker.join();
  s.m.composer.SetValue("typing");
  (void)s.m.StartRunning();  // a turn started meanwhile is not the shell's to end
  // The run was already given up at Ctrl+C, so its result may only complete its own block. It must
  // leave the running state alone, which now belongs to the newer turn.
  s.Send(result);
  EXPECT_TRUE(s.m.running);
  // Whatever the shell kept of the output, then the notice on its own line.
  EXPECT_TRUE(s.LastBash()->Output().ends_with("Command cancelled by user.\n"))
      << s.LastBash()->Output();
  EXPECT_TRUE(s.LastBash()->Done());
  EXPECT_EQ(s.host.cancels, 0);  // no agent turn was cancelled
}

TEST(LocalShellTest, TenThousandLinesAreKeptWhole) {
  ShellSession s;
  s.RunShell("seq 10000");
  ASSERT_EQ(s.m.pending_bash_results.size(), 1u);
  // Each number is followed by one line feed, so a count of 10000 shows that no line was dropped
  // from the text kept for the model.
  EXPECT_EQ(std::count(s.m.pending_bash_results[0].stdout_text.begin(),
                       s.m.pending_bash_results[0].stdout_text.end(), '\n'),
            10000);
  const std::string shown = s.LastBash()->Render({80, s.m.md_renderer.get()});
  EXPECT_NE(shown.find("10000"), std::string::npos);
}

TEST(LocalShellTest, ShellFailureShowsTheErrorAndKeepsNothing) {
  ShellSession s;
  // Without a shell the run fails before there is any output. The error appears in the block, but
  // nothing is queued, so the next prompt does not carry it.
  s.m.shell = nullptr;
  s.RunShell("ls");
  EXPECT_EQ(s.LastBash()->Output(), "error: no shell in this session\n");
  EXPECT_TRUE(s.m.pending_bash_results.empty());
  EXPECT_FALSE(s.m.running);
}

TEST(SessionInputsTest, ChannelPromptShowsItsSourceAndSendsTheRawText) {
  ShellSession s;
  // The text inside the tag holds an escape sequence ended by a bell character. It has to reach
  // the agent byte for byte, while the screen shows both control characters in caret form and the
  // tag as a short source label.
  const std::string raw = "<channel source=\"weixin\" user_id=\"u\">fix \x1b]0;t\x07 it</channel>";
  s.Send(WeixinInboundMsg{raw});
  ASSERT_EQ(s.host.turns.size(), 1u);
  // The prompt is the first block here, because the caveat and the shell blocks come only with
  // shell results.
  const auto* sent = std::get_if<message::TextBlock>(&s.host.turns[0][0]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->text, raw);
  auto user = std::dynamic_pointer_cast<conversation::UserInputMessage>(s.m.content.Messages()[0]);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Text(), "[WeChat] fix ^[]0;t^G it");

  (void)s.m.StartRunning();
  // The same message during a run starts no second turn. It goes to the host as an interjection
  // with the raw text, and waits in the conversation as a pending steer with the display text.
  s.Send(WeixinInboundMsg{raw});
  ASSERT_EQ(s.host.interjects.size(), 1u);
  EXPECT_EQ(s.host.interjects[0], raw);
  ASSERT_EQ(s.m.content.PendingSteers().size(), 1u);
  EXPECT_EQ(s.m.content.PendingSteers()[0].display_text, "[WeChat] fix ^[]0;t^G it");
}

TEST(SessionInputsTest, ImagePathsAttachAndOtherTextsRunAsPrompts) {
  localenv::testing::TempDir home;
  ShellSession s;
  s.app.home = home.path();
  // The prompt box reads a leading "~" with the home it was made with.
  s.m.composer = MainComposer(home.path());
  (void)s.m.composer.Focus();
  // The composer was replaced after the fixture had set up the first one, so the new one needs
  // focus and a window size of its own.
  s.Send(termui::WindowSizeMsg{100, 24});
  std::filesystem::create_directories(home.path() + "/shots");
  std::ofstream(home.path() + "/shots/my shot.png") << "\x89PNG";
  // Typed as a shell user would write it, with single quotes, a leading "~" and a backslash before
  // the space. All three must be resolved to find "my shot.png", and Enter then attaches the
  // picture instead of starting a turn.
  s.m.composer.SetValue("'~/shots/my\\ shot.png'");
  s.Key(termui::KeyType::kEnter);
  EXPECT_TRUE(s.host.turns.empty());
  ASSERT_EQ(s.m.composer.PendingImages().size(), 1u);
  EXPECT_EQ(s.m.composer.PendingImages()[0].index, 1);
  // Arrives with index 0 and gets its number when it is attached: 2, after the file's 1.
  s.Send(ClipboardImageMsg{PendingImage{"clipboard", "image/png", "AA==", 0}, std::nullopt});
  // A failed read carries an error and no picture, so the count below stays at 2.
  s.Send(ClipboardImageMsg{std::nullopt, base::Error("clipboard image unavailable")});
  ASSERT_EQ(s.m.composer.PendingImages().size(), 2u);
  EXPECT_EQ(s.m.composer.PendingImages()[1].index, 2);

  // A pasted path attaches too; pasted text that is no image path is text.
  termui::KeyMsg paste;
  paste.paste = true;
  paste.runes = U"~/shots/my\\ shot.png";
  s.Send(paste);
  ASSERT_EQ(s.m.composer.PendingImages().size(), 3u);
  EXPECT_EQ(s.m.composer.PendingImages()[2].index, 3);
  // The file does not exist, so the pasted path stays in the box as text and the three pictures
  // are untouched.
  paste.runes = U"~/shots/missing.png";
  s.Send(paste);
  EXPECT_EQ(s.m.composer.Value(), "~/shots/missing.png");
  EXPECT_EQ(s.m.composer.PendingImages().size(), 3u);
  s.m.composer.EnterImageSelect();  // the last image selected, then removed
  s.Key(termui::KeyType::kDelete);
  ASSERT_EQ(s.m.composer.PendingImages().size(), 2u);
  s.m.composer.SetValue("");

  // A path that cannot load (a FIFO) is an ordinary prompt carrying the images.
  const std::string fifo = home.path() + "/pipe.png";
  // Opening a FIFO for reading normally blocks until there is a writer, and this one has none. The
  // path looks like a picture, yet it must be turned down without waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  s.m.composer.SetValue(fifo);
  s.Key(termui::KeyType::kEnter);
  ASSERT_EQ(s.host.turns.size(), 1u);
  // One text block and the two pictures left after the removal make three. Sending them also
  // empties the composer's list.
  EXPECT_EQ(s.host.turns[0].size(), 3u);  // the text and two images
  EXPECT_TRUE(s.m.composer.PendingImages().empty());
}

TEST(SessionInputsTest, WorktreePanelChoices) {
  // The last row only moves the selection: nothing is chosen, so the panel stays open and the flag
  // keeps its value. Ctrl+C keeps the worktree even with the selection on Delete.
  const struct {
    std::vector<termui::KeyType> keys;
    bool quits;
    bool delete_flag;
    bool panel_open;
  } cases[] = {
      {{termui::KeyType::kEnter}, true, false, false},                        // Keep preselected
      {{termui::KeyType::kUp, termui::KeyType::kEnter}, true, true, false},   // Delete
      {{termui::KeyType::kUp, termui::KeyType::kCtrlC}, true, false, false},  // Ctrl+C keeps
      {{termui::KeyType::kUp, termui::KeyType::kEsc}, false, true, false},    // Esc: flag as it was
      {{termui::KeyType::kDown}, false, true, true},
  };
  for (const auto& c : cases) {
    ShellSession s;
    s.wt.path = "/repo/.zedod/worktrees/brave-otter";
    // Starts as true so that keeping shows as a change to false, while Esc shows as no change.
    // Delete and Esc both end with true and are told apart by whether the program quits.
    s.wt.delete_on_exit = true;
    s.m.worktree = &s.wt;
    // With a worktree path set, asking to quit opens the panel instead of ending the program.
    s.m.composer.SetValue("quit");
    s.Key(termui::KeyType::kEnter);
    ASSERT_TRUE(s.m.active_panel);
    // Styling is stripped so that the searches match plain text. The title shows the last part of
    // the path only.
    const std::string view = termui::StripAnsi(panel::RenderSpecPanel(*s.m.active_panel, 80, 10));
    EXPECT_NE(view.find("Worktree: brave-otter"), std::string::npos) << view;
    EXPECT_NE(view.find("› Keep"), std::string::npos) << view;
    bool quit = false;
    for (termui::KeyType k : c.keys) {
      // The model is updated directly rather than through Send, so the test gets the returned
      // command and can see whether it yields a quit message.
      termui::Cmd cmd = s.m.Update(termui::KeyMsg{.type = k});
      if (cmd && cmd().Is<termui::QuitMsg>()) quit = true;
    }
    EXPECT_EQ(quit, c.quits);
    EXPECT_EQ(s.wt.delete_on_exit, c.delete_flag);
    EXPECT_EQ(s.m.active_panel != nullptr, c.panel_open);
  }
}

TEST(SessionInputsTest, ExitWithoutWorktreeQuitsAtOnce) {
  ShellSession s;
  s.m.composer.SetValue("exit");
  // No worktree is attached to the model, so Enter on "exit" gives the quit command at once and
  // opens no panel.
  termui::Cmd cmd = s.m.Update(termui::KeyMsg{.type = termui::KeyType::kEnter});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd().Is<termui::QuitMsg>());
  EXPECT_FALSE(s.m.active_panel);
}

// The clean-up panel alone: every size keeps the frame inside the area,
// and its keys reach the callbacks, dismissing before choosing.
TEST(SessionInputsTest, WorktreePanelAloneAtManySizes) {
  panel::testing::CallRecorder rec;
  // Builds a fresh panel for each use, so one case cannot leave its selection to the next. They
  // all report to the one recorder.
  auto make = [&] {
    // The name holds an escape sequence and a line feed. Drawn raw they could clear the screen or
    // break the frame, so the title must show them as "^[[2J" and "^J".
    return std::make_shared<WorktreeCleanupPanel>(
        std::string("/repo/.zedod/worktrees/evil\x1b[2J\nname"), rec.Record<>("delete"),
        rec.Record<>("keep"), rec.Record<>("dismiss"));
  };
  {
    panel::testing::PanelHost host(make());
    host.DrawAtSizes({40, 80, 200}, {2, 4, 10});
    std::string screen;
    for (const std::string& l : host.Screen(80, 12)) screen += l + "\n";
    EXPECT_NE(screen.find("Worktree: evil^[[2J^Jname"), std::string::npos) << screen;
  }

  // The order of the calls matters as well as their number: the panel is dismissed before the
  // choice is reported, and Esc dismisses without any choice. Keep is the last row, so Down has
  // nowhere to go, and Left does nothing.
  const struct {
    std::vector<termui::KeyType> keys;
    std::vector<std::string> calls;
  } cases[] = {
      {{termui::KeyType::kEnter}, {"dismiss", "keep"}},
      {{termui::KeyType::kShiftTab, termui::KeyType::kEnter}, {"dismiss", "delete"}},
      {{termui::KeyType::kTab, termui::KeyType::kEnter}, {"dismiss", "keep"}},  // no wrap
      {{termui::KeyType::kUp, termui::KeyType::kCtrlC}, {"dismiss", "keep"}},
      {{termui::KeyType::kEsc}, {"dismiss"}},
      {{termui::KeyType::kDown, termui::KeyType::kLeft}, {}},
  };
  for (const auto& c : cases) {
    // The recorder is shared by the cases, so calls left from the one before would fail the
    // comparison.
    rec.calls.clear();
    panel::testing::PanelHost host(make());
    for (termui::KeyType k : c.keys) host.Press(k);
    EXPECT_EQ(rec.calls, c.calls);
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
