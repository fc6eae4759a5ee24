// Telemetry figures, each printed beside its goal: the cost of Track and of
// Counter on the caller's thread with eight threads calling (the uploads run
// beside them against a loopback collector), the wake-ups and CPU of an idle
// tracker and sink, memory under a burst of events, and Close against a
// collector that accepts connections but never answers.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/analytics/tracker.h"
#include "cli/metrics/sink.h"
#include "fakegateway/fake_gateway.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using zedod::bench::SmokeOr;
namespace analytics = zedod::cli::analytics;
namespace metrics = zedod::cli::metrics;

// Measures the event tracker and the metrics sink from the caller's side, in four separate blocks:
// cost per call under contention, idle activity, memory during a burst, and the time Close takes
// when no answer comes. The first three use a collector that replies at once, the last one a
// socket that is never served. Each block makes and closes its own objects, so their threads do
// not disturb the next measurement. The log files share one temporary folder, which is removed
// after the last block.
std::string TempFolder() {
  std::string templ = (std::filesystem::temp_directory_path() / "zedod-telemetry-bench-XXXXXX");
  // mkdtemp replaces the six X characters in place, so it needs this writable string; the returned
  // pointer is copied into the result.
  return ::mkdtemp(templ.data());
}

analytics::Options AnalyticsOptions(const std::string& url, std::chrono::milliseconds final_limit) {
  analytics::Options o;
  // Stands in for the environment lookup: the base URL name yields the given address and any other
  // name an empty string. The address is captured by value because the options outlive this call.
  o.getenv = [url](std::string_view name) {
    return name == analytics::kBaseURLEnv ? url : std::string();
  };
  o.final_upload_timeout = final_limit;
  return o;
}

metrics::TokenSource Tokens() {
  return []() -> zedod::base::Result<std::string> { return std::string("bench-token"); };
}

