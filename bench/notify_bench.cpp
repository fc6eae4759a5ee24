// The cost of a desktop notification's Send on the caller's thread: the bell
// and the hand-over to the notifier's dispatch thread (the run that shows it
// goes on beside the caller). Each call is timed alone; printed beside the goal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "cli/notify/notify.h"
#include "smoke.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const int sends = zedod::bench::SmokeOr(500, 5);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // `true` stands in for notify-send: the figure is the caller's share only.
  const zedod::cli::notify::NotifierOptions options{.program = "true", .bell_fd = null_fd};
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(sends));
  // Batches of ten calls, each batch's runs ended before the next, so the
  // machine is not flooded with processes as no real session would be.
  for (int done = 0; done < sends;) {
    zedod::cli::notify::Notifier notifier(options);
    for (int i = 0; i < 10 && done < sends; ++i, ++done) {
      const auto start = Clock::now();
      notifier.Send("Task finished", "zedod: refactor the parser module");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ::close(null_fd);
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("notify Send on the caller's thread (%d calls)\n", sends);
  std::printf("median: %.1f us   goal <= 100 us\n", at(0.5));
  std::printf("p99:    %.1f us   goal <= 100 us\n", at(0.99));
  return 0;
}
