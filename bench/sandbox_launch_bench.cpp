// The start-up cost of a sandboxed command on Linux: `true` run by bash under
// the bwrap launcher, over plain `bash -c true`, without network limits
// (goal: at most 10 ms added) and with them, which adds the loopback relay
// and the unix-socket filter (goal: at most 20 ms added). Medians of many
// runs. This program is its own exec helper.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "smoke.h"
#include "sandbox/exec_helper.h"
#include "sandbox/linux_wrap.h"
#include "sandbox/validate.h"

namespace {

using namespace zedod::sandbox;
namespace fs = std::filesystem;

double RunOnceMs(const WrappedCommand& w) {
  std::vector<char*> argv = {const_cast<char*>(w.program.c_str())};
  for (const std::string& a : w.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : w.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, w.program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run failed: %s\n", w.program.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double MedianMs(const WrappedCommand& w, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(RunOnceMs(w));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kExecHelperArg) {
    return ExecHelperMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  const char* path = std::getenv("PATH");
  const DependencyCheck check = CheckDependencies(path ? path : "/usr/bin:/bin", "");
  if (!check.errors.empty()) {
    std::printf("sandbox launch: skipped, bwrap cannot run here: %s\n", check.errors[0].c_str());
    return 0;
  }
  const int runs = zedod::bench::SmokeOr(200, 2);
  std::string tmpl = (fs::temp_directory_path() / "sbx-launch-XXXXXX").string();
  const std::string dir = fs::canonical(::mkdtemp(tmpl.data())).string();
  HostPaths host = HostPaths::Current();
  host.tmpdir = dir;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const LinuxLauncher launcher{.bwrap = FindBwrap(path ? path : "", ""),
                               .helper = {self, std::string(kExecHelperArg)}};
  const auto ctx = zedod::base::Context::Background();

  const WrappedCommand plain{.program = "/bin/bash", .args = {"-c", "true"}, .env = {}};
  auto open = WrapCommandLinux(ctx, "true", dir, std::nullopt, {}, Config{}, host, launcher);
  Config limited;
  limited.network.allowed_domains = std::vector<std::string>{"example.com"};
  auto closed = WrapCommandLinux(ctx, "true", dir, ProxyPorts{.http = 3128, .socks = 1080},
                                 ProxySockets{.http = dir + "/h.sock", .socks = dir + "/s.sock"},
                                 limited, host, launcher);
  if (!open || !closed) {
    std::fprintf(stderr, "wrap failed\n");
    return 1;
  }
  const double base = MedianMs(plain, runs);
  const double without = MedianMs(*open, runs);
  const double with = MedianMs(*closed, runs);
  std::printf("plain bash -c true:                 %6.2f ms (median of %d)\n", base, runs);
  std::printf("launcher, no network limits, added: %6.2f ms   goal <= 10 ms\n", without - base);
  std::printf("launcher, network limits, added:    %6.2f ms   goal <= 20 ms\n", with - base);
  fs::remove_all(dir);
  return 0;
}
