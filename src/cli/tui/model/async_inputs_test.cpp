// Queued prompts and asynchronous inputs: the announcement texts as tables,
// and on the model with a recording session: what starts when a turn ends,
// what is shown once, and an edited queued prompt that must not start.
#include "cli/tui/model/async_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// std::tm counts years from 1900 and months from 0, so 126 is 2026 and LocalTm(2, 5, 15, 4) is
// March 5, 15:04.
std::tm LocalTm(int mon, int day, int hour, int min) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

// The rows cover the ways to a title: a stock sentence or blank summary gives the label alone, a
// quoted part wins over its sentence, a bad escape is kept as written, and just one closing stop
// is removed. The "multiple" rows show that stock sentences and blank lines leave no gap in the
// joined titles.
TEST(AsyncInputsTest, TitlesAndBackgroundLines) {
  const struct {
    std::string kind;
    std::string summary;
    std::string want;
  } cases[] = {
      {"task_completed", "Background Bash task completed.", "• Background task completed"},
      {"task_completed", "Command \"npm test\" finished.",
       "• Background task completed · npm test"},
      {"task_failed", "Build broke.", "• Background task failed · Build broke"},
      {"task_stalled", "  ", "• Background task stalled"},
      {"task_stopped", "Stopped \"a\\tb\\u00e9\"", "• Background task stopped · a\tbé"},
      {"task_timeout", "Ran \"bad \\q escape\" long",
       "• Background task timed out · bad \\q escape"},
      {"weird", "Something happened..", "• Background task updated · Something happened."},
      {"multiple", "Command \"one\" done\nBackground agent task completed.\n\n\"two\"",
       "• Background tasks updated · one, two"},
      {"multiple", "Background command completed.\n", "• Background tasks updated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBackgroundTaskAsyncInput(c.kind, c.summary), c.want) << c.summary;
  }
}

TEST(AsyncInputsTest, FirstQuotedTextTable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(say "hi" and "bye")", "hi"},
      {R"(x "a\"b" y)", "a\"b"},
      {R"("\x41\101\n")", "AA\n"},
      {R"("bad \z")", "bad \\z"},
      {R"("\ud800")", "\\ud800"},
      {R"(no close ")", ""},
      {"none", ""},
      {R"("")", ""},
      {"\"line\nbreak\"", "line\nbreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstQuotedText(c.in), c.want) << c.in;
}

TEST(AsyncInputsTest, DisplayKeysCombiningAndCronTime) {
  // The length is given because the literal contains NULs, at which a plain conversion would stop:
  // 7 for "bg_bash", 14 for "task_completed", 2 for "t1" and 2 separators make 25.
  EXPECT_EQ(AsyncInputDisplayKey(" t1 ", " bg_bash ", " task_completed "),
            std::string("bg_bash\0task_completed\0t1", 25));
  EXPECT_EQ(AsyncInputDisplayKey("", "bg_bash", "task_completed"), "");
  EXPECT_EQ(AsyncInputDisplayKey("t1", "cron", ""), "");
  // Cron isn't a background source, but a listed kind is enough for a key; the line before shows
  // that without one there is none.
  EXPECT_EQ(AsyncInputDisplayKey("t1", "cron", "task_failed"),
            std::string("cron\0task_failed\0t1", 19));

  EXPECT_EQ(CombineAsyncInputMsgs({}).kind, "");
  const AsyncInputMsg one{"t", "bg_agent", "task_failed", " s "};
  EXPECT_EQ(CombineAsyncInputMsgs({one}).summary, " s ");
  // The cron note is second, yet decides the source. Its blank summary is left out, and the others
  // are joined untrimmed, hence the space before the line break in " x \ny".
  const AsyncInputMsg c = CombineAsyncInputMsgs(
      {{"a", "bg_bash", "task_completed", " x "}, {"b", "cron", "", "  "}, {"c", "", "", "y"}});
  EXPECT_EQ(c.task_id, "");
  EXPECT_EQ(c.source, "cron");
  EXPECT_EQ(c.kind, "multiple");
  EXPECT_EQ(c.summary, " x \ny");

  const struct {
    std::tm t;
    std::string en;
    std::string zh;
  } times[] = {
      {LocalTm(2, 5, 15, 4), "Mar 5 3:04pm", "3月5日 15:04"},
      {LocalTm(0, 1, 0, 0), "Jan 1 12:00am", "1月1日 00:00"},
      {LocalTm(11, 31, 12, 59), "Dec 31 12:59pm", "12月31日 12:59"},
  };
  // Midnight and noon are the edge cases, both shown as 12 in English; Chinese keeps the 24-hour
  // form.
  for (const auto& t : times) {
    EXPECT_EQ(ScheduledTaskTime(t.t, "en"), t.en);
    EXPECT_EQ(ScheduledTaskTime(t.t, "zh"), t.zh);
  }
  // The language is shared by the whole process, so it is set before each text that depends on it
  // and put back to "en" before the Chinese result is checked. A failing check then can't leave
  // the other language behind.
  i18n::Set("en");
  EXPECT_EQ(FormatAsyncInputDisplay("", " cron ", "", "x", LocalTm(2, 5, 15, 4)),
            "Running scheduled task (Mar 5 3:04pm)");
  i18n::Set("zh");
  const std::string zh = FormatAsyncInputDisplay("", "cron", "", "x", LocalTm(2, 5, 15, 4));
  i18n::Set("en");
  EXPECT_NE(zh.find("3月5日 15:04"), std::string::npos) << zh;
  // Neither cron nor a background source nor a listed kind: the trimmed summary is the
  // announcement.
  EXPECT_EQ(FormatAsyncInputDisplay("", "user_terminal", "", "  typed  ", LocalTm(0, 1, 0, 0)),
            "typed");
}

// A model over a recording session whose turns end at once, at a fixed time.
struct QueueSession {
  // The order of the members matters: the app, host and clock are declared before the Model that
  // refers to them, so they are built first and destroyed after it.
  StaticAppInfo app;
  testing::RecordingHost host;
  base::FakeClock clock{std::chrono::system_clock::time_point{}};
  Model m{app};
  std::vector<std::string> printed;
  QueueSession() {
    m.turn_host = &host;
    m.clock = &clock;
    // Gives the model a window size before a test sends anything else.
    Send(termui::WindowSizeMsg{80, 24});
  }
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  // "user:", "system:" or "bash:" and the block's text.
  std::vector<std::string> Blocks() const {
    // Blocks of other types are left out, so the expected lists name only user input and system
    // notices.
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto u = std::dynamic_pointer_cast<conversation::UserInputMessage>(b)) {
        out.push_back("user:" + u->Text());
      } else if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back("system:" + s->Text());
      }
    }
    return out;
  }
  std::string TurnText(size_t i) const {
    // StartNextQueuedRun puts the prompt's text in front of its images, so the first block is the
    // text. at() throws for a turn that was never recorded instead of reading past the end.
    const auto* t = std::get_if<message::TextBlock>(&host.turns.at(i).front());
    return t == nullptr ? "" : t->text;
  }
  static PendingInterject Queued(std::string id, std::string text, bool editing = false) {
    PendingInterject p;
    p.id = std::move(id);
    // Copied here, before the next line moves the text away.
    p.display_text = text;
    p.expanded_text = std::move(text);
    p.editing = editing;
    return p;
  }
};

