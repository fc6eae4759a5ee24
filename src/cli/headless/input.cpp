// The prompt text of a headless run: the -p text and whatever is piped in.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Data (or the end) has come: read to the end, however slow the producer,
  // straight into the text. A file's size is known: room for all of it at once.
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) text.reserve(static_cast<std::size_t>(st.st_size - at) + 1);
  }
  constexpr std::size_t kReadSize = 65536;
  for (bool first = true;; first = false) {
    if (!first) {
      // Wait before each later read, so an interrupt stops a slow producer.
      auto again = WaitReadable(ctx, fd, -1);
      if (!again) return base::Fail(again.error());
    }
    const std::size_t used = text.size();
    if (text.capacity() - used < kReadSize / 4) text.reserve(std::max(2 * used, used + kReadSize));
    const std::size_t room = std::max(text.capacity() - used, kReadSize / 4);
    ssize_t n = 0;
    int read_errno = 0;
    text.resize_and_overwrite(used + room, [&](char* buf, std::size_t) {
      n = ::read(fd, buf + used, room);
      read_errno = errno;
      return used + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n > 0) continue;
    if (n == 0) break;
    if (read_errno == EAGAIN || read_errno == EWOULDBLOCK || read_errno == EINTR) continue;
    return base::Fail(base::Error(std::strerror(read_errno)));
  }
  // Trimmed in place: a piped prompt may be tens of megabytes.
  const std::string_view trimmed = base::TrimSpace(text);
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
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
