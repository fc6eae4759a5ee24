// The permission prompt's rendezvous: from a request posted by an agent
// thread to the panel drawn by the UI model; from the user's answer to the
// waiting thread's wake-up; and 1,000 requests queued from as many threads,
// answered in order, with the heap's bytes in use back where they started.
// Each figure is printed beside its goal.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/prompts.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;

namespace {

class Queue final : public core::Messenger {
 public:
  void Send(termui::Msg msg) override {
    ch.Send(zedod::base::Context::Background(), std::move(msg));
  }
  zedod::base::Channel<termui::Msg> ch{256};
};

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

zedod::permission::Request BashRequest(int i) {
  zedod::permission::Request r;
  r.id = "call-" + std::to_string(i);
  r.tool_name = "Bash";
  r.params["command"] = "make target-" + std::to_string(i);
  return r;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  const int rounds = zedod::bench::SmokeOr(300, 3);
  const int queued = zedod::bench::SmokeOr(1000, 10);

  core::StaticAppInfo app;
  app.cwd = "/tmp";
  core::PromptServices services;
  services.checker = std::make_shared<core::TUIChecker>();
  auto queue = std::make_shared<Queue>();
  services.checker->SetProgram(queue);
  core::Model model(app);
  model.prompts = &services;
  (void)model.Update(termui::WindowSizeMsg{100, 30});

  // Posted to drawn, and answer to wake-up, one request at a time.
  std::vector<double> drawn_ms, wake_ms;
  for (int i = 0; i < rounds; ++i) {
    std::atomic<int64_t> woke{0};
    const auto asked = Clock::now();
    std::jthread caller([&] {
      (void)services.checker->Check(zedod::base::Context::Background(), BashRequest(i));
      woke = Clock::now().time_since_epoch().count();
    });
    auto msg = queue->ch.Receive(zedod::base::Context::Background());
    (void)model.Update(*msg);
    const std::string frame = model.View();
    drawn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    if (frame.find("Allow once") == std::string::npos) {
      std::fprintf(stderr, "the panel was not drawn\n");
      return 1;
    }
    const auto* req = msg->As<core::PermissionRequestMsg>();
    const auto answered = Clock::now();
    (void)services.checker->Respond(true, req->seq);
    caller.join();
    wake_ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(woke.load()) -
                                                                answered.time_since_epoch())
                          .count());
    model.active_panel = nullptr;
  }

  // Many queued at once, answered in order: twice, the heap measured over
  // the second run (the first grows the queue's block map and the malloc
  // arenas of the callers' threads once).
  bool in_order = true;
  double all_ms = 0;
  long long heap_first = 0, heap_delta = 0;
  for (int run = 0; run < 2; ++run) {
    const size_t heap_before = HeapInUse();
    const auto start = Clock::now();
    std::vector<std::jthread> callers;
    std::vector<int> got(static_cast<size_t>(queued), -1);
    for (int i = 0; i < queued; ++i) {
      callers.emplace_back([&, i] {
        auto r = services.checker->Check(zedod::base::Context::Background(), BashRequest(i));
        got[static_cast<size_t>(i)] = r && *r ? 1 : 0;
      });
      while (services.checker->Pending() != static_cast<size_t>(i + 1)) std::this_thread::yield();
    }
    auto head = queue->ch.Receive(zedod::base::Context::Background());
    std::optional<core::PermissionRequestMsg> next = *head->As<core::PermissionRequestMsg>();
    for (int i = 0; next; ++i) {
      in_order = in_order && next->req.id == "call-" + std::to_string(i);
      next = services.checker->Respond(i % 2 == 0, next->seq);
    }
    for (auto& c : callers) c.join();
    std::vector<std::jthread>().swap(callers);
    all_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (int i = 0; i < queued; ++i) {
      in_order = in_order && got[static_cast<size_t>(i)] == (i % 2 == 0 ? 1 : 0);
    }
    std::vector<int>().swap(got);
    const long long delta =
        static_cast<long long>(HeapInUse()) - static_cast<long long>(heap_before);
    (run == 0 ? heap_first : heap_delta) = delta;
  }

  std::printf("permission prompt rendezvous (%d rounds, %d queued)\n", rounds, queued);
  std::printf("posted to panel drawn, median: %.3f ms  p99: %.3f ms   goal <= 16 ms\n",
              Quantile(drawn_ms, 0.5), Quantile(drawn_ms, 0.99));
  std::printf("answer to wake-up, median: %.3f ms  p99: %.3f ms   goal <= 1 ms\n",
              Quantile(wake_ms, 0.5), Quantile(wake_ms, 0.99));
  std::printf("%d queued requests answered in order: %s in %.1f ms   goal: in order\n", queued,
              in_order ? "yes" : "NO", all_ms);
  std::printf("heap in use after they all left: %+lld bytes (first run %+lld)   goal: back to its "
              "start (<= 4096)\n",
              heap_delta, heap_first);
  return in_order ? 0 : 1;
}
