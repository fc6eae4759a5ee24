// The UI queue over a real program without a terminal: order and back
// pressure while the UI thread is busy, and no poster held once the program
// has stopped or the sender was stopped.
#include "cli/tui/app/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/app/ui_test_util.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::app {
namespace {

namespace termui = platform::termui;
using testing::DiscardOutput;
using testing::NoTerminal;
using testing::RecordingModel;
using testing::Seq;
using testing::WaitFor;
using testing::Watchdog;

std::vector<std::string> SeqLines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("seq " + std::to_string(i));
  return out;
}

TEST(UISenderTest, PostsWhileTheUIIsBusyWaitForRoomAndArriveInOrder) {
  Watchdog dog("busy UI");
  DiscardOutput out;
  RecordingModel model;
  termui::Program program(model, NoTerminal(&out));
  std::shared_ptr<UISender> sender = UISender::Start(program);
  bool saw_full = false;
  model.on = [&](const termui::Msg& m) -> termui::Cmd {
    const auto* s = m.As<Seq>();
    if (s == nullptr) return nullptr;
    if (s->n == 0) {
      // Busy on the first message: the poster fills the queue and waits.
      saw_full = WaitFor([&] { return sender->Waiting() == UISender::kCapacity; });
    }
    return s->n == 299 ? termui::Quit() : nullptr;
  };
  std::jthread poster([&] {
    for (int i = 0; i < 300; ++i) sender->Send(Seq{i});
  });
  ASSERT_TRUE(program.Run().has_value());
  poster.join();
  sender->Stop();
  EXPECT_TRUE(saw_full);
  EXPECT_EQ(model.seen, SeqLines(0, 300));
}

// A turn's end goes to the program directly, as a command's message; after
// a flush it cannot overtake the turn's own messages still in the queue.
TEST(UISenderTest, AMessageSentDirectlyAfterAFlushComesAfterEverythingQueued) {
  Watchdog dog("flush");
  DiscardOutput out;
  RecordingModel model;
  termui::Program program(model, NoTerminal(&out));
  std::shared_ptr<UISender> sender = UISender::Start(program);
  model.on = [&](const termui::Msg& m) -> termui::Cmd {
    const auto* s = m.As<Seq>();
    if (s != nullptr && s->n == 0) {
      // Busy while the rest queue up behind.
      EXPECT_TRUE(WaitFor([&] { return sender->Waiting() == 98; }));
    }
    return s != nullptr && s->n == -1 ? termui::Quit() : nullptr;
  };
  std::jthread turn([&] {
    for (int i = 0; i < 100; ++i) sender->Send(Seq{i});
    sender->Flush();
    program.Send(Seq{-1});
  });
  ASSERT_TRUE(program.Run().has_value());
  turn.join();
  sender->Stop();
  sender->Flush();  // stopped: returns at once
  std::vector<std::string> want = SeqLines(0, 100);
  want.push_back("seq -1");
  EXPECT_EQ(model.seen, want);
}

TEST(UISenderTest, NoPosterWaitsOnceTheProgramHasStopped) {
  Watchdog dog("stopped program");
  DiscardOutput out;
  RecordingModel model;
  termui::Program program(model, NoTerminal(&out));
  std::shared_ptr<UISender> sender = UISender::Start(program);
  // The program ends on the first message while a poster still has 999
  // to send: the poster is let go.
  model.on = [](const termui::Msg& m) -> termui::Cmd {
    return m.Is<Seq>() ? termui::Quit() : nullptr;
  };
  std::jthread poster([&] {
    for (int i = 0; i < 1000; ++i) sender->Send(Seq{i});
  });
  ASSERT_TRUE(program.Run().has_value());
  poster.join();
  ASSERT_FALSE(model.seen.empty());
  EXPECT_EQ(model.seen.front(), "seq 0");
  const size_t delivered = model.seen.size();
  // After the end: 1,000 more posts all return, none delivered.
  for (int i = 0; i < 1000; ++i) sender->Send(Seq{1000 + i});
  sender->Stop();
  EXPECT_EQ(model.seen.size(), delivered);
}

TEST(UISenderTest, StopLetsAWaitingPosterGo) {
  Watchdog dog("stop");
  DiscardOutput out;
  RecordingModel model;
  termui::Program program(model, NoTerminal(&out));  // never runs: nothing is taken
  std::shared_ptr<UISender> sender = UISender::Start(program);
  std::atomic<int> sent = 0;
  std::jthread poster([&] {
    for (int i = 0; i < 300; ++i) {
      sender->Send(Seq{i});
      ++sent;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return sender->Waiting() == UISender::kCapacity; }));
  sender->Stop();
  poster.join();
  EXPECT_EQ(sent.load(), 300);
  sender->Send(Seq{1});  // after Stop: dropped at once
  EXPECT_TRUE(model.seen.empty());
}

}  // namespace
}  // namespace zedod::cli::tui::app
