// The prompt text of a headless run: the -p text and whatever is piped in.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "cli/headless/headless.h"
#include "cli/headless/runner.h"

namespace zedod::cli::headless {

const base::Error kErrStdinTimeout = base::Error::Sentinel("no stdin data received");

namespace {

// Waits until `fd` is readable (or ended) or `ctx` ends, up to `timeout`
// (negative: no limit). Returns true when the descriptor is ready.
base::Result<bool> WaitReadable(const base::Context& ctx, int fd, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.CancelFd(), POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) {
        if (ctx.Done()) return base::Fail(*ctx.Err());
        continue;
      }
      return base::Fail(base::Error(std::strerror(errno)));
    }
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (n == 0) return false;
    return true;
  }
}

}  // namespace

base::Result<std::string> ReadStdinWithTimeout(const base::Context& ctx, int fd,
                                               std::chrono::milliseconds first_byte_limit) {
  auto ready = WaitReadable(ctx, fd, static_cast<int>(first_byte_limit.count()));
  if (!ready) return base::Fail(ready.error());
  if (!*ready) return base::Fail(kErrStdinTimeout);
  // Data (or the end) has come: read to the end, however slow the producer.
  std::string text;
  char buf[65536];
  for (bool first = true;; first = false) {
    if (!first) {
      // Wait before each later read, so an interrupt stops a slow producer.
      auto again = WaitReadable(ctx, fd, -1);
      if (!again) return base::Fail(again.error());
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return base::Fail(base::Error(std::strerror(errno)));
  }
  return std::string(base::TrimSpace(text));
}

base::Result<std::string> ReadInput(const base::Context& ctx, const HeadlessOptions& options,
                                    bool stdin_piped, int stdin_fd, int stderr_fd,
                                    std::chrono::milliseconds first_byte_limit) {
  if (!stdin_piped) return options.prompt;
  if (options.input_format == kFormatStreamJSON) {
    return base::Fail(base::Error("--input-format=stream-json is not yet supported"));
  }
  auto piped = ReadStdinWithTimeout(ctx, stdin_fd, first_byte_limit);
  if (!piped) {
    if (base::Is(piped.error(), kErrStdinTimeout)) {
      (void)WriteAll(stderr_fd, "Warning: no stdin data received in 3s, proceeding without it.\n");
      return options.prompt;
    }
    return base::Fail(base::Wrap(piped.error(), "read stdin"));
  }
  // A piped prompt may be tens of megabytes: taken over, not copied.
  if (options.prompt.empty()) return std::move(*piped);
  std::string input = options.prompt;
  if (!piped->empty()) {
    input.reserve(input.size() + 1 + piped->size());
    input += "\n";
    input += *piped;
  }
  return input;
}

}  // namespace zedod::cli::headless
