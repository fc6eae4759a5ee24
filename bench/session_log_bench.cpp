// Session-log speed: the time to load a 100,000-message log (with its size)
// and the time to append one message, each printed beside its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/localio/session_store.h"
#include "conversation.h"
#include "message/message.h"
#include "smoke.h"

namespace {

using namespace zedod;
using bench::Nth;
using Clock = std::chrono::steady_clock;

const int kMessages = zedod::bench::SmokeOr(100000, 50);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-bench-" + std::to_string(::getpid())))
          .string();
  cli::localio::SessionStore store(dir);
  const auto ctx = base::Context::Background();

  const auto append_start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (!store.Append(ctx, "bench", Nth(i))) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  const double append_each = Seconds(Clock::now() - append_start) / kMessages;
  const auto size = std::filesystem::file_size(store.SessionPath("bench"));

  double best_load = 1e9, best_full = 1e9, best_raw = 1e9;
  size_t loaded = 0;
  for (int run = 0; run < zedod::bench::SmokeOr(3, 1); ++run) {
    auto start = Clock::now();
    auto messages = store.Load(ctx, "bench");
    best_load = std::min(best_load, Seconds(Clock::now() - start));
    loaded = messages ? messages->size() : 0;
    start = Clock::now();
    auto full = store.LoadFull(ctx, "bench");
    best_full = std::min(best_full, Seconds(Clock::now() - start));
    start = Clock::now();
    auto raw = store.LoadRaw(ctx, "bench", "session-title");
    best_raw = std::min(best_raw, Seconds(Clock::now() - start));
  }
  std::filesystem::remove_all(dir);

  std::printf("session log: %d messages, %.1f MB (%zu loaded)\n", kMessages,
              static_cast<double>(size) / 1e6, loaded);
  std::printf("load (Load):        %.3f s    goal <= 0.3 s\n", best_load);
  std::printf("load (LoadFull):    %.3f s    goal <= 0.3 s\n", best_full);
  std::printf("  of which reading and classifying the rows (LoadRaw): %.3f s\n", best_raw);
  std::printf("append one message: %.1f us   (mean of %d appends to the growing log)\n",
              append_each * 1e6, kMessages);
  return loaded == kMessages ? 0 : 1;
}
