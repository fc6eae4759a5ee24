// The UI's timer and service messages: a spinner tick while otherwise idle
// (bytes of the frame it causes and UI time for Update and View), a resumed
// conversation of 1,000 messages replayed into the scrollback, and MarkShown
// while a tip provider is blocked for 5 s inside TryPick. Each figure is
// printed beside its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"
#include "platform/termui/renderer.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
namespace tips = zedod::cli::tui::tips;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a command tree, collecting printed texts and handing model messages
// back to the model; timers are not followed.
void Drive(core::Model& m, const termui::Cmd& cmd, std::vector<std::string>& printed) {
  if (!cmd) return;
  const termui::Msg msg = cmd();
  if (!msg) return;
  if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) Drive(m, c, printed);
  } else if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const auto& c : b->cmds) Drive(m, c, printed);
  } else if (const auto* p = msg.As<termui::PrintMsg>()) {
    printed.push_back(p->text);
  } else if (msg.Is<termui::TickMsg>() || msg.Is<termui::RawWriteMsg>() ||
             msg.Is<termui::ClearScreenMsg>()) {
  } else {
    Drive(m, m.Update(msg), printed);
  }
}

class Replay final : public core::ServiceHost {
 public:
  explicit Replay(int n) {
    for (int i = 0; i < n; ++i) {
      zedod::message::Message msg;
      msg.role =
          std::string(i % 2 == 0 ? zedod::message::kRoleUser : zedod::message::kRoleAssistant);
      msg.content.push_back(zedod::message::TextBlock{
          .text = "message " + std::to_string(i) + ": a line of conversation with **bold** text"});
      messages_.push_back(std::move(msg));
    }
  }
  std::vector<zedod::message::Message> LoadedMessages() const override { return messages_; }

 private:
  std::vector<zedod::message::Message> messages_;
};

class BlockedProvider final : public tips::Provider {
 public:
  std::string ID() const override { return "blocked"; }
  std::optional<tips::Tip> Pick(const zedod::base::Context&) override {
    started.set_value();
    std::this_thread::sleep_for(block);
    return std::nullopt;
  }
  std::promise<void> started;
  std::chrono::milliseconds block{5000};
};

}  // namespace

int main() {
  // 1. A spinner tick while otherwise idle.
  {
    core::StaticAppInfo app;
    app.cwd = "/tmp/project";
    app.model_id = "model";
    core::Model m(app);
    std::vector<std::string> printed;
    Drive(
        m,
        [] {
          return termui::Msg(termui::WindowSizeMsg{100, 30});
        },
        printed);
    // A plugin reload runs: its status line is what the tick animates.
    auto status =
        std::make_shared<zedod::cli::tui::conversation::RunningStatusMessage>("Reloading plugins");
    m.reload_status = status;
    m.content.AddMessage(status);
    (void)m.spinner.Start("plugin-reload");
    termui::InlineRenderer r;
    r.Resize(100, 30);
    (void)r.Frame(printed, m.View());
    const int ticks = zedod::bench::SmokeOr(1000, 5);
    std::vector<double> times;
    size_t bytes = 0;
    size_t max_bytes = 0;
    for (int i = 0; i < ticks; ++i) {
      const auto t0 = Clock::now();
      (void)m.Update(termui::Msg(core::SpinnerTickMsg{}));
      const std::string view = m.View();
      times.push_back(Ms(Clock::now() - t0));
      const std::string frame = r.Frame({}, view);
      bytes += frame.size();
      max_bytes = std::max(max_bytes, frame.size());
    }
    std::printf(
        "spinner tick while idle: %.1f bytes mean, %zu max (goal <= 200); %.4f ms UI time "
        "median (goal <= 0.2 ms)\n",
        static_cast<double>(bytes) / ticks, max_bytes, Median(times));
  }

  // 2. A resumed conversation of 1,000 messages replayed into the scrollback.
  {
    const int n = zedod::bench::SmokeOr(1000, 10);
    Replay host(n);
    core::StaticAppInfo app;
    core::Model m(app);
    m.services = &host;
    std::vector<std::string> printed;
    Drive(
        m,
        [] {
          return termui::Msg(termui::WindowSizeMsg{100, 30});
        },
        printed);
    printed.clear();
    const auto t0 = Clock::now();
    Drive(
        m, [] { return termui::Msg(core::ResumeStartMsg{}); }, printed);
    const double ms = Ms(Clock::now() - t0);
    size_t lines = 0;
    for (const auto& p : printed)
      lines += static_cast<size_t>(std::count(p.begin(), p.end(), '\n')) + 1;
    std::printf(
        "resume replay of %d messages: %.1f ms to the scrollback, %zu lines (goal <= 200 ms)\n", n,
        ms, lines);
  }

  // 3. MarkShown while a provider is blocked inside TryPick.
  {
    auto provider = std::make_shared<BlockedProvider>();
    provider->block = std::chrono::milliseconds(zedod::bench::SmokeOr(5000, 50));
    tips::Manager mgr({provider});
    auto started = provider->started.get_future();
    std::thread picker([&] { (void)mgr.TryPick(zedod::base::Context::Background()); });
    started.wait();
    const auto t0 = Clock::now();
    mgr.MarkShown(tips::Tip{"x", "other", "q", {}});
    const double ms = Ms(Clock::now() - t0);
    picker.join();
    std::printf("MarkShown with a provider blocked for %lld ms: %.4f ms (goal <= 1 ms)\n",
                static_cast<long long>(provider->block.count()), ms);
  }
  return 0;
}
