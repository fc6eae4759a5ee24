// Terminal UI toolkit figures, each beside its goal, with the program running
// in a pseudo-terminal: build/bench/bench/zedod_termui_bench.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"
#include "platform/termui/renderer.h"
#include "platform/termui/text.h"
#include "smoke.h"

namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the terminal toolkit with a small model and prints each figure beside its goal. The first
// two measurements call the renderer and the width function directly; the others run a whole
// program on a second thread, attached to a pseudo-terminal whose other end the main thread types
// into and reads. Text in the output signals progress: the end of a frame, or the word the model
// adds once its printing is through. Every program is told to quit and its thread joined before
// the objects it uses go away.
struct Done {};

// A live area of 24 lines; each "+" changes line 12. Init prints `prints`
// lines above in one sequence, then posts Done.
class BenchModel : public termui::Model {
 public:
  explicit BenchModel(int prints, int per_command = 1) : prints_(prints), per_(per_command) {}
  termui::Cmd Init() override {
    // With nothing to print there is no command, Done is not posted, and the view does not show "
    // done".
    if (prints_ == 0) return nullptr;
    std::vector<termui::Cmd> steps;
    // Groups the lines into commands of up to per_ lines: 10,000 lines by 24 make 417 commands,
    // the last holding 16.
    for (int i = 0; i < prints_; i += per_) {
      std::string chunk;
      for (int j = i; j < std::min(prints_, i + per_); ++j) {
        if (j > i) chunk += '\n';
        chunk += "printed line " + std::to_string(j);
      }
      steps.push_back(termui::Println(std::move(chunk)));
    }
    // Being last in the sequence, it arrives after the print commands have had their turn, which
    // lets " done" mark the end of the printing.
    steps.push_back([] { return termui::Msg(Done{}); });
    return termui::Sequence(std::move(steps));
  }
  termui::Cmd Update(const termui::Msg& msg) override {
    if (msg.Is<Done>()) done_ = true;
    if (const auto* k = msg.As<termui::KeyMsg>()) {
      if (k->Text() == "q") return termui::Quit();
      // Counts characters rather than messages, so several keys delivered in one message are all
      // included.
      count_ += static_cast<int>(k->runes.size());
    }
    return nullptr;
  }
  std::string View() override {
    std::string v;
    for (int i = 0; i < 24; ++i) {
      if (i > 0) v += '\n';
      // Apart from the " done" suffix, this is the one line that varies between frames, which
      // keeps a keystroke's change to a single row.
      v += i == 12 ? "count " + std::to_string(count_)
                   : "a steady line of the live area " + std::to_string(i);
    }
    if (done_) v += " done";
    return v;
  }

 private:
  int prints_;
  int per_;
  int count_ = 0;
  bool done_ = false;
};

