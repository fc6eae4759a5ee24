// Run-state records and the run lease: the pieces of them that are worked out
// apart from an agent. Pure functions; any thread.
#pragma once

#include <chrono>

namespace zedod::agent {

// How often a lease of `ttl` is renewed: a third of it, never more often
// than every 100 milliseconds.
std::chrono::nanoseconds RenewInterval(std::chrono::nanoseconds ttl);

}  // namespace zedod::agent