TEST(AsyncInputsTest, EditedQueuedPromptStaysWhileTheNextStarts) {
  QueueSession s;
  (void)s.m.StartRunning();
  // The edit is set up in both places that record it: the flag on the queued prompt and the
  // model's editing_queued_id.
  s.m.content.AddQueuedMessage(QueueSession::Queued("q1", "first", true));
  s.m.content.AddQueuedMessage(QueueSession::Queued("q2", "second"));
  s.m.editing_queued_id = "q1";
  // Ends the turn that StartRunning opened by hand, which makes the model look for waiting work.
  // It has to pass over q1, though that is first in the queue.
  s.Send(AgentResponseMsg{});
  // The second ran (and, its turn ending at once, nothing else was startable).
  ASSERT_EQ(s.host.turns.size(), 1u);
  EXPECT_EQ(s.TurnText(0), "second");
  ASSERT_EQ(s.m.content.QueuedMessages().size(), 1u);
  EXPECT_EQ(s.m.content.QueuedMessages()[0].id, "q1");
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"user:second"}));
  EXPECT_FALSE(s.m.running);
  // NextTurnID takes the host's count plus one; the host had no turn yet when it was asked, so the
  // id is 0 + 1.
  EXPECT_EQ(s.m.suggestion.last_turn_id, "1");

  // Esc reverts the edit: the prompt stays queued, the box empties.
  s.m.composer.SetValue("half edited");
  s.m.composer.AddImage({"a.png", "image/png", "AA==", 1});
  s.Send(termui::KeyMsg{.type = termui::KeyType::kEsc});
  EXPECT_EQ(s.m.editing_queued_id, "");
  EXPECT_FALSE(s.m.content.QueuedMessages()[0].editing);
  EXPECT_EQ(s.m.composer.Value(), "");
  EXPECT_TRUE(s.m.composer.PendingImages().empty());

  // During a turn too, Esc abandons the edit rather than cancelling the turn.
  (void)s.m.StartRunning();
  // Only the id is set this time, which is enough for Esc to be taken as leaving the edit; the
  // turn must still be running and the host must have seen no cancel.
  s.m.editing_queued_id = "q1";
  s.Send(termui::KeyMsg{.type = termui::KeyType::kEsc});
  EXPECT_EQ(s.m.editing_queued_id, "");
  EXPECT_TRUE(s.m.running);
  EXPECT_EQ(s.host.cancels, 0);
}

