/*
 * Gathers a body in memory through a fixed 64 KiB buffer until the limit, the end or a failure.
 */
#include "platform/http/read_up_to.h"

#include <algorithm>
#include <array>
#include <span>

namespace zedod::platform::http {

ReadAllResult ReadUpTo(Body& body, std::size_t limit) {
  ReadAllResult out;
  std::array<char, 64 * 1024> buf;
  while (out.bytes.size() < limit) {
    // With a limit of 70000, a full first read leaves at most 4464 bytes.
    const std::size_t want = std::min(buf.size(), limit - out.bytes.size());
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) break;
    out.bytes.append(buf.data(), *n);
  }
  return out;
}

}  // namespace zedod::platform::http
