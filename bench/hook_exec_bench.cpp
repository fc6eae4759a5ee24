// Hook executor round trips, the cost a hook adds to a tool call: a command
// hook that echoes the event's JSON back through bash, and an HTTP hook
// answered by a loopback server through the address guard. Each printed as a
// median and a 95th percentile beside its goal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/shell.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

const int kRounds = zedod::bench::SmokeOr(200, 2);
constexpr double kCommandGoalMillis = 20.0;  // one bash hook, start to decoded answer
constexpr double kHTTPGoalMillis = 5.0;      // one HTTP hook on loopback, fresh connection

// A loopback HTTP/1.1 server answering every POST with a small JSON object,
// one connection at a time, closing each after its answer.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~EchoServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[8192];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        std::size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t cl = req.find("Content-Length: ");
          std::size_t body = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      const std::string answer = R"({"decision":"approve"})";
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

struct Figures {
  double median, p95;
};

template <class Fn>
Figures Measure(Fn run) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (!run()) std::exit(1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

void Print(const char* what, Figures f, double goal) {
  std::printf("%-44s median %7.3f ms  p95 %7.3f ms  goal %6.1f ms  %s\n", what, f.median, f.p95,
              goal, f.median <= goal ? "ok" : "OVER");
}

}  // namespace

int main() {
  cli::localenv::HookExecutor exec;
  exec.project_dir = "/work";
  exec.allowed_private_hosts = {"hooks.bench.test"};
  exec.lookup_ip = [](const base::Context&,
                      const std::string&) -> base::Result<std::vector<platform::http::IP>> {
    return std::vector<platform::http::IP>{platform::http::IP::V4(127, 0, 0, 1)};
  };

  hook::Input input;
  input.session_id = "0123456789abcdef0123456789abcdef";
  input.cwd = "/tmp";
  input.hook_event_name = "PreToolUse";
  input.tool_name = "Bash";
  input.tool_input = {R"({"command":"git status","description":"Show the working tree status"})"};
  input.tool_use_id = "toolu_01";

  hook::Handler command;
  command.command = "cat";  // the input's JSON comes straight back as the answer
  auto ctx = base::Context::Background();
  Figures cmd = Measure([&] {
    auto out = exec.Execute(ctx, command, input);
    if (!out) std::fprintf(stderr, "command hook: %s\n", out.error().What().c_str());
    return out.has_value();
  });

  // The same bash run bare, for what the executor adds (environment,
  // encoding, decoding).
  const std::string json = *base::json::WriteRecord(input);
  Figures bare = Measure([&] {
    auto r = cli::localenv::ExecuteCommandStreaming(ctx, std::chrono::seconds(60), nullptr, "bash",
                                                   {"-c", "cat"}, std::nullopt, "cat",
                                                   {.stdin_text = json});
    return r.has_value() && r->exit_code == 0;
  });

  EchoServer server;
  hook::Handler http;
  http.type = "http";
  http.url = "http://hooks.bench.test:" + std::to_string(server.port()) + "/hook";
  Figures web = Measure([&] {
    auto out = exec.Execute(ctx, http, input);
    if (!out) std::fprintf(stderr, "http hook: %s\n", out.error().What().c_str());
    return out && out->decision == "approve";
  });

  std::printf("hook round trips over %d runs each\n", kRounds);
  Print("command hook (bash, JSON echoed back)", cmd, kCommandGoalMillis);
  std::printf("%-44s median %7.3f ms  p95 %7.3f ms  (baseline: bash itself)\n",
              "  the same bash run bare", bare.median, bare.p95);
  Print("HTTP hook (loopback, guarded, new connection)", web, kHTTPGoalMillis);
  return 0;
}