TEST(AsyncInputsTest, SubmittingAnEditReplacesTheQueuedCopy) {
  QueueSession s;
  s.m.content.AddQueuedMessage(QueueSession::Queued("q1", "old", true));
  // q2 is marked as being edited as well, so it can't start when the submitted prompt's turn ends.
  // That keeps the count at exactly one turn and shows that only q1 was removed.
  s.m.content.AddQueuedMessage(QueueSession::Queued("q2", "other", true));
  s.m.editing_queued_id = "q1";
  s.m.composer.SetValue("new text");
  s.Send(termui::KeyMsg{.type = termui::KeyType::kEnter});
  ASSERT_EQ(s.host.turns.size(), 1u);
  EXPECT_EQ(s.m.editing_queued_id, "");
  ASSERT_EQ(s.m.content.QueuedMessages().size(), 1u);
  EXPECT_EQ(s.m.content.QueuedMessages()[0].id, "q2");
}

TEST(AsyncInputsTest, InputsDuringATurnAreAnnouncedAsOneBlockAfterIt) {
  QueueSession s;
  (void)s.m.StartRunning();
  // The two notes differ in source and kind, so the combined line can say only "updated" and names
  // them by their quoted parts.
  s.Send(AsyncInputMsg{"t1", "bg_bash", "task_completed", "Command \"make\" finished."});
  s.Send(AsyncInputMsg{"t2", "bg_agent", "task_failed", "Agent \"review\" failed."});
  EXPECT_EQ(s.m.pending_async_inputs.size(), 2u);
  EXPECT_TRUE(s.host.turns.empty());
  // Until here the notes were only collected, as the checks above show; the end of the turn
  // combines them and starts a single run.
  s.Send(AgentResponseMsg{});
  EXPECT_EQ(s.host.async_runs, 1);
  EXPECT_TRUE(s.m.pending_async_inputs.empty());
  EXPECT_EQ(s.Blocks(),
            (std::vector<std::string>{"system:• Background tasks updated · make, review"}));
}

