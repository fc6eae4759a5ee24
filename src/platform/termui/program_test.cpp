/*
 * Runs whole programs without a terminal. A test scripts a TestModel, may queue key bytes in a
 * Pipe, and has a RecordingOutput keep what the program writes. Run mostly blocks the test's own
 * thread until the model answers a message with Quit, while helper threads send or type. The
 * checks then read what the model gathered, or replay the writes through a virtual terminal to see
 * the resulting screen.
 */
#include "platform/termui/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/renderer.h"
#include "testkit/virtual_terminal.h"

namespace zedod::platform::termui {
namespace {

using namespace std::chrono_literals;

// Every write the program makes, kept apart.
class RecordingOutput final : public Output {
 public:
  // Stores one entry per call, so a test can tell one write from two. The lock is needed because a
  // test may read the list while Run is writing on another thread.
  base::Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(base::Error("disk on fire"));
    writes_.emplace_back(bytes);
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk it while the program goes on
  // writing.
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // There is no way back: each later Write returns the error and records nothing.
  void FailFromNowOn() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  bool fail_ = false;
};

// Done marks the end of a script; Value carries a number, so that order and losses can be checked.
struct Done {};
struct Value {
  int v;
};

// A counter: "+" counts up, "q" quits, other messages are handled by `on`.
class TestModel : public Model {
 public:
  Cmd init;
  // Gets each message that is not a key, so a handler must check the type before it uses one. May
  // be left empty.
  std::function<Cmd(const Msg&)> on;
  // Keys by their String() and Values as "value N", in order of arrival; other messages leave no
  // entry.
  std::vector<std::string> seen;
  int count = 0;

  Cmd Init() override { return init; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = msg.As<KeyMsg>()) {
      seen.push_back(k->String());
      // Characters read together arrive as one key.
      for (char32_t r : k->runes) count += r == U'+';
      // Looked for after the counting, so "+++q" read as one key still counts three before it
      // quits.
      if (k->runes.find(U'q') != std::u32string::npos) return Quit();
      return nullptr;
    }
    if (const auto* v = msg.As<Value>()) seen.push_back("value " + std::to_string(v->v));
    if (on) return on(msg);
    return nullptr;
  }
  std::string View() override { return "count: " + std::to_string(count); }
};

// Takes the place of the keyboard. A pipe is not a terminal, so the program's raw mode does not
// apply to it.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // A failed ASSERT leaves only this function; the test itself goes on.
  void Write(std::string_view s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
  int fds[2];
};

// The size cannot be read from a pipe, so the fallback of 40 by 10 is what the program works with;
// Screen uses the same 40 columns.
ProgramOptions Opts(int in_fd, Output* out) {
  ProgramOptions o;
  o.input_fd = in_fd;
  o.output_fd = -1;
  o.output = out;
  o.catch_signals = false;
  o.fallback_width = 40;
  o.fallback_height = 10;
  return o;
}

// Replays the writes on an emulated terminal and returns its lines. Give more rows when the test
// prints more than ten lines and wants them all.
std::vector<std::string> Screen(const std::vector<std::string>& writes, int rows = 10) {
  testkit::VirtualTerminal vt(rows, 40);
  for (const std::string& w : writes) vt.Feed(w);
  return vt.AllLines();
}

TEST(ProgramTest, KeysUpdateTheModelAndEachFrameIsOneWrite) {
  // Locals are destroyed in reverse order, so the pipe, the output and the model, declared first,
  // outlive the program that refers to them.
  Pipe in;
  RecordingOutput out;
  TestModel m;
  Program p(m, Opts(in.fds[0], &out));
  // The bytes wait in the pipe until Run starts its reader, so no second thread is needed.
  in.Write("+++q");
  ASSERT_TRUE(p.Run().has_value());
  EXPECT_EQ(m.count, 3);
  const std::vector<std::string> writes = out.Writes();
  ASSERT_FALSE(writes.empty());
  for (const std::string& w : writes) {
    if (w == "\r\n") continue;  // the final line feed at exit
    EXPECT_TRUE(w.starts_with(InlineRenderer::kSyncBegin)) << w;
    EXPECT_TRUE(w.ends_with(InlineRenderer::kSyncEnd)) << w;
  }
  EXPECT_EQ(Screen(writes), std::vector<std::string>{"count: 3"});
}

TEST(ProgramTest, SequencePrintsInOrderAndWaitsForEachMessage) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  std::vector<Cmd> steps;
  for (int i = 0; i < 50; ++i) {
    steps.push_back(Println("line " + std::to_string(i)));
    // True for 0, 10, 20, 30 and 40, which gives the five values expected at the end.
    if (i % 10 == 0) {
      steps.push_back([i] {
        std::this_thread::sleep_for(1ms);  // a slow step holds the ones after it
        return Msg(Value{i});
      });
    }
  }
  // A null command in a sequence must be passed over, not end it: Done comes after it, and without
  // Done the program would not quit.
  steps.push_back(nullptr);
  steps.push_back([] { return Msg(Done{}); });
  m.init = Sequence(std::move(steps));
  m.on = [](const Msg& msg) -> Cmd { return msg.Is<Done>() ? Quit() : nullptr; };
  Program p(m, Opts(in.fds[0], &out));
  ASSERT_TRUE(p.Run().has_value());
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("line " + std::to_string(i));
  want.push_back("count: 0");
  // 80 rows hold the 50 printed lines and the live line below them, though the program itself
  // believes in a height of 10.
  EXPECT_EQ(Screen(out.Writes(), 80), want);
  EXPECT_EQ(m.seen,
            (std::vector<std::string>{"value 0", "value 10", "value 20", "value 30", "value 40"}));
}

