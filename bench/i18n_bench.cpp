// The message catalogue's figures, each beside its goal:
// build/bench/bench/zedod_i18n_bench.
//   - T of a key without arguments: allocations per call (goal 0: the text
//     is returned without copying) and nanoseconds per call;
//   - T of a key with two typed arguments: nanoseconds per call.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "cli/i18n/i18n.h"
#include "smoke.h"

namespace {
std::atomic<long long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace i18n = zedod::cli::i18n;
using Clock = std::chrono::steady_clock;

int main() {
  const long long n = zedod::bench::SmokeOr(2'000'000LL, 1'000LL);
  i18n::Set("zh");
  (void)i18n::T("header.title");  // the tables are built on first use

  size_t sink = 0;
  const long long before = allocations.load();
  auto t0 = Clock::now();
  for (long long i = 0; i < n; ++i) sink += i18n::T(i % 2 ? "status.ctrlc_hint" : "header.title").size();
  auto t1 = Clock::now();
  const double allocs = static_cast<double>(allocations.load() - before) / static_cast<double>(n);
  const double plain_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;

  t0 = Clock::now();
  for (long long i = 0; i < n; ++i) sink += i18n::T("status.context_pct", {i % 100, "200k"}).size();
  t1 = Clock::now();
  const double args_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;

  std::printf("T without arguments: %.2f allocations per call (goal 0), %.0f ns per call\n", allocs,
              plain_ns);
  std::printf("T with two arguments: %.0f ns per call\n", args_ns);
  std::printf("(checksum %zu)\n", sink);
  return allocs == 0 ? 0 : 1;
}
