// How the channel's loops (the poller's back-off, the QR login's ticker and
// time limit) read the time and wait: the clock and a sleep, both replaced in
// tests by a fake clock and a sleep that moves it, so nothing waits for real.
// Used on the poller's and the login's threads; the real forms are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace zedod::cli::remotecontrol::wechat {

// Waits `d` or until `ctx` ends; true when the whole time passed.
using SleepFunc = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

struct Timing {
  const base::Clock* clock = &base::SystemClock();
  SleepFunc sleep;  // empty: a real wait on the context

  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
    if (sleep) return sleep(ctx, d);
    return !ctx.WaitFor(d);
  }
};

}  // namespace zedod::cli::remotecontrol::wechat
