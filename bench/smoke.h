// The smoke mode every benchmark program honours: with ZEDOD_BENCH_SMOKE set
// (to anything but "0" or empty) a program runs a tiny workload once, so the
// test build can check that it still builds and runs; its figures then mean
// nothing. Header-only; read once per process.
#pragma once

#include <cstdlib>
#include <string_view>

namespace zedod::bench {

inline bool SmokeMode() {
  static const bool smoke = [] {
    const char* v = std::getenv("ZEDOD_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
  }();
  return smoke;
}

// `full` normally, `smoke` in smoke mode.
template <class T>
T SmokeOr(T full, T smoke) {
  return SmokeMode() ? smoke : full;
}

}  // namespace zedod::bench
