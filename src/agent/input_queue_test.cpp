// The interjection queue, the asynchronous input queue and the text form of
// task notifications, without an agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent/input_queue.h"
#include "agent/interjection.h"
#include "agent/task_delivery.h"

namespace zedod::agent {
namespace {

using message::ContentBlock;
using message::ImageBlock;
using message::TextBlock;

// Each call returns an equal block, which the same-id test relies on when it queues the same
// content twice.
ImageBlock PngImage() { return ImageBlock{.media_type = "image/png", .data = "iVBORw0KGgo="}; }

// The handler captures `this`, so a fixture must stay where it was built and not be copied or
// moved. `events` is declared before `p`, so it exists before the provider can emit and outlives
// it.
struct InterjectFixture {
  std::vector<event::Event> events;
  InterjectReminderProvider p{[this](const event::Event& e) { events.push_back(e); }};
};

// The text "b" stands behind an image, so it is not part of the leading run of text entries.
// Provide may take "a" alone; taking "b" as well would deliver it ahead of the older image.
TEST(InterjectQueue, TextPrefixGoesToTheReminderAndTheRestFollowsCombined) {
  InterjectFixture f;
  std::string a = f.p.Enqueue("a");
  std::string img = f.p.EnqueueBlocks({PngImage()});
  std::string b = f.p.Enqueue("b");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(a.size(), 36u);

  // Provide ignores both of its arguments, so the 3 and the empty context have no effect on the
  // result.
  auto r = f.p.Provide(3, ReminderContext{"", {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text,
            "The user sent a new message while you were working:\na\n\nIMPORTANT: After "
            "completing your current task, you MUST address the user's message above. Do not "
            "ignore it.");
  // One event per text taken: the image and "b" are still queued and must not be announced yet.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(std::get<event::UserInterjectEvent>(f.events[0]).id, a);

  // DrainCombined empties what Provide left, in queue order, and turns the text entry into a text
  // block, so two entries give two blocks here.
  auto rest = f.p.DrainCombined();
  EXPECT_EQ(rest.ids, (std::vector<std::string>{img, b}));
  ASSERT_EQ(rest.blocks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ImageBlock>(rest.blocks[0]));
  EXPECT_EQ(std::get<TextBlock>(rest.blocks[1]).text, "b");
  // The image comes first in the blocks, yet the summary puts the text first and the image count
  // last.
  EXPECT_EQ(SummarizeInterjectBlocks(rest.blocks), "b [1 image]");
  EXPECT_EQ(f.p.Size(), 0u);
  // An empty queue is a successful result with empty text, not an error.
  auto empty = f.p.Provide(3, ReminderContext{"", {}});
  EXPECT_TRUE(empty->text.empty());
}

TEST(InterjectQueue, Summaries) {
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string want;
  };
  // The cases cover the plural, an image with no text in front (so no leading space), texts joined
  // by a line break, and no blocks at all.
  std::vector<Case> cases = {
      {{TextBlock{"fix this"}, PngImage(), PngImage()}, "fix this [2 images]"},
      {{PngImage()}, "[1 image]"},
      {{TextBlock{"a"}, TextBlock{"b"}}, "a\nb"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizeInterjectBlocks(c.blocks), c.want);
}

TEST(InterjectQueue, SameIdIsAcceptedOnceAndOtherContentFails) {
  InterjectFixture f;
  // An empty block list queues nothing, and the empty id tells the caller so.
  EXPECT_EQ(f.p.EnqueueBlocks({}), "");
  EXPECT_EQ(f.p.Size(), 0u);
  auto first = f.p.EnqueueBlocksWithID("id-1", {TextBlock{"x"}, PngImage()});
  ASSERT_TRUE(first.has_value());
  // A retry with the same id and equal content succeeds and returns the id, but the queue still
  // holds one entry.
  auto again = f.p.EnqueueBlocksWithID("id-1", {TextBlock{"x"}, PngImage()});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "id-1");
  EXPECT_EQ(f.p.Size(), 1u);
  // The same id with other content is an error, and the entry queued first stays as it was.
  auto other = f.p.EnqueueBlocksWithID("id-1", {TextBlock{"y"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().What(), "agent: interject id already queued with different content");
  EXPECT_EQ(f.p.Size(), 1u);
  // Each pair breaks one half of the precondition: first the id is empty, then the block list.
  for (auto [id, blocks] : std::vector<std::pair<std::string, std::vector<ContentBlock>>>{
           {"", {TextBlock{"x"}}}, {"id-2", {}}}) {
    auto bad = f.p.EnqueueBlocksWithID(id, blocks);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().What(), "agent: interject id and blocks are required");
  }
}

TEST(InterjectQueue, RejectAllHandsEveryEntryBackWithItsSummary) {
  InterjectFixture f;
  // Rejecting an empty queue returns 0 and emits nothing.
  EXPECT_EQ(f.p.RejectAll("run_error"), 0);
  EXPECT_TRUE(f.events.empty());
  std::string t = f.p.Enqueue("typed");
  std::string blk = f.p.EnqueueBlocks({TextBlock{"see"}, PngImage()});
  // Both entries go back in queue order. Typed text is returned word for word, while an entry of
  // blocks is returned as its summary.
  EXPECT_EQ(f.p.RejectAll("run_cancelled"), 2);
  ASSERT_EQ(f.events.size(), 2u);
  auto e0 = std::get<event::UserInterjectRejectedEvent>(f.events[0]);
  auto e1 = std::get<event::UserInterjectRejectedEvent>(f.events[1]);
  EXPECT_EQ(e0.id, t);
  EXPECT_EQ(e0.text, "typed");
  EXPECT_EQ(e1.id, blk);
  EXPECT_EQ(e1.text, "see [1 image]");
  EXPECT_EQ(e1.reason, "run_cancelled");
}

TEST(InterjectQueue, RestorePutsSavedEntriesFirstAndSkipsQueuedIds) {
  InterjectFixture saved_side;
  std::string keep = saved_side.p.Enqueue("old text");
  std::string blocks = saved_side.p.EnqueueBlocks({TextBlock{"old"}, PngImage()});
  auto snap = saved_side.p.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].text, "old text");
  EXPECT_TRUE(snap[0].blocks_json.empty());
  EXPECT_FALSE(snap[1].blocks_json.empty());
  // This entry has block JSON that does not parse. Restore must skip it alone and still bring back
  // the other two.
  snap.push_back(InterjectEntrySnap{"broken", "", "{not json"});

  InterjectFixture f;
  std::string fresh = f.p.Enqueue("new");
  f.p.Restore(snap);
  f.p.Restore(snap);  // everything is queued already
  auto all = f.p.DrainCombined();
  EXPECT_EQ(all.ids, (std::vector<std::string>{keep, blocks, fresh}));
  // The three texts keep the queue order, and the one image, which sits between "old" and "new",
  // is counted at the end.
  EXPECT_EQ(SummarizeInterjectBlocks(all.blocks), "old text\nold\nnew [1 image]");
}

// --- The asynchronous input queue ---

TaskNotification DoneNote(std::string task_id, std::string source = "bg_bash",
                      std::string kind = "task_completed") {
  // The other fields keep their defaults, so two notes can differ only in source, task id and
  // kind, the three values the duplicate check compares.
  return TaskNotification{.source = std::move(source), .task_id = std::move(task_id),
                          .kind = std::move(kind)};
}

// A notification's body is formatted text, so its task id stands in for it here; user input is
// shown by its own text.
std::vector<std::string> LeaseBodies(const AsyncInputLease& l) {
  std::vector<std::string> out;
  for (const auto& e : l.envelopes) out.push_back(IsUserInputEnvelope(e) ? e.body : e.refs.task_id);
  return out;
}

TEST(AsyncQueue, UserInputIsLeasedFirstAndNeverMixedWithNotifications) {
  AsyncInputQueue q;
  q.EnqueueTaskNotification(DoneNote("b1"));
  q.EnqueueUserInput("user_terminal", "a");
  q.EnqueueUserInput("cron", "b");
  q.EnqueueTaskNotification(DoneNote("a1", "bg_agent"));
  // Envelopes are numbered in the order of arrival across both kinds: b1 is async-1, "a" async-2,
  // "b" async-3 and a1 async-4. The first lease skips over b1 and therefore starts with async-2.
  auto first = q.LeaseNext();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "lease-1");
  EXPECT_EQ(LeaseBodies(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->envelopes[0].id, "async-2");
  EXPECT_EQ(first->envelopes[0].priority, "high");
  // The first lease is still open at this point. A second one can be taken because leased
  // envelopes no longer count as pending, so the notifications are next.
  auto second = q.LeaseNext();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(LeaseBodies(*second), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(second->envelopes[0].id, "async-1");
  EXPECT_FALSE(q.LeaseNext().has_value());
}

TEST(AsyncQueue, ReturnedLeaseGoesInFrontAndUnknownLeasesChangeNothing) {
  AsyncInputQueue q;
  q.EnqueueUserInput("", "first");
  auto lease = q.LeaseNext();
  q.EnqueueUserInput("", "later");
  // "async-1" is the id of a real envelope, which checks that leases are looked up by lease id and
  // nothing else.
  for (std::string_view bad : {"", "lease-99", "async-1"}) {
    q.Ack(bad);
    q.Nack(bad);
  }
  q.Nack(lease->id);
  // The first Nack closed the lease, so this one must not put "first" into the queue a second
  // time.
  q.Nack(lease->id);  // already returned
  auto again = q.LeaseNext();
  EXPECT_EQ(LeaseBodies(*again), (std::vector<std::string>{"first", "later"}));
  // A returned envelope keeps the id it was given when it was first queued.
  EXPECT_EQ(again->envelopes[0].id, "async-1");
  q.Ack(again->id);
  EXPECT_EQ(q.Snapshot().leased.size(), 0u);
}

TEST(AsyncQueue, DuplicateNotificationsAreDroppedWhilePendingOrLeased) {
  AsyncInputQueue q;
  q.EnqueueTaskNotification(DoneNote("t"));
  q.EnqueueTaskNotification(DoneNote("t"));
  // Another kind makes this a different notification for the same task, so two of the three calls
  // leave something pending.
  q.EnqueueTaskNotification(DoneNote("t", "bg_bash", "task_stalled"));
  EXPECT_EQ(q.PendingSize(), 2u);
  auto lease = q.LeaseNext();
  // The lease took both pending notes, and an equal one that is still leased blocks this one too,
  // so nothing becomes pending.
  q.EnqueueTaskNotification(DoneNote("t"));
  EXPECT_EQ(q.PendingSize(), 0u);
  q.Ack(lease->id);
  // Acknowledging the lease forgets its envelopes, so the same note is accepted again.
  q.EnqueueTaskNotification(DoneNote("t"));
  EXPECT_EQ(q.PendingSize(), 1u);
}

TEST(AsyncQueue, EnvelopeOfUnknownKindIsKeptButNeverLeased) {
  AsyncInputQueue q;
  // The first envelope has a user-input source but not that kind, and the second has neither a
  // known kind nor a known source. Neither passes one of the two lease checks.
  q.Enqueue(AsyncEnvelope{.source = "cron", .kind = "task_completed", .body = "x"});
  q.Enqueue(AsyncEnvelope{.source = "somewhere", .kind = "mystery", .body = "y"});
  EXPECT_FALSE(q.LeaseNext().has_value());
  EXPECT_EQ(q.PendingSize(), 2u);
}

TEST(AsyncQueue, RestoreReturnsLeasesFirstAndMovesCountersPastRestoredIds) {
  AsyncInputQueue saved_side;
  for (int i = 0; i < 11; ++i) saved_side.EnqueueUserInput("", "u" + std::to_string(i));
  // Nine leases are taken and returned, using up lease-1 to lease-9, so the next id has two
  // digits. Each return puts the inputs back in their old order.
  for (int i = 0; i < 9; ++i) saved_side.Nack(saved_side.LeaseNext()->id);
  auto open = saved_side.LeaseNext();  // lease-10 holds everything
  saved_side.EnqueueUserInput("", "pending");
  auto saved = saved_side.Snapshot();
  // An open lease must be part of the snapshot, or its eleven inputs would be lost on a restore.
  ASSERT_EQ(saved.leased.count("lease-10"), 1u);

  // Through the runtime-state JSON form and back.
  AsyncInputQueue::Saved decoded;
  // The comparison covers every field, `created_at` included, so the time has to survive the JSON
  // form unchanged. The leases skip this step and are copied as they are.
  for (const auto& e : saved.pending) {
    base::json::Writer w;
    WriteJSON(w, e);
    auto text = std::move(w).Finish();
    ASSERT_TRUE(text.has_value());
    auto back = AsyncEnvelopeFromJSON(*base::json::Parse(*text));
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(*back, e);
    decoded.pending.push_back(*back);
  }
  decoded.leased = saved.leased;

  AsyncInputQueue q;
  q.EnqueueUserInput("", "here already");  // async-1 of this queue: an id restored too
  q.Restore(decoded);
  // The restored ids reach async-12. The clashing async-1 is renumbered to async-13, which leaves
  // async-14 for this input.
  q.EnqueueUserInput("", "after");
  auto lease = q.LeaseNext();
  ASSERT_TRUE(lease.has_value());
  // The counter has moved past the restored lease-10.
  EXPECT_EQ(lease->id, "lease-11");
  std::vector<std::string> ids;
  for (const auto& e : lease->envelopes) ids.push_back(e.id);
  // Restored first; the restored async-1 clashes with other input queued
  // under that id here and is kept under a new one.
  ASSERT_EQ(ids.size(), 14u);
  // The batch has 11 inputs from the saved lease, 1 saved as pending, "here already" and "after",
  // 14 in all. The restored twelve fill indexes 0 to 11, so "here already" is at 12.
  EXPECT_EQ(lease->envelopes.front().body, "u0");
  EXPECT_EQ(ids.front(), "async-13");
  EXPECT_EQ(ids[1], "async-2");
  EXPECT_EQ(lease->envelopes[12].body, "here already");
  EXPECT_EQ(ids.back(), "async-14");
  // Returning the lease makes all 14 pending again. The second restore must then add nothing, not
  // even "u0", which now has another id than in the saved data.
  q.Nack(lease->id);
  q.Restore(decoded);  // all of it is queued already
  EXPECT_EQ(q.PendingSize(), 14u);
  // Sorting brings equal ids together, so finding no equal neighbours proves that all ids differ.
  // It has to follow the checks by index above.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(AsyncQueue, ProducersOnManyThreadsLoseNothing) {
  AsyncInputQueue q;
  // `q` is declared first, so it outlives the threads that refer to it; a jthread joins when it is
  // destroyed.
  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0) {
          q.EnqueueUserInput("", std::to_string(t));
        } else {
          // Thread and loop numbers make every task id unique. Repeated ids could be dropped as
          // duplicates, and the total would fall short.
          q.EnqueueTaskNotification(DoneNote("t" + std::to_string(t) + "-" + std::to_string(i)));
        }
      }
    });
  }
  size_t got = 0;
  int leases = 0;
  // Envelopes are counted only when their lease is acknowledged, so returned ones are not counted
  // twice. The lease counter runs on across calls, and as two of every three leases are taken for
  // good, the loop ends once nothing is pending.
  auto drain = [&] {
    while (auto l = q.LeaseNext()) {
      // Every third lease goes back; the one after it is taken.
      if (++leases % 3 == 0) {
        q.Nack(l->id);
      } else {
        got += l->envelopes.size();
        q.Ack(l->id);
      }
    }
  };
  // These rounds run while the producers may still be adding, so leasing and returning compete
  // with enqueuing.
  for (int i = 0; i < 50; ++i) drain();
  // Destroying the threads joins them. Only after that is the last drain sure to see everything
  // that was queued.
  producers.clear();
  drain();
  // 4 threads with 200 envelopes each.
  EXPECT_EQ(got, 800u);
}

