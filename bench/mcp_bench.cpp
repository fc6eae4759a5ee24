// An MCP echo call against the reference server on this machine, over
// stdio and over streamable HTTP on loopback: the round trip per call, and
// the CPU time our process spends per call (the client, its transport and
// its JSON; the server's own time is in another process), printed beside
// its goal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/mcp/session.h"
#include "smoke.h"
#include "testkit/paths/paths.h"

extern char** environ;

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Environ(const std::string& extra = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!extra.empty()) env.push_back(extra);
  return env;
}

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The HTTP server in a process group of its own, ended on return.
struct HTTPServer {
  pid_t pid = -1;
  int port = 0;
  bool Start() {
    port = FreePort();
    std::vector<std::string> env = Environ("PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string node = "node", script = zedod::testkit::EverythingServerScript(), mode = "streamableHttp";
    char* argv[] = {node.data(), script.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = ::posix_spawnp(&pid, "node", &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    for (int i = 0; i < 2400 && !Accepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Accepts(port);
  }
  ~HTTPServer() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

int Measure(const char* label, platform::mcp::Transport& transport, int calls) {
  auto [ctx, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto session = platform::mcp::Client({"zedod-bench", "1"}).Connect(ctx, transport);
  done();
  if (!session) {
    std::fprintf(stderr, "%s: connect: %s\n", label, session.error().What().c_str());
    return 1;
  }
  const base::json::Json args = {{"message", "hello from the benchmark"}};
  for (int i = 0; i < std::min(calls, 50); ++i) {  // warm up
    (void)(*session)->CallTool(base::Context::Background(), "echo", args);
  }
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = (*session)->CallTool(base::Context::Background(), "echo", args);
    if (!r || r->content.empty()) {
      std::fprintf(stderr, "%s: call failed\n", label);
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count() / calls;
  const double cpu = (CPUSeconds() - cpu0) / calls;
  std::printf("echo over %-16s round trip %8.1f us    our CPU %6.1f us per call    goal <= 50 us\n",
              label, wall * 1e6, cpu * 1e6);
  (void)(*session)->Close();
  return 0;
}

}  // namespace

int main() {
  if (!std::filesystem::exists(zedod::testkit::EverythingServerScript())) {
    std::fprintf(stderr,
                 "the MCP reference server is not installed: run scripts/install-deps.sh\n");
    return 1;
  }
  const int calls = bench::SmokeOr(2000, 5);
  auto stdio = platform::mcp::NewCommandTransport(
      {.program = "node", .args = {zedod::testkit::EverythingServerScript(), "stdio"}, .env = Environ()});
  if (int rc = Measure("stdio", *stdio, calls); rc != 0) return rc;
  HTTPServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "the streamable HTTP server did not start\n");
    return 1;
  }
  auto http = platform::mcp::NewStreamableHTTPTransport(
      "http://127.0.0.1:" + std::to_string(server.port) + "/mcp");
  return Measure("streamable HTTP", *http, calls);
}