// Owns both ends of an 80 by 24 pseudo-terminal: the program under test uses the slave, the
// benchmark the master. The master is non-blocking so that the read loops below stop when no data
// is left. It must outlive the program that uses its descriptors, so main declares it first.
struct Pty {
  Pty() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::perror("openpty");
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // Reads until `marker` shows up in what was read since the call began.
  std::string ReadUntil(std::string_view marker, int timeout_ms = 10000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search covers everything read in this call, so a marker split across two reads is still
    // found. Output after the marker may be returned with it and is then gone for the next call.
    // On timeout the text so far is returned, without an error.
    while (got.find(marker) == std::string::npos && Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      ::poll(&p, 1, 50);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Discards what is waiting and returns its size without waiting for more.
  size_t Drain() {
    size_t total = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    return total;
  }
  int master = -1;
  int slave = -1;
};

termui::ProgramOptions Opts(const Pty& pty) {
  termui::ProgramOptions o;
  // Input and output are both the slave end, as with a real terminal.
  o.input_fd = pty.slave;
  o.output_fd = pty.slave;
  o.catch_signals = false;
  return o;
}

// A value equal to the goal passes, so a goal of 0 accepts exactly 0. A miss is printed and does
// not change the exit status.
void Report(const char* what, double value, const char* unit, double goal) {
  std::printf("%-52s %10.3f %-5s goal <= %g %s %s\n", what, value, unit, goal, unit,
              value <= goal ? "ok" : "MISSED");
}

}  // namespace

int main() {
  // Bytes for a keystroke that changes one line of a 24-row live area.
  {
    termui::InlineRenderer r;
    r.Resize(80, 24);
    BenchModel m(0);
    (void)r.Frame({}, m.View());
    // The frame before this was the first and its size is dropped; the next one is measured
    // against it, with the count gone from 0 to 1.
    m.Update(termui::KeyMsg{termui::KeyType::kRunes, U"+", false, false});
    Report("bytes for one keystroke changing one line",
           static_cast<double>(r.Frame({}, m.View()).size()), "B", 200);
  }

  // Display width of 1 MiB of mixed text.
  {
    std::string text;
    // Mixes plain ASCII, wide characters, a combining accent, a joined emoji and styling escapes,
    // so that the different width rules are all exercised.
    const std::string piece =
        "plain ASCII words, 日本語のテキスト, e\u0301 combining, \U0001F468\u200D\U0001F469 emoji, "
        "\x1b[1mstyled\x1b[0m ";
    while (text.size() < zedod::bench::SmokeOr(1u << 20, 4u << 10)) text += piece;
    std::vector<double> ms;
    int total = 0;
    for (int i = 0; i < zedod::bench::SmokeOr(20, 1); ++i) {
      const auto t0 = Clock::now();
      total += termui::StringWidth(text);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    Report("display width of 1 MiB of mixed text (median)", ms[ms.size() / 2], "ms", 5);
    // Using the sum keeps the compiler from dropping the measured calls.
    if (total == 42) std::puts("");
  }

  // Keypress to written frame, median of 1,000.
  {
    Pty pty;
    BenchModel m(0);
    termui::Program p(m, Opts(pty));
    std::thread runner([&] { (void)p.Run(); });
    // This sequence ends a synchronized update and marks a finished frame. The first frame must be
    // consumed before typing, or its end would be taken for the answer to the first key.
    pty.ReadUntil("\x1b[?2026l");
    std::vector<double> us;
    for (int i = 0; i < zedod::bench::SmokeOr(1000, 3); ++i) {
      const auto t0 = Clock::now();
      // Bytes written to the master reach the program as typed input.
      [[maybe_unused]] ssize_t w = ::write(pty.master, "+", 1);
      pty.ReadUntil("\x1b[?2026l");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    Report("keypress to written frame (median of 1,000)", us[us.size() / 2] / 1000, "ms", 8);
    p.Quit();
    // The thread refers to p, so it must have finished before the block ends and p is destroyed.
    runner.join();
  }

  // Println of 10,000 lines: as the UI prints a tall block (one command per
  // screenful of 24 lines, in one sequence), and as 10,000 one-line commands.
  {
    Pty pty;
    BenchModel m(zedod::bench::SmokeOr(10000, 48), 24);
    termui::Program p(m, Opts(pty));
    // Started before the thread, so the figure includes the program's start-up.
    const auto t0 = Clock::now();
    std::thread runner([&] { (void)p.Run(); });
    pty.ReadUntil(" done");
    Report("Println of 10,000 lines in screenfuls",
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), "ms", 50);
    p.Quit();
    runner.join();
  }
  {
    Pty pty;
    // The same number of lines as above but one per command, so 10,000 commands run instead of 417
    // and the cost per command shows.
    BenchModel m(zedod::bench::SmokeOr(10000, 10), 1);
    termui::Program p(m, Opts(pty));
    const auto t0 = Clock::now();
    std::thread runner([&] { (void)p.Run(); });
    pty.ReadUntil(" done");
    Report("Println of 10,000 lines one per command",
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), "ms", 50);
    p.Quit();
    runner.join();
  }

  // An idle program: no CPU, no write, over 10 s.
  {
    Pty pty;
    BenchModel m(0);
    termui::Program p(m, Opts(pty));
    std::thread runner([&] { (void)p.Run(); });
    pty.ReadUntil("\x1b[?2026l");
    // Lets start-up work settle, and the drain after it discards early output, so neither counts
    // as idle activity.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pty.Drain();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(zedod::bench::SmokeOr<std::chrono::milliseconds>(
        std::chrono::seconds(10), std::chrono::milliseconds(50)));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = (secs(after.ru_utime) + secs(after.ru_stime)) -
                       (secs(before.ru_utime) + secs(before.ru_stime));
    // CPU seconds of the whole process over the 10 s window: 0.005 s would show as 0.05 %.
    Report("idle CPU over 10 s", 100 * cpu / 10, "%", 0.1);
    // The buffer was emptied before the wait, so whatever is found now was written while idle; a
    // single byte misses the goal.
    Report("bytes written while idle for 10 s", static_cast<double>(pty.Drain()), "B", 0);
    p.Quit();
    runner.join();
  }
  return 0;
}