TEST(ProgramTest, BatchTickAndSendDeliverEverything) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  std::atomic<int> ticks = 0;
  std::vector<Cmd> batch;
  // Twenty values from here and one from the sender thread make the 21 awaited below.
  for (int i = 0; i < 20; ++i) batch.push_back([i] { return Msg(Value{i}); });
  batch.push_back(nullptr);
  batch.push_back(Tick(5ms, [&](auto) {
    ++ticks;
    return Msg(Done{});
  }));
  m.init = Batch(std::move(batch));
  int values = 0;
  bool done = false;
  m.on = [&](const Msg& msg) -> Cmd {
    if (msg.Is<Value>()) ++values;
    if (msg.Is<Done>()) done = true;
    // Batched commands, the timer and the sender finish in no fixed order, so the quit waits for
    // both conditions, whichever is met last.
    return values == 21 && done ? Quit() : nullptr;
  };
  Program p(m, Opts(in.fds[0], &out));
  // May run before Run has begun; the message must be counted all the same.
  std::jthread sender([&] { p.Send(Value{100}); });
  ASSERT_TRUE(p.Run().has_value());
  EXPECT_EQ(values, 21);
  EXPECT_EQ(ticks, 1);
  p.Send(Value{1});  // after the stop: dropped
}

// A timer whose message is another tick (a poll that found nothing new) is
// armed again on the timer's thread: the UI thread neither sees nor draws
// for the fifty empty polls, only for the message that ends them.
TEST(ProgramTest, APollThatFindsNothingNewDoesNotWakeTheUI) {
  Pipe in;
  RecordingOutput out;
  struct CountingModel : TestModel {
    // Atomic because the poll reads it on the timer's thread while the UI thread draws.
    std::atomic<int> views = 0;
    std::string View() override {
      ++views;
      return TestModel::View();
    }
  } m;
  std::atomic<int> polls = 0;
  // The frames drawn before the first poll are the baseline, so drawing at startup does not count
  // against the limit.
  std::atomic<int> views_at_first_poll = -1;
  // The function captures itself by reference to arm the next tick, so it has to outlive the
  // program.
  std::function<Msg(std::chrono::steady_clock::time_point)> poll = [&](auto) {
    if (polls++ == 0) views_at_first_poll = m.views.load();
    // The counter has already moved on: calls 1 to 49 return another tick and call 50 returns
    // Done.
    if (polls < 50) return Msg(TickMsg{1ms, poll});
    return Msg(Done{});
  };
  m.init = Tick(1ms, poll);
  m.on = [&](const Msg& msg) -> Cmd { return msg.Is<Done>() ? Quit() : nullptr; };
  Program p(m, Opts(in.fds[0], &out));
  ASSERT_TRUE(p.Run().has_value());
  EXPECT_EQ(polls, 50);
  // One frame per poll would add about fifty; a limit of ten leaves room for the few that other
  // messages cause.
  EXPECT_LT(m.views - views_at_first_poll, 10) << m.views;
}

