#include "cli/analytics/event_id.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/crypto.h"

namespace zedod::cli::analytics {

namespace {

constexpr std::size_t kIdsPerDraw = 256;

struct RandomPool {
  std::array<unsigned char, 16 * kIdsPerDraw> bytes;
  std::size_t used = sizeof bytes;  // empty until the first draw
};

}  // namespace

std::string NewEventID() {
  // On the heap: a thread_local pool would be zeroed by every thread's start,
  // including the many that never track an event.
  thread_local std::unique_ptr<RandomPool> held;
  if (!held) held = std::make_unique<RandomPool>();
  RandomPool& pool = *held;
  if (pool.used == pool.bytes.size()) {
    if (!base::FillRandom(pool.bytes)) {
      std::fputs("fatal: event id: the random source failed\n", stderr);
      std::abort();
    }
    pool.used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool.bytes.data() + pool.used, sizeof b);
  // Used bytes are not kept around.
  std::memset(pool.bytes.data() + pool.used, 0, sizeof b);
  pool.used += sizeof b;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace zedod::cli::analytics
