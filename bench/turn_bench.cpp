// A turn's cost to the terminal UI, each figure beside its goal:
// build/bench/bench/zedod_turn_bench.
//   - a streamed reply of 2,000 text deltas from the loopback gateway, run
//     through the real program loop and the session object (its agent, UI
//     queue and event bridge): frames written
//     per 16 ms and the time from a delta's arrival at the UI to the frame
//     that shows it (median);
//   - live-area rendering with a turn of 100 tool calls, all running and
//     all done;
//   - memory held by 1,000 finished tool blocks of typical size, text
//     included;
//   - writes in the second after the turn ended, and the UI thread's
//     wake-ups then;
//   - the bytes written to the terminal for the streamed reply beside the
//     answer's own bytes;
//   - the bytes written for a 10 MiB pasted prompt that is refused as too
//     large for the model's window.
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cli/tui/app/app.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "fakegateway/fake_gateway.h"
#include "platform/termui/program.h"
#include "platform/termui/termquery.h"
#include "provider/metrics.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
namespace tuiapp = zedod::cli::tui::app;
namespace fakegateway = zedod::fakegateway;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Context switches of thread `tid` of this process so far: each time the
// thread went to sleep (woken again before the next) or was preempted.
long ContextSwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Every write of the program, with its time.
class RecordingOutput final : public termui::Output {
 public:
  zedod::base::Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.push_back({Clock::now(), std::string(bytes)});
    return {};
  }
  struct Entry {
    Clock::time_point at;
    std::string bytes;
  };
  std::vector<Entry> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> writes_;
};

// The recorded plain answer with its three text deltas replaced by `n`, each
// event a chunk of its own arriving 1 ms after the last.
std::vector<fakegateway::Chunk> DeltaStream(int n) {
  const std::string recorded = fakegateway::WireBody("anthropic-messages/basic_response.txt");
  std::vector<std::string> events;
  for (size_t start = 0; start < recorded.size();) {
    size_t end = recorded.find("\n\n", start);
    if (end == std::string::npos) end = recorded.size();
    events.push_back(recorded.substr(start, end - start));
    start = end + 2;
  }
  std::vector<fakegateway::Chunk> chunks;
  bool inserted = false;
  for (const auto& ev : events) {
    if (ev.find("\"text_delta\"") == std::string::npos) {
      chunks.push_back({ev + "\n\n", 0ms});
      continue;
    }
    if (inserted) continue;
    inserted = true;
    for (int i = 0; i < n; ++i) {
      chunks.push_back(
          {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
           "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"w" +
               std::to_string(10000 + i) + " \"}}\n\n",
           1ms});
    }
  }
  return chunks;
}

// The UI model of the session, each streamed delta's arrival at the UI
// recorded before it is handled.
class ArrivalModel final : public termui::Model {
 public:
  explicit ArrivalModel(core::Model& inner) : inner_(inner) {}
  termui::Cmd Init() override { return inner_.Init(); }
  termui::Cmd Update(const termui::Msg& msg) override {
    if (const auto* d = msg.As<core::AssistantContentMsg>()) {
      std::lock_guard lock(mu);
      posted.emplace_back(d->delta.substr(0, d->delta.size() - 1), Clock::now());
    }
    return inner_.Update(msg);
  }
  std::string View() override {
    ui_tid.store(static_cast<long>(::syscall(SYS_gettid)));
    return inner_.View();
  }
  std::vector<std::string> TakeScrolledOut() override { return inner_.TakeScrolledOut(); }