TEST(ProgramTest, SendWaitReturnsOnceTakenAndDropsAfterTheStop) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  bool on_ui_thread = true;
  // The handler needs the program, which is built only after it; the pointer is set before Run
  // makes the first call to Update.
  Program* program = nullptr;
  m.on = [&](const Msg& msg) -> Cmd {
    const auto* v = msg.As<Value>();
    on_ui_thread = on_ui_thread && program->OnUIThread();
    return v != nullptr && v->v == 99 ? Quit() : nullptr;
  };
  Program p(m, Opts(in.fds[0], &out));
  program = &p;
  std::vector<bool> taken;
  std::jthread poster([&] {
    // Each call waits until its message is taken, so the values arrive in order. The last, 99,
    // makes the model quit, yet its call must still return true because the message left the queue
    // first.
    for (int i = 0; i < 100; ++i) taken.push_back(p.SendWait(Value{i}, {}));
  });
  ASSERT_TRUE(p.Run().has_value());
  poster.join();
  EXPECT_TRUE(on_ui_thread);
  // Run has returned, so this thread no longer counts as the UI thread.
  EXPECT_FALSE(p.OnUIThread());
  ASSERT_EQ(m.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m.seen[i], "value " + std::to_string(i));
  EXPECT_EQ(taken, std::vector<bool>(100, true));
  // Stopped: dropped at once, nothing delivered.
  EXPECT_FALSE(p.SendWait(Value{1}, {}));
  EXPECT_EQ(m.seen.size(), 100u);
}