// --- Text form ---

TEST(TaskNotificationText, CompletedShellTaskElement) {
  TaskNotification n{.source = "bg_bash", .task_id = "b1a2b3c4d", .tool_use_id = "toolu_1",
                     .kind = "task_completed", .status = "completed",
                     .summary = "Background command \"npm test\" completed.",
                     .command = "npm test", .output_file = "/t/b1a2b3c4d.out", .tail = "ok",
                     .exit_code = 0, .reason = "completed"};
  // Command, tail, exit code and reason are set above but do not appear in the expected element,
  // and the quotes in the summary are escaped.
  EXPECT_EQ(FormatTaskNotificationMessage(n, 1),
            "<task-notification>\n"
            "<task-id>b1a2b3c4d</task-id>\n"
            "<tool-use-id>toolu_1</tool-use-id>\n"
            "<output-file>/t/b1a2b3c4d.out</output-file>\n"
            "<status>completed</status>\n"
            "<summary>Background command &#34;npm test&#34; completed.</summary>\n"
            "</task-notification>");
}

TEST(TaskNotificationText, StallWithoutTaskIdAsksToStopItUnnamed) {
  // With no kind, status or summary the text takes the stalled form: no status element, a default
  // summary, and the tail trimmed at both ends below the element.
  std::string text = FormatTaskNotificationMessage(TaskNotification{.tail = "  Continue? [y/N]\n"}, 1);
  EXPECT_EQ(text.find("<status>"), std::string::npos);
  EXPECT_NE(text.find("<summary>A background Bash task appears stalled waiting for interactive "
                      "input.</summary>\n</task-notification>\nLast output:\nContinue? [y/N]\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Stop the stalled task before retrying unless it has already completed."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("`--non-interactive`."));
  // With a task id the advice names the tool and the id to pass to it.
  std::string named = FormatTaskNotificationMessage(TaskNotification{.task_id = "bx"}, 1);
  EXPECT_NE(named.find("Call BackgroundTaskStop with task_id=\"bx\" before retrying"),
            std::string::npos);
}

TEST(TaskNotificationText, HostileValuesStayInsideOneLineEach) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Line breaks and tabs become character references, and control bytes and broken UTF-8 become
  // U+FFFD, while valid UTF-8 stays. The NUL case passes its length of 9, as the literal would
  // otherwise end at the NUL, and its expected text is split so that "be" is not read as part of
  // the hex escape.
  std::vector<Case> cases = {
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"line1\nline2\r", "line1&#xA;line2&#xD;"},
      {"tab\there 'q'", "tab&#x9;here &#39;q&#39;"},
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"bad\xC3\x28utf8\xFF", "bad\xEF\xBF\xBD(utf8\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeTaskNotificationXML(c.in), c.want) << c.in;

  TaskNotification n{.task_id = "x</task-id><evil>", .kind = "task_failed",
                     .summary = "s", .reason = std::string("a\nb\0c", 5)};
  std::string text = FormatTaskNotificationMessage(n, 1);
  // Counting starts at 1 because the last line has no line break. A raw break from the reason
  // would make the total 7 instead of 6.
  int lines = 1;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 6) << text;  // open, task-id, status, summary, reason, close
  EXPECT_NE(text.find("<task-id>x&lt;/task-id&gt;&lt;evil&gt;</task-id>"), std::string::npos);
  // The subject is quoted with backslash escapes here, not with XML references.
  EXPECT_EQ(QuoteSummarySubject("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(TaskNotificationText, TerminalTaskNotification) {
  env::Task task{.id = "b12345678", .kind = "background_shell", .subject = "",
                 .status = "failed",
                 .metadata = {{"tool_use_id", "toolu_9"}, {"command", "make"},
                              {"exit_code", 2}, {"shell_reason", "non_zero_exit"},
                              {"finished_at", 77}}};
  // The trailing line breaks are dropped before the tail is cut, so the 1024 bytes kept are 1021
  // times "x" and then "END".
  std::string output = std::string(5000, 'x') + "END\n\n";
  auto n = NotificationFromTerminalTask(task, output, "/o", 99);
  ASSERT_TRUE(n.has_value());
  // The subject is empty, so the summary names the task by its id, not by its command.
  EXPECT_EQ(n->summary, "Background command \"b12345678\" failed.");
  EXPECT_EQ(n->tail.size(), 1024u);
  EXPECT_TRUE(n->tail.ends_with("END"));
  EXPECT_EQ(n->exit_code, 2);
  EXPECT_EQ(n->reason, "non_zero_exit");
  // The task's own `finished_at` wins over the 99 passed in; the agent task below has none and
  // gets the passed 5.
  EXPECT_EQ(n->created_at, 77);
  EXPECT_EQ(n->kind, "task_failed");

  for (std::string_view status : {"deleted", "in_progress"}) {
    task.status = status;
    EXPECT_FALSE(NotificationFromTerminalTask(task, "", "", 1).has_value()) << status;
  }
  // The status is a finished one again, so the "notified" mark alone is what holds the
  // notification back.
  task.status = "completed";
  task.metadata["notified"] = "true";
  EXPECT_FALSE(NotificationFromTerminalTask(task, "", "", 1).has_value());
  env::Task agent_task{.id = "a1", .kind = "background_agent", .subject = "review",
                       .status = "stopped", .metadata = {{"agent_name", "critic"}}};
  // The agent name is preferred to the subject "review", and the trimmed output becomes the
  // result.
  auto a = NotificationFromTerminalTask(agent_task, "  result text \n", "", 5);
  EXPECT_EQ(a->summary, "Background agent \"critic\" was stopped.");
  EXPECT_EQ(a->result, "result text");
  EXPECT_EQ(a->source, "bg_agent");
  EXPECT_EQ(a->created_at, 5);
}

}  // namespace
}  // namespace zedod::agent
