/*
 * Decides at an interactive start whether the files a folder brings along may take effect.
 * DecideFolderTrust asks the trust store first, then gathers the widening sources, and only when
 * there are some writes the question, reads one line and records a yes. The order matters: the
 * question shows the same key that is recorded, and cancellation is tested before the answer is
 * looked at. Apart from earlier trust, only a typed yes returns true; a failed write, end of input
 * or cancellation leaves the folder untrusted.
 */
#include "cli/trust_prompt.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/folder_trust.h"
#include "cli/mcpio/load.h"
#include "config/load.h"
#include "platform/os/fsutil.h"
#include "platform/termui/text.h"

namespace zedod::cli {
namespace {

// The question goes to the terminal whole, retried over short writes.
bool TrustPromptWriteAll(int fd, std::string_view text) {
  return platform::os::WriteAll(fd, text, "terminal").has_value();
}

// A folder that holds at least one entry.
bool HasEntries(const std::string& dir) {
  // The error_code overloads do not throw for a missing or unreadable folder. If opening fails,
  // the iterator equals the end iterator and the folder counts as empty.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  return std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<WideningSource> FindWideningSources(std::string_view home, std::string_view cwd) {
  std::vector<WideningSource> out;
  const std::string dir = base::path::Clean(cwd);
  // Both paths are cleaned first because the comparison is by text. An empty home is not compared,
  // so it cannot match a working folder.
  if (!home.empty() && dir == base::path::Clean(home)) return out;

  // Loaded as untrusted on purpose: the loader then lists what it left out and why, and that list
  // is what the question needs. The rule for what widens stays in one place, the loader.
  const config::MergedConfig settings = config::LoadMultiSource(
      config::Env{.fs = std::make_shared<localenv::FS>(), .home_dir = std::string(home)}, dir,
      config::FolderTrust::kUntrusted);
  for (const config::SettingsProblem& p : settings.untrusted_ignored) {
    out.push_back({p.path, p.reason});
  }
  // Walked from the working folder up; shown from the root down, the order
  // in which the servers are read.
  std::vector<std::string> folders = mcpio::WalkUpToProjectRoot(dir);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    for (const char* name : {".mcp.json", ".zedod/mcp.json", ".ziruva/mcp.json"}) {
      std::string path = base::path::Join(*it, name);
      if (IsFile(path)) out.push_back({std::move(path), "MCP servers"});
    }
  }
  // Skills and agents are looked for in the working folder only, unlike the MCP files above, which
  // come from each folder up to the project root.
  for (const char* name : {".zedod/skills", ".ziruva/skills", ".agents/skills"}) {
    std::string path = base::path::Join(dir, name);
    if (HasEntries(path)) out.push_back({std::move(path), "skills"});
  }
  for (const char* name : {".zedod/agents", ".ziruva/agents"}) {
    std::string path = base::path::Join(dir, name);
    if (HasEntries(path)) out.push_back({std::move(path), "agents"});
  }
  return out;
}

std::string TrustQuestion(std::string_view folder, const std::vector<WideningSource>& sources,
                          int width) {
  namespace ui = platform::termui;
  std::string text = i18n::T("trust.files_header", ui::SanitizeLine(folder));
  for (const WideningSource& s : sources) {
    text += "  " + ui::SanitizeLine(s.path) + ": " + ui::SanitizeLine(s.what) + "\n";
  }
  text += i18n::T("trust.question");
  // No usable width, as when the output is not a terminal: the text goes out unwrapped.
  if (width <= 0) return text;
  // Line by line, keeping the line breaks (and the space after the last
  // question mark, where the answer is typed).
  std::string out;
  size_t start = 0;
  // The bound is inclusive so that text ending in a line feed still yields its last, empty line.
  // For "a\nb " the first turn finds the feed at 1 and sets start to 2; the second finds none,
  // copies "b " and leaves through the break.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (ui::StringWidth(line) <= width) {
      out += line;
    } else {
      out += ui::WordWrap(line, width);
    }
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

bool IsYes(std::string_view answer) {
  const std::string a = base::ToLowerASCII(base::TrimSpace(answer));
  return a == "y" || a == "yes";
}

std::string ReadAnswerLine(const base::Context& ctx, int in_fd, std::size_t max_bytes) {
  std::string line;
  pollfd fds[2] = {{.fd = in_fd, .events = POLLIN, .revents = 0},
                   {.fd = ctx.CancelFd(), .events = POLLIN, .revents = 0}};
  // A negative cancel descriptor means there is nothing to watch, so poll gets the input alone.
  const nfds_t nfds = fds[1].fd >= 0 ? 2 : 1;
  char buf[512];
  while (!ctx.Done()) {
    int ready = ::poll(fds, nfds, -1);
    if (ready < 0) {
      // A signal only interrupts the wait; going round again also tests the context once more.
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the input, so a cancellation wins when both are ready.
    if (nfds == 2 && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    std::string_view part = got.substr(0, lf);
    // Only the room left is filled, but reading goes on to the line feed. With a limit of 16 and a
    // longer line, the first 16 bytes stay and later chunks add nothing.
    if (line.size() < max_bytes) line.append(part.substr(0, max_bytes - line.size()));
    if (lf != std::string_view::npos) break;
  }
  return line;
}

bool DecideFolderTrust(const base::Context& ctx, const TrustPromptOptions& options) {
  if (localenv::WorkspaceTrusted(options.home, options.cwd)) return true;
  const std::vector<WideningSource> sources = FindWideningSources(options.home, options.cwd);
  if (sources.empty() || ctx.Done()) return false;

  const std::string key = localenv::TrustKeyFor(options.cwd);
  winsize ws{};
  // The query fails when the output is a pipe or a file; 0 then turns wrapping off.
  const int width = ::ioctl(options.out_fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  if (!TrustPromptWriteAll(options.out_fd, TrustQuestion(key, sources, width))) return false;
  const std::string answer = ReadAnswerLine(ctx, options.in_fd);
  // Must come before the answer is judged: a cancelled read may return a partial line such as "y".
  // The line feed moves the cursor off the prompt.
  if (ctx.Done()) {
    TrustPromptWriteAll(options.out_fd, "\n");
    return false;
  }
  if (!IsYes(answer)) {
    TrustPromptWriteAll(options.out_fd, i18n::T("trust.declined"));
    return false;
  }
  if (auto st = localenv::TrustFolder(options.home, key, options.now_ms); !st) {
    TrustPromptWriteAll(options.out_fd, i18n::T("trust.save_failed", st.error().What()));
  }
  return true;
}

}  // namespace zedod::cli