// A command still waiting when the program quits is told to give up by the
// stop hook; without it Run would wait for the command for ever.
TEST(ProgramTest, TheStopHookReleasesACommandStillWaiting) {
  RecordingOutput out;
  TestModel m;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> waiting{false};
  // The first command blocks until released. The second holds back the quitting value until the
  // first has started, so a command is certain to be running when the loop ends.
  m.init = Batch({[&]() -> Msg {
                    std::unique_lock lock(mu);
                    waiting = true;
                    // The predicate is checked under the lock before sleeping, so a release that
                    // comes early is not missed.
                    cv.wait(lock, [&] { return released; });
                    return Msg(Done{});
                  },
                  [&]() -> Msg {
                    while (!waiting) std::this_thread::yield();
                    return Msg(Value{99});
                  }});
  m.on = [](const Msg& msg) -> Cmd {
    const auto* v = msg.As<Value>();
    return v != nullptr && v->v == 99 ? Quit() : nullptr;
  };
  Program p(m, Opts(-1, &out));
  int stops = 0;
  // Set before Run, as OnStop requires. It runs on the UI thread and takes the mutex the blocked
  // command gave up while waiting.
  p.OnStop([&] {
    ++stops;
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  ASSERT_TRUE(p.Run().has_value());
  EXPECT_EQ(stops, 1);
}

TEST(ProgramTest, SendWaitGivesUpWhenStopIsRequested) {
  RecordingOutput out;
  TestModel m;
  Program p(m, Opts(-1, &out));  // never runs: nothing takes the message
  std::stop_source stop;
  // Starts true, so the check passes only if SendWait really returned false.
  bool taken = true;
  std::jthread poster([&] { taken = p.SendWait(Value{1}, stop.get_token()); });
  // May come before or after SendWait begins to wait; the result must be false in both cases.
  stop.request_stop();
  poster.join();
  EXPECT_FALSE(taken);
}

TEST(ProgramTest, RawWritesGoBetweenFramesAndTitlesAreSanitised) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  // The title hides an escape sequence and a line feed. Escape must come out as "^[", the bell as
  // "^G" and the line feed as a space, so that the one real bell is the one ending the title.
  m.init = Sequence({RawWrite("\x1b[>1u"), SetWindowTitle("evil\x1b]52;c;eA==\a\ntitle"),
                     Println("above"), [] { return Msg(Done{}); }});
  m.on = [](const Msg& msg) -> Cmd { return msg.Is<Done>() ? Quit() : nullptr; };
  Program p(m, Opts(in.fds[0], &out));
  ASSERT_TRUE(p.Run().has_value());
  const std::vector<std::string> writes = out.Writes();
  bool saw_push = false;
  bool saw_title = false;
  for (const std::string& w : writes) {
    // Compared whole: the raw bytes must be a write of their own, not joined to a frame.
    if (w == "\x1b[>1u") saw_push = true;
    if (w == "\x1b]0;evil^[]52;c;eA==^G title\a") saw_title = true;
    if (w.starts_with(InlineRenderer::kSyncBegin)) {
      EXPECT_EQ(w.find("\x1b]"), std::string::npos);
      EXPECT_EQ(w.find("\x1b[>"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_push);
  EXPECT_TRUE(saw_title);
}

TEST(ProgramTest, IdleProgramWritesNothing) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  Program p(m, Opts(in.fds[0], &out));
  // Run has a thread of its own here, so the test can sample the writes meanwhile. Declared after
  // the program, the thread is joined before the program is destroyed.
  std::jthread runner([&] { ASSERT_TRUE(p.Run().has_value()); });
  in.Write("+");
  // Wait (bounded) for the frame of the key, then stay idle.
  for (int i = 0; i < 500 && Screen(out.Writes()) != std::vector<std::string>{"count: 1"}; ++i) {
    // At most 500 rounds of 10 ms, about five seconds; if the frame never comes, the test goes on.
    std::this_thread::sleep_for(10ms);
  }
  const size_t before = out.Writes().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(out.Writes().size(), before);
  // Without it the join at the end of the scope would wait for ever, as no key quits this program.
  p.Quit();
}

TEST(ProgramTest, WriteFailureEndsRunWithAnError) {
  Pipe in;
  RecordingOutput out;
  TestModel m;
  Program p(m, Opts(in.fds[0], &out));
  out.FailFromNowOn();
  // "+" does not quit, so only the failed write can end Run.
  in.Write("+");
  const base::Result<void> r = p.Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().What().find("disk on fire"), std::string::npos);
}

// The reader lets go of the input while the program runs: the program reads
// what is typed then, the UI what is typed after it.
TEST(ProgramTest, ExecProcessHandsTheInputOverAndTakesItBack) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir_tmpl[] = "/tmp/termui_exec_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  Pipe in;
  RecordingOutput out;
  TestModel m;
  // Starts as an error, so the test passes only if the callback ran and cleared it.
  std::optional<base::Error> outcome = base::Error("not run");
  m.init = ExecProcess(
      {"sh", "-c", "touch " + dir + "/started; read l; printf %s \"$l\" > " + dir + "/got"},
      [&outcome](std::optional<base::Error> err) {
        outcome = std::move(err);
        return Msg(Value{7});
      });
  Program p(m, Opts(in.fds[0], &out));
  std::jthread typist([&] {
    // Types only once the shell is running, when the program's reader has let go of the pipe.
    for (int i = 0; i < 500 && ::access((dir + "/started").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    in.Write("hello\n");
    for (int i = 0; i < 500 && ::access((dir + "/got").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The shell creates `got` before it writes to it and exits, so the file alone does not show
    // that it has ended.
    std::this_thread::sleep_for(50ms);
    in.Write("+q");
  });
  ASSERT_TRUE(p.Run().has_value());
  typist.join();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.seen.front(), "value 7");
  FILE* f = std::fopen((dir + "/got").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Reads at most 15 bytes into a zeroed buffer, which leaves a terminator. The shell's printf
  // adds no line feed, hence five bytes.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 5u);
  std::fclose(f);
  EXPECT_STREQ(buf, "hello");
  std::system(("rm -rf " + dir).c_str());
}

TEST(ProgramTest, ExecProcessReportsAFailedStartOrExit) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // a part of the error; empty: none
  };
  // Covers a clean exit, an exit status, a death by signal (the shell kills itself through $$), a
  // program that cannot be started and an empty argument list.
  const Case cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 3"}, "sh: exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "sh: signal 9"},
      {{"/nonexistent/editor", "f"}, "exec: /nonexistent/editor: No such file or directory"},
      {{}, "exec: no program"},
  };
  for (const Case& c : cases) {
    Pipe in;
    RecordingOutput out;
    TestModel m;
    std::optional<base::Error> outcome;
    m.init = ExecProcess(c.argv, [&outcome](std::optional<base::Error> err) {
      outcome = std::move(err);
      // Made by the callback itself, so Run returning proves the callback was called, also in the
      // case that expects no error.
      return Msg(Done{});
    });
    m.on = [](const Msg& msg) -> Cmd { return msg.Is<Done>() ? Quit() : nullptr; };
    Program p(m, Opts(in.fds[0], &out));
    ASSERT_TRUE(p.Run().has_value());
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so an empty outcome is not
      // dereferenced.
      EXPECT_FALSE(outcome.has_value()) << outcome->What();
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.want;
      EXPECT_EQ(outcome->What(), c.want);
    }
  }
}

}  // namespace
}  // namespace zedod::platform::termui
