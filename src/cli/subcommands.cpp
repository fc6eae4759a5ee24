#include "cli/subcommands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "cli/interrupt.h"
#include "cli/mcpcmd/mcpcmd.h"
#include "cli/plugincmd/plugincmd.h"
#include "cli/update/run_update.h"

namespace zedod::cli {
namespace {

void WriteTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The working folder, read once; an unreadable one counts as empty.
std::string WorkingFolder() {
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0); c != nullptr) {
    cwd = c;
    std::free(c);
  }
  return cwd;
}

}  // namespace

int RunMCPCommand(std::span<const std::string> args) {
  const std::string cwd = WorkingFolder();
  auto outcome = mcpcmd::RunMCP(args, mcpcmd::Options{.cwd = cwd, .home = Getenv("HOME")});
  WriteTo(STDOUT_FILENO, outcome.out);
  WriteTo(STDERR_FILENO, outcome.err);
  return outcome.status;
}

int RunPluginCommand(std::span<const std::string> args) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ::signal(SIGPIPE, SIG_IGN);
  // An interrupt ends a git command or a question through the context, so
  // temporary clones are removed and the terminal gets its echo back.
  InterruptWatcher watcher([cancel = cancel] { cancel(); });
  return plugincmd::RunPlugin(ctx, args,
                              plugincmd::Options{
                                  .cwd = WorkingFolder(),
                                  .home = Getenv("HOME"),
                                  .in_fd = STDIN_FILENO,
                                  .out = [](std::string_view t) { WriteTo(STDOUT_FILENO, t); },
                                  .err = [](std::string_view t) { WriteTo(STDERR_FILENO, t); },
                              });
}

int RunUpdateCommand(std::string_view version) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ::signal(SIGPIPE, SIG_IGN);
  // An interrupt ends the download through the context, so the temporary
  // file is removed on the way out.
  InterruptWatcher watcher([cancel = cancel] { cancel(); });
  update::Updater updater(update::BuildSettings());
  return update::RunUpdate(
      ctx, version, updater, [](std::string_view t) { WriteTo(STDOUT_FILENO, t); },
      [](std::string_view t) { WriteTo(STDERR_FILENO, t); });
}

}  // namespace zedod::cli
