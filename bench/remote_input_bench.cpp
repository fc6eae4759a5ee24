// Remote and spoken input, each figure beside its goal: Chunk of a 1 MB
// reply, one access-gate verdict, Transcribe of a 59-second recording to a
// loopback speech server, and the CPU the WeChat poller takes while its long
// poll waits for an answer.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cli/remotecontrol/wechat/gate.h"
#include "cli/remotecontrol/wechat/poller.h"
#include "cli/remotecontrol/wechat/reply_tool.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/voice/recorder.h"
#include "cli/voice/transcribe.h"
#include "cli/voice/wav.h"
#include "fakegateway/fake_gateway.h"
#include "fakespeech/fake_speech.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using zedod::bench::SmokeOr;
namespace wechat = zedod::cli::remotecontrol::wechat;
namespace voice = zedod::cli::voice;
namespace base = zedod::base;

template <class F>
double MedianMillis(int runs, F call) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string TempFolder() {
  std::string templ = (std::filesystem::temp_directory_path() / "zedod-remote-bench-XXXXXX");
  return ::mkdtemp(templ.data());
}

}  // namespace

int main() {
  // Chunk: a 1 MB reply of words and paragraphs.
  {
    std::string text;
    while (text.size() < (1u << 20)) {
      text += "The quick brown fox jumps over the lazy dog, 快速的棕色狐狸。";
      if (text.size() % 7 == 0) text += "\n\n";
    }
    std::size_t pieces = 0;
    const double ms = MedianMillis(SmokeOr(50, 1), [&] { pieces = wechat::Chunk(text, 0).size(); });
    std::printf("Chunk of 1 MB (%zu pieces): median %.3f ms    goal <= 2 ms\n", pieces, ms);
  }

  const std::string dir = TempFolder();
  // The gate: an allowlisted sender with three codes pending.
  {
    wechat::Access access;
    for (int i = 0; i < 20; ++i) access.allow_from.push_back("user" + std::to_string(i));
    const int64_t far = 4'000'000'000'000;
    for (const char* code : {"aaaaaa", "bbbbbb", "cccccc"}) {
      access.pending[code] = {.sender_id = std::string("s-") + code,
                              .created_at = far - 1,
                              .expires_at = far,
                              .replies = 2};
    }
    (void)wechat::SaveAccess(dir, access);
    const double deliver =
        MedianMillis(SmokeOr(2000, 1), [&] { (void)wechat::Gate(dir, "user19"); });
    const double drop =
        MedianMillis(SmokeOr(2000, 1), [&] { (void)wechat::Gate(dir, "s-aaaaaa"); });
    std::printf("gate verdict: deliver median %.3f ms, drop median %.3f ms    goal <= 1 ms\n",
                deliver, drop);
  }

  // Transcribe: 59 seconds of samples to a loopback speech server.
  {
    std::string pcm(voice::kMaxRecording, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 37) & 0xFF);
    const std::string wav = voice::BuildWAV16LE(pcm, voice::kSampleRate);
    zedod::fakespeech::FakeSpeech server([](zedod::fakespeech::FakeSpeech::Peer& p) {
      p.ReadFrame();
      p.SendText(R"({"type":"voice_ready"})");
      p.ReadAudio();
      p.SendText(R"({"type":"voice_partial","text":"open the log"})");
      p.SendText(R"({"type":"voice_result","text":""})");
    });
    bool ok = true;
    const double ms = MedianMillis(SmokeOr(20, 1), [&] {
      ok = ok && voice::Transcribe(base::Context::Background(), server.BaseUrl(), "tok", wav,
                                   nullptr, nullptr)
                     .has_value();
    });
    std::printf("Transcribe of 59 s (%zu bytes)%s: median %.1f ms    goal <= 100 ms\n", wav.size(),
                ok ? "" : " FAILED", ms);
  }

  // The poller idle: its long poll held open by a service that answers nothing.
  {
    zedod::fakegateway::FakeGateway gw;
    gw.SetHandler([](const zedod::fakegateway::RecordedRequest&) {
      return zedod::fakegateway::Response::Json("{}").Hang();
    });
    auto client = std::make_shared<const wechat::Client>(
        wechat::ClientOptions{.base_url = gw.BaseUrl(), .token = "t"});
    wechat::Poller poller(client, dir, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread loop([&, ctx = ctx] { poller.Run(ctx); });
    (void)gw.WaitForRequests(1, std::chrono::seconds(10));
    const auto wall = SmokeOr(std::chrono::milliseconds(2000), std::chrono::milliseconds(50));
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(wall);
    const double cpu = CpuSeconds() - cpu0;
    cancel();
    loop.join();
    std::printf("poller idle between answers: CPU %.2f %% over %.1f s    goal ~ 0 %% (<= 0.5 %%)\n",
                100.0 * cpu / std::chrono::duration<double>(wall).count(),
                std::chrono::duration<double>(wall).count());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