  std::atomic<long> ui_tid{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> posted;  // token, arrival

 private:
  core::Model& inner_;
};

void StreamedReply() {
  const int deltas = zedod::bench::SmokeOr(2000, 20);
  fakegateway::FakeGateway gw;
  gw.Enqueue(fakegateway::Response::Sse(DeltaStream(deltas)));
  char root_template[] = "/tmp/zedod-turn-bench-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::filesystem::path root(root_template);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "project");
  // The direct Anthropic mode: no account, no workspace to choose.
  ::setenv("ANTHROPIC_BASE_URL", gw.BaseUrl().c_str(), 1);
  tuiapp::AppOptions options;
  options.version = "bench";
  options.anthropic_api_key = "sk-ant-bench-key";
  options.home = (root / "home").string();
  options.cwd = (root / "project").string();
  options.api_base_url = gw.BaseUrl();
  options.context_window = 200000;
  options.metric_sink = std::make_shared<zedod::provider::NopMetricSink>();
  auto made = tuiapp::NewApp(zedod::base::Context::Background(), std::move(options));
  if (!made) {
    std::fprintf(stderr, "session: %s\n", made.error().What().c_str());
    return;
  }
  std::unique_ptr<tuiapp::App> app = std::move(*made);
  std::unique_ptr<core::Model> inner = tuiapp::NewModel(*app);
  ArrivalModel model(*inner);
  RecordingOutput out;
  termui::ProgramOptions opts;
  opts.input_fd = -1;
  opts.output = &out;
  opts.output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the terminal modes' restore
  opts.bracketed_paste = false;
  opts.catch_signals = false;
  termui::Program program(model, opts);
  app->SetProgram(program);

  std::thread runner([&] { (void)program.Run(); });
  program.Send(termui::WindowSizeMsg{100, 40});
  termui::KeyMsg go;
  go.runes = U"go";
  program.Send(go);
  termui::KeyMsg enter;
  enter.type = termui::KeyType::kEnter;
  program.Send(enter);
  // The turn ended once the answer is in the conversation.
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline && app->Messages().size() < 2) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the end of the turn reaches the screen
  const size_t writes_at_end = out.Writes().size();
  const long tid = model.ui_tid.load();
  const long switches_at_end = ContextSwitches(tid);
  const auto idle_span = zedod::bench::SmokeOr(1000ms, 100ms);
  std::this_thread::sleep_for(idle_span);
  const long idle_wakeups = ContextSwitches(tid) - switches_at_end;
  const auto after_idle = out.Writes();
  const size_t idle_writes = after_idle.size() - writes_at_end;
  size_t idle_bytes = 0;
  for (size_t i = writes_at_end; i < after_idle.size(); ++i)
    idle_bytes += after_idle[i].bytes.size();

  // A pasted prompt far larger than the model's window, sent: refused
  // before its lines are echoed into the scrollback.
  const size_t writes_before_paste = after_idle.size();
  termui::KeyMsg paste;
  paste.type = termui::KeyType::kRunes;
  paste.paste = true;
  {
    const size_t size = zedod::bench::SmokeMode() ? 1u << 20 : 10u << 20;
    std::string text;
    text.reserve(size + 100);
    for (int line = 0; text.size() < size; ++line) {
      text += "pasted line " + std::to_string(line) + " of a very large prompt\n";
    }
    paste.runes.assign(text.begin(), text.end());
  }
  program.Send(paste);
  program.Send(enter);
  const size_t app_messages = app->Messages().size();
  size_t paste_bytes = 0;
  bool refused = false;
  for (const auto until = Clock::now() + 60s; Clock::now() < until && !refused;) {
    std::this_thread::sleep_for(20ms);
    const auto w = out.Writes();
    paste_bytes = 0;
    for (size_t i = writes_before_paste; i < w.size(); ++i) {
      paste_bytes += w[i].bytes.size();
      refused = refused || w[i].bytes.find("too large") != std::string::npos;
    }
  }
  std::this_thread::sleep_for(200ms);
  {
    const auto w = out.Writes();
    paste_bytes = 0;
    for (size_t i = writes_before_paste; i < w.size(); ++i) paste_bytes += w[i].bytes.size();
  }
  const bool sent = app->Messages().size() != app_messages;
  program.Quit();
  runner.join();
  app->Close();
  ::close(opts.output_fd);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::vector<std::pair<std::string, Clock::time_point>> posted;
  {
    std::lock_guard lock(model.mu);
    posted = model.posted;
  }