// Median per-call microseconds of `call` run `per_thread` times on each of
// eight threads at once.
template <class F>
double MedianMicros(int per_thread, F call) {
  // One vector per thread, so samples are stored without a lock that would distort the timing.
  std::vector<std::vector<double>> times(8);
  {
    // Leaving this scope joins the threads, so the samples are complete before they are merged
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto& mine = times[static_cast<std::size_t>(t)];
        // Reserving up front keeps reallocation out of the measuring loop.
        mine.reserve(static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) {
          auto start = Clock::now();
          call(t, i);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With 8 ×
  // 50,000 samples that is index 200,000.
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  return all[all.size() / 2];
}

// Times any thread of the process went to sleep so far (its voluntary
// context switches): each wake-up ends one.
long long Wakeups() {
  // Adds up the counters of the threads alive now; a thread that has ended takes its count with
  // it, so two readings compare well only while the set of threads stays the same. Returns -1 when
  // the folder cannot be opened.
  long long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; the stream then yields no lines and the
    // thread adds nothing.
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(dir);
  return total;
}

double CpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User plus system time of the whole process, all threads included. For example, 1 s and 250,000
  // us give 1000 + 250 = 1250 ms.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second field is the number of resident pages: 256 pages of 4096 bytes come out as 1 MiB.
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A loopback port that takes connections (the kernel's backlog) and never
// answers a request.
class SilentCollector {
 public:
  // Listens without ever calling accept. The kernel completes the handshake for connections
  // waiting in the backlog, so a client can connect and send but gets no reply.
  SilentCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at zero, so bind lets the kernel pick a free one and getsockname then
    // writes it back into addr. The calls must run in this order, and ntohs below converts the
    // port from network byte order.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("silent collector");
      std::exit(1);
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentCollector() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

}  // namespace

int main() {
  const std::string dir = TempFolder();
  zedod::fakegateway::FakeGateway collector;
  // An immediate empty JSON reply keeps the uploads going beside the measured calls.
  collector.SetHandler([](const zedod::fakegateway::RecordedRequest&) {
    return zedod::fakegateway::Response::Json("{}");
  });
  const auto props = zedod::base::json::Json::parse(
      R"({"model":"ziruva-large","mode":"auto","file_path":"/home/u/src/main.cpp","turns":12})");

  // Track and Counter with eight threads calling.
  {
    auto tracker = analytics::New(false, "benchtoken", dir + "/analytics.log", "v1.0.0",
                                  zedod::base::json::Json::object({{"session", "s1"}}),
                                  AnalyticsOptions(collector.BaseUrl(), std::chrono::seconds(10)));
    double track = MedianMicros(SmokeOr(50000, 200),
                                [&](int, int) { tracker->Track("tool_completed", props); });
    tracker->Close();
    std::printf("Track, 8 threads calling:   median %.2f us per call    goal <= 3 us\n", track);

    auto sink = metrics::New(
        false, collector.BaseUrl() + "/code/api", Tokens(), "v1.0.0",
        zedod::provider::MetricTags{{"platform", "code"}, {"install_method", "binary"}}, "-");
    double counter = MedianMicros(SmokeOr(100000, 200), [&](int t, int) {
      // Even and odd threads use different tag values, so four threads compete for each of the two
      // series.
      sink->Counter("zedod.tool.calls", 1, {{"tool", t % 2 ? "Read" : "Bash"}});
    });
    // New returns a more general pointer, and Close is reached through the concrete Sink type, so
    // this relies on New having made a real Sink.
    std::dynamic_pointer_cast<metrics::Sink>(sink)->Close();
    std::printf("Counter, 8 threads calling: median %.2f us per call    goal <= 1 us\n", counter);
  }

  // Idle: one tracker and one sink, nothing recorded.
  {
    auto tracker = analytics::New(false, "benchtoken", dir + "/idle.log", "v1.0.0", {},
                                  AnalyticsOptions(collector.BaseUrl(), std::chrono::seconds(10)));
    auto sink = metrics::New(false, collector.BaseUrl(), Tokens(), "v1.0.0", std::nullopt, "-");
    // The extra half second leaves room for the ticks due at 20 s. The expected count printed
    // below is 20500 / 5000 + 20500 / 10000 = 4 + 2 = 6 in whole-number division.
    const auto idle = std::chrono::milliseconds(SmokeOr(20500, 100));
    // Let the new loop threads reach their first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long long wake_before = Wakeups();
    double cpu_before = CpuMillis();
    std::this_thread::sleep_for(idle);
    long long wakeups = Wakeups() - wake_before - 1;  // the sleeping main thread's own
    double cpu = CpuMillis() - cpu_before;
    std::printf(
        "idle %.1f s: %lld wake-ups (goal: the ticks only, %d), CPU %.2f ms = %.3f %%    goal ~0 "
        "%%\n",
        idle.count() / 1e3, wakeups, static_cast<int>(idle.count() / 5000 + idle.count() / 10000),
        cpu, 100.0 * cpu / static_cast<double>(idle.count()));
    tracker->Close();
    std::dynamic_pointer_cast<metrics::Sink>(sink)->Close();
  }

  // A burst of events between two uploads.
  {
    auto tracker = analytics::New(false, "benchtoken", dir + "/burst.log", "v1.0.0", {},
                                  AnalyticsOptions(collector.BaseUrl(), std::chrono::seconds(10)));
    const int burst = SmokeOr(1000000, 10000);
    // Warms up first, so that memory allocated for the first events is already in the baseline.
    for (int i = 0; i < 2000; ++i) tracker->Track("warm", props);
    double before = RssMiB();
    for (int i = 0; i < burst; ++i) tracker->Track("burst", props);
    // Read before Close, while the tracker still holds whatever the burst left in memory.
    double after = RssMiB();
    tracker->Close();
    std::printf("burst of %d events: RSS %.1f MiB -> %.1f MiB (%+.1f MiB)    goal: flat\n", burst,
                before, after, after - before);
  }

  // Close against a collector that never answers.
  {
    // Declared before the tracker and the sink, so it is destroyed after them and the port stays
    // open while they close.
    SilentCollector silent;
    const auto analytics_limit = std::chrono::milliseconds(SmokeOr(10000, 200));
    auto tracker = analytics::New(false, "benchtoken", dir + "/silent.log", "v1.0.0", {},
                                  AnalyticsOptions(silent.url(), analytics_limit));
    for (int i = 0; i < 200; ++i) tracker->Track("e", props);
    // The clock starts after the events are recorded, so the figure covers Close alone. The
    // configured limit also serves as the printed goal: 10000 ms appears as 10.0 s.
    auto start = Clock::now();
    tracker->Close();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("analytics Close, silent collector: %.2f s    goal <= %.1f s\n", took,
                analytics_limit.count() / 1e3);

    metrics::Options mo;
    // A limit of its own, passed through the options, so the sink's Close is judged separately
    // from the tracker's.
    const auto metrics_limit = std::chrono::milliseconds(SmokeOr(20000, 300));
    mo.close_timeout = metrics_limit;
    auto sink = metrics::New(false, silent.url(), Tokens(), "v1.0.0", std::nullopt, "-", mo);
    for (int i = 0; i < 500; ++i) sink->Counter("zedod.c", i, {});
    start = Clock::now();
    std::dynamic_pointer_cast<metrics::Sink>(sink)->Close();
    took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("metrics Close, silent collector:   %.2f s    goal <= %.1f s\n", took,
                metrics_limit.count() / 1e3);
  }

  // The blocks above have ended by now, so the trackers that were given log paths in this folder
  // are gone.
  std::filesystem::remove_all(dir);
  return 0;
}
