// What /proc says of other processes, for tests that check a command's
// process group is gone or find a process by what it runs. Header-only, so
// test binaries of any package (and the end-to-end harness) can use it
// without linking the test kit. Any thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::testkit {

struct ProcStat {
  char state = 0;  // 'R', 'S', 'Z', …
  long ppid = 0;
  long pgrp = 0;
};

// The fields after the command name of a /proc/<pid>/stat line (the name is
// in parentheses and may itself hold spaces and parentheses).
inline std::optional<ProcStat> ParseProcStat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 2))};
  ProcStat out;
  fields >> out.state >> out.ppid >> out.pgrp;
  if (!fields) return std::nullopt;
  return out;
}

// Reads /proc/<pid>/stat with plain read(2): a process that ends while it is
// read fails the read (ESRCH), which a stream would turn into an exception.
inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return ParseProcStat(std::string_view(buf, static_cast<size_t>(n)));
}

// Processes that still run (zombies are dead and not counted) for which
// `keep(pid, stat)` holds.
template <class Keep>
inline std::vector<pid_t> LiveProcessesWhere(Keep keep) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const auto pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::optional<ProcStat> st = ReadProcStat(pid);
    if (st && st->state != 'Z' && st->state != 'X' && keep(pid, *st)) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Processes of group `pgid` that still run.
inline std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  return LiveProcessesWhere([&](pid_t, const ProcStat& st) { return st.pgrp == pgid; });
}

// Processes that still run whose command line (arguments joined by spaces)
// holds `needle`.
inline std::vector<pid_t> LiveProcessesRunning(std::string_view needle) {
  return LiveProcessesWhere([&](pid_t pid, const ProcStat&) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    return cmdline.find(needle) != std::string::npos;
  });
}

}  // namespace zedod::testkit
