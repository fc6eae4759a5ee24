/*
 * Works out two facts about the terminal: how many colours it shows, from environment variables,
 * and whether its background is dark, from its reply to a query written to it. TerminalInfo drives
 * both on the first call and caches the result under g_info_mu. The query has to read the input
 * the user types into, so bytes that are not answers are collected in g_early_input, and
 * TakeEarlyInput hands them on. The parsers hold no state and take partial input, since a reply
 * may arrive in pieces.
 */
#include "platform/termui/termquery.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace zedod::platform::termui {
namespace {

// Scales by the component's own digit count, so "ff" and "ffff" both give 1.0 and "fd" gives
// 253/255. None for an empty part, more than four digits or a non-hex character.
std::optional<double> HexComponent(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  // The largest value of that many digits: two digits give (1 << 8) - 1 = 255.
  const double max = static_cast<double>((1u << (4 * s.size())) - 1);
  return static_cast<double>(v) / max;
}

std::mutex g_info_mu;  // guards g_info and g_early_input
std::optional<TermInfo> g_info;
std::string g_early_input;

// The copy supplies the terminating NUL that getenv needs and a string_view need not have. A
// variable set to nothing stays distinct from an unset one, which NO_COLOR depends on.
std::optional<std::string> RealGetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The order decides conflicts: NO_COLOR and TERM=dumb come before COLORTERM, and COLORTERM before
// the TERM name, so xterm-256color with COLORTERM=truecolor gives true colour.
ColorProfile DetectColorProfile(const GetEnv& getenv) {
  if (getenv("NO_COLOR").has_value()) return ColorProfile::kNone;
  const std::string term = getenv("TERM").value_or("");
  if (term == "dumb") return ColorProfile::kNone;
  const std::string colorterm = getenv("COLORTERM").value_or("");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("direct") != std::string::npos) return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string::npos) return ColorProfile::kAnsi256;
  if (!term.empty()) return ColorProfile::kAnsi16;
  return ColorProfile::kNone;
}

std::optional<bool> ParseBackgroundReply(std::string_view reply) {
  const size_t at = reply.find("\x1b]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of the prefix just found, which may follow typed keys.
  std::string_view rest = reply.substr(at + 9);
  size_t end = rest.find_first_of("\a\x1b");
  // No terminator yet means the reply is incomplete; the caller retries with more bytes rather
  // than judge a shortened last component.
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  double rgb[3];
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    // The last component takes all that is left, so a fourth one brings a slash into HexComponent
    // and is refused.
    const std::string_view part = i < 2 ? rest.substr(0, slash) : rest;
    if (i < 2 && slash == std::string_view::npos) return std::nullopt;
    const std::optional<double> c = HexComponent(part);
    if (!c) return std::nullopt;
    rgb[i] = *c;
    if (i < 2) rest.remove_prefix(slash + 1);
  }
  // The weights sum to 1, so the result lies between 0 and 1: grey 1c1c is about 0.11 and dark.
  const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  return luminance < 0.5;
}

std::optional<bool> DarkFromColorFgBg(std::string_view value) {
  const size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view bg = value.substr(semi + 1);
  // Two digits at most, which also keeps n from overflowing.
  if (bg.empty() || bg.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : bg) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 15) return std::nullopt;
  // Palette entries 0 to 6 and 8 count as dark, 7 and 9 to 15 as light.
  return n <= 6 || n == 8;
}

std::string WithoutQueryAnswers(std::string_view input) {
  std::string out;
  size_t i = 0;
  while (i < input.size()) {
    const std::string_view rest = input.substr(i);
    if (rest.starts_with("\x1b]11;")) {
      // Ended by BEL or ST; an ESC that starts anything else ends it too.
      size_t taken = rest.size();
      // Starts after the five-byte prefix, so its own ESC does not end the answer.
      for (size_t j = 5; j < rest.size(); ++j) {
        if (rest[j] == '\x07') {
          taken = j + 1;
          break;
        }
        if (rest[j] == '\x1b') {
          taken = j + 1 < rest.size() && rest[j + 1] == '\\' ? j + 2 : j;
          break;
        }
      }
      i += taken;
      continue;
    }
    if (rest.starts_with("\x1b[?")) {
      size_t end = 3;
      while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == ';')) {
        ++end;
      }
      // At the end of input the answer is cut off and has no final byte to skip, hence the min.
      // Another final byte, as in "ESC[?25h", leaves the sequence to be copied.
      if (end == rest.size() || rest[end] == 'c') {
        i += std::min(end + 1, rest.size());
        continue;
      }
    }
    out += input[i++];
  }
  return out;
}

std::optional<bool> QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout,
                                        std::string* typed) {
  if (in_fd < 0 || !::isatty(in_fd)) return std::nullopt;
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  // Without ICANON a reply is readable with no line feed; without ECHO it does not show on the
  // screen.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(in_fd, TCSANOW, &raw);
  constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
  std::optional<bool> result;
  std::string got;
  if (::write(out_fd, kQuery.data(), kQuery.size()) == static_cast<ssize_t>(kQuery.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Recomputed on each pass, so the timeout bounds the whole exchange and not each read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{in_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (std::optional<bool> dark = ParseBackgroundReply(got)) {
        result = dark;
        break;
      }
      // The device attributes answer (ESC [ ? ... c) comes after any OSC 11
      // answer: once it is here, none is coming.
      const size_t da = got.find("\x1b[?");
      if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
    }
  }
  ::tcsetattr(in_fd, TCSANOW, &saved);
  // Done whatever the outcome, so keys survive a timeout too.
  if (typed != nullptr) *typed += WithoutQueryAnswers(got);
  return result;
}

TermInfo TerminalInfo() {
  // Held through the query, so concurrent first callers wait for one result instead of competing
  // for the same input.
  std::lock_guard lock(g_info_mu);
  if (!g_info) {
    TermInfo info;
    info.profile = DetectColorProfile(RealGetEnv);
    std::optional<bool> dark =
        QueryDarkBackground(0, 1, std::chrono::milliseconds(100), &g_early_input);
    if (!dark) {
      if (auto fgbg = RealGetEnv("COLORFGBG")) dark = DarkFromColorFgBg(*fgbg);
    }
    info.dark_background = dark.value_or(true);
    g_info = info;
  }
  return *g_info;
}

std::string TakeEarlyInput() {
  std::lock_guard lock(g_info_mu);
  return std::exchange(g_early_input, std::string());
}

// Called before the first TerminalInfo, this keeps the terminal from being asked at all. Early
// input already collected stays.
void ForceTerminalInfo(TermInfo info) {
  std::lock_guard lock(g_info_mu);
  g_info = info;
}

}  // namespace zedod::platform::termui
