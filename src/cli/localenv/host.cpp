/*
 * Answers small questions about the process's surroundings straight from the system: random bytes
 * for a session id, fstat on the standard streams, and one environment variable. Nothing is
 * cached, so each call sees the current state.
 */
#include "cli/localenv/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/crypto.h"

namespace zedod::cli::localenv {
namespace {

// The file type of a standard stream, or nullopt when fstat fails.
std::optional<mode_t> StreamType(int fd) {
  // Only the type bits of the mode are kept, so callers can compare the answer directly with
  // S_IFCHR.
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

}  // namespace

std::string GenerateSessionID() {
  auto id = base::RandomHex(16);
  if (!id) {
    std::fprintf(stderr, "zedod: secure random source failed: %s\n", id.error().What().c_str());
    std::abort();
  }
  return *id;
}

bool IsStdinPiped() {
  auto type = StreamType(STDIN_FILENO);
  return type.has_value() && *type != S_IFCHR;
}

bool IsStdoutTTY() {
  auto type = StreamType(STDOUT_FILENO);
  return !type.has_value() || *type == S_IFCHR;
}

int BashMaxOutputLengthFromEnv() {
  const char* raw = std::getenv("BASH_MAX_OUTPUT_LENGTH");
  if (raw == nullptr) return 0;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a minus but no plus, so one plus is cut above and a second sign is refused
  // here: "+-5" gives 0.
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  // Go's Atoi: digits only, within the range of int (64-bit there).
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 0;
  // 3000000000 fits long long and is lowered to the largest int; a number too big even for long
  // long has already given 0.
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

}  // namespace zedod::cli::localenv