  const auto writes = out.Writes();
  // Each token's first write from its arrival on. A row may be rewritten
  // from its first changed cell, so a token can reach the screen in part and
  // be found only in a later write; each search starts at the token's own
  // arrival, so such a token costs only its own figure.
  std::vector<double> latency_ms;
  for (const auto& [token, at] : posted) {
    auto w = std::lower_bound(
        writes.begin(), writes.end(), at,
        [](const RecordingOutput::Entry& e, Clock::time_point t) { return e.at < t; });
    for (; w != writes.end(); ++w) {
      if (w->bytes.find(token) != std::string::npos) {
        latency_ms.push_back(std::chrono::duration<double, std::milli>(w->at - at).count());
        break;
      }
    }
  }
  // Frames while the reply streamed: the writes between the first delta
  // shown and the last.
  Clock::time_point first{}, last{};
  size_t frames = 0, close_pairs = 0;
  Clock::time_point prev{};
  double shortest_ms = 0;
  for (const auto& w : writes) {
    if (w.bytes.find("w1") == std::string::npos) continue;
    if (frames == 0) first = w.at;
    if (frames > 0) {
      const double gap = std::chrono::duration<double, std::milli>(w.at - prev).count();
      if (gap < 16.0) ++close_pairs;
      shortest_ms = frames == 1 ? gap : std::min(shortest_ms, gap);
    }
    prev = last = w.at;
    ++frames;
  }
  const double span_ms = std::chrono::duration<double, std::milli>(last - first).count();
  std::printf(
      "streamed reply of %d deltas: %zu frames over %.0f ms, shortest gap %.1f ms, %zu "
      "gaps under 16 ms (goal <= 1 frame per 16 ms: none)\n",
      deltas, frames, span_ms, shortest_ms, close_pairs);
  std::printf("delta to frame: %.2f ms median over %zu deltas (goal <= 8 ms)\n",
              MedianOf(latency_ms), latency_ms.size());
  const double idle_secs = std::chrono::duration<double>(idle_span).count();
  std::printf("idle after the turn: %zu writes in %d ms (goal 0)\n", idle_writes,
              zedod::bench::SmokeMode() ? 100 : 1000);
  std::printf("idle after the turn: %.0f bytes written per second (goal 0)\n",
              static_cast<double>(idle_bytes) / idle_secs);
  std::printf("idle after the turn: %.1f UI thread wake-ups per second (goal 0)\n",
              static_cast<double>(idle_wakeups) / idle_secs);
  // The whole reply on screen: the writes from the turn's first frame with a
  // delta to the end of the turn, the commit into the scrollback included.
  size_t reply_bytes = 0;
  bool in_reply = false;
  for (size_t i = 0; i < writes_at_end; ++i) {
    in_reply = in_reply || writes[i].bytes.find("w1") != std::string::npos;
    if (in_reply) reply_bytes += writes[i].bytes.size();
  }
  const size_t answer_bytes = static_cast<size_t>(deltas) * 7;  // "w1NNNN "
  std::printf("streamed reply of %zu bytes: %zu bytes written, %.2fx the answer (goal <= 3x)\n",
              answer_bytes, reply_bytes, static_cast<double>(reply_bytes) / answer_bytes);
  std::printf("refused %s pasted prompt: %zu bytes written%s (goal <= 64 KiB, not sent)\n",
              zedod::bench::SmokeMode() ? "1 MiB" : "10 MiB", paste_bytes,
              !refused ? " (no refusal shown)"
              : sent   ? " (sent to the model)"
                       : "");
}

std::string ToolOutput() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += "src/module/file_" + std::to_string(i) + ".cpp:42: match\n";
  return out;
}

void HundredToolCalls() {
  const int calls = zedod::bench::SmokeOr(100, 10);
  zedod::cli::tui::core::StaticAppInfo info;
  core::Model m(info);
  // Each message's commands run as the program would run them (prints
  // collected and dropped), so finished blocks leave the live area.
  std::vector<std::string> printed;
  auto send = [&](termui::Msg msg) {
    core::testing::Drive(
        m, [msg] { return msg; }, printed);
  };
  send(termui::WindowSizeMsg{100, 40});
  (void)m.StartRunning();
  for (int i = 0; i < calls; ++i) {
    const std::string id = "t" + std::to_string(i);
    send(core::ToolCallStartMsg{"Grep", id});
    send(core::ToolCallArgsDeltaMsg{id, R"({"pattern":"match )" + std::to_string(i) + "\"}"});
  }
  auto time_view = [&] {
    std::vector<double> ms;
    for (int i = 0; i < zedod::bench::SmokeOr(50, 3); ++i) {
      const auto t0 = Clock::now();
      (void)m.View();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return MedianOf(ms);
  };
  const double running = time_view();
  for (int i = 0; i < calls; ++i) {
    send(core::ToolCallDoneMsg{"t" + std::to_string(i), "", ToolOutput(), false, nullptr});
  }
  const double done = time_view();
  std::printf(
      "live area with %d tool calls running: %.3f ms per frame; all done: %.3f ms "
      "(goal <= 2 ms)\n",
      calls, running, done);
}

void MemoryPerThousandBlocks() {
  const int n = zedod::bench::SmokeOr(1000, 10);
  const size_t before = mallinfo2().uordblks;
  {
    core::ContentState content;
    const zedod::cli::tui::conversation::RenderContext ctx{100, nullptr};
    for (int i = 0; i < n; ++i) {
      const std::string id = "toolu_" + std::to_string(100000 + i);
      auto b = content.AddToolMessage("Bash", id);
      b->AppendArgs(
          R"({"command":"grep -rn \"match\" src/module | head -20","description":"Search"})");
      b->AppendOutput(ToolOutput());
      content.FinishToolMessage(id, "", "", false, nullptr);
      (void)b->Render(ctx);
      b->ReleaseRenderCache();  // printed into the scrollback
    }
    const size_t held = mallinfo2().uordblks - before;
    std::printf("memory per 1,000 finished tool blocks: %.2f MiB (goal <= 5 MiB)\n",
                static_cast<double>(held) * 1000.0 / n / (1024.0 * 1024.0));
  }
}

}  // namespace

int main() {
  termui::ForceTerminalInfo({true, termui::ColorProfile::kTrueColor});
  MemoryPerThousandBlocks();
  HundredToolCalls();
  StreamedReply();
  return 0;
}