TEST(AsyncInputsTest, QueuedPromptRunsBeforeAsynchronousInputs) {
  QueueSession s;
  (void)s.m.StartRunning();
  // The input arrives before the prompt is queued, so the order seen below comes from
  // StartWaitingRun and not from the order of arrival.
  s.Send(AsyncInputMsg{"t1", "bg_bash", "task_completed", "Background Bash task completed."});
  s.m.content.AddQueuedMessage(QueueSession::Queued("q1", "queued prompt"));
  s.Send(AgentResponseMsg{});
  // The queued prompt's turn ended, then the input's turn started.
  ASSERT_EQ(s.host.turns.size(), 2u);
  // The host records both kinds of turn: index 0 is the prompt's and index 1 the one started for
  // the input.
  EXPECT_EQ(s.TurnText(0), "queued prompt");
  EXPECT_EQ(s.host.async_runs, 1);
  EXPECT_EQ(s.Blocks(),
            (std::vector<std::string>{"user:queued prompt", "system:• Background task completed"}));
}

TEST(AsyncInputsTest, SameTaskAnnouncedOnceButRunsEachTime) {
  QueueSession s;
  // Sent twice with the same source, kind and task id, it gives the same display key both times.
  // The second announcement is held back, but the agent has a second input to work on, so the run
  // is still started.
  const AsyncInputMsg done{"t1", "bg_bash", "task_completed", "Command \"make\" finished."};
  s.Send(done);
  s.Send(done);
  EXPECT_EQ(s.host.async_runs, 2);
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"system:• Background task completed · make"}));
  // A blank announcement starts nothing.
  s.Send(AsyncInputMsg{"", "user_terminal", "", "   "});
  EXPECT_EQ(s.host.async_runs, 2);
}

TEST(AsyncInputsTest, CronIsAnnouncedAtEveryStartWithTheTime) {
  QueueSession s;
  // 2026-03-05 15:04 local time.
  std::tm t = LocalTm(2, 5, 15, 4);
  // Lets mktime work out whether daylight saving applies. The model turns the instant back with
  // localtime_r in the same zone, so the notice reads 3:04pm wherever the test runs.
  t.tm_isdst = -1;
  s.clock.Set(std::chrono::system_clock::from_time_t(std::mktime(&t)));
  // These notes have no task id and so no display key, which is why two identical ones give two
  // blocks.
  s.Send(AsyncInputMsg{"", "cron", "", "run the report"});
  s.Send(AsyncInputMsg{"", "cron", "", "run the report"});
  EXPECT_EQ(s.host.async_runs, 2);
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"system:Running scheduled task (Mar 5 3:04pm)",
                                                  "system:Running scheduled task (Mar 5 3:04pm)"}));
}

TEST(AsyncInputsTest, ManyPendingInputsStartAsOneRun) {
  QueueSession s;
  (void)s.m.StartRunning();
  // All of these arrive during the turn, so they pile up as pending notes; had the model been
  // idle, the first would have started a run at once.
  for (int i = 0; i < 100; ++i) {
    s.Send(AsyncInputMsg{"t" + std::to_string(i), "bg_bash", "task_completed",
                         "Command \"c" + std::to_string(i) + "\" finished."});
  }
  s.Send(AgentResponseMsg{});
  EXPECT_EQ(s.host.async_runs, 1);
  const auto blocks = s.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The two ends of the line are enough to show that the titles keep their order of arrival, from
  // c0 to c99, and that none is cut from the end.
  EXPECT_TRUE(blocks[0].starts_with("system:• Background tasks updated · c0, c1, "));
  EXPECT_TRUE(blocks[0].ends_with(", c99"));
}

}  // namespace
}  // namespace zedod::cli::tui::core
