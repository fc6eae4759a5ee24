// End to end: the real zedod against what has no natural end. A model reply
// larger than any record the session log keeps is cut off with a bounded
// peak memory and reported; a piped standard input that never delivers
// anything does not hold a headless run up; an MCP stdio server that dies in
// the middle of a call no longer reads "connected" in /mcp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "stdio_mcp_server.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

// A one-shot loopback model endpoint that streams an Anthropic text reply of
// `total` bytes made up as it goes (nothing of it is held here), until the
// reply is sent or the client hangs up. Counts the requests it answered.
class EndlessReplyServer {
 public:
  explicit EndlessReplyServer(uint64_t total) : total_(total) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~EndlessReplyServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }
  uint64_t Sent() const { return sent_; }

 private:
  static bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static bool Chunk(int fd, std::string_view bytes) {
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return WriteAll(fd, std::string_view(size, static_cast<size_t>(n))) && WriteAll(fd, bytes) &&
           WriteAll(fd, "\r\n");
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The request: headers, then a body of Content-Length bytes.
      std::string in;
      char buf[65536];
      size_t header_end = std::string::npos;
      size_t body = 0;
      while (header_end == std::string::npos || in.size() < header_end + 4 + body) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos &&
            (header_end = in.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = in.substr(0, header_end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const size_t at = lower.find("content-length:");
          if (at != std::string::npos) body = std::stoull(lower.substr(at + 15));
        }
      }
      ++requests_;
      const std::string start =
          "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
          "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],"
          "\"stop_reason\":null,\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
          "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
      const std::string delta =
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
          std::string(256 * 1024, 'z') + "\"}}\n\n";
      bool ok = WriteAll(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n") &&
                Chunk(fd, start);
      for (uint64_t sent = 0; ok && sent < total_; sent += 256 * 1024) {
        ok = Chunk(fd, delta);
        if (ok) sent_ = sent + 256 * 1024;
      }
      if (ok) {
        (void)Chunk(fd,
                    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}"
                    "\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":"
                    "{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n"
                    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
        (void)WriteAll(fd, "0\r\n\r\n");
      }
      ::close(fd);
    }
  }

  uint64_t total_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> sent_{0};
  std::jthread thread_;  // last: joined first
};

// A wrapper that runs zedod under /usr/bin/time and leaves the child's peak
// resident size (KiB) in `peak_file`.
std::string PeakWrapper(const Harness& h, const std::string& peak_file) {
  const std::string path = fs::path(h.home()).parent_path() / "peak.sh";
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/time -f %M -o '" << peak_file << "' '"
                      << ZedodBinary() << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A gigabyte of reply: reading stops past the largest record the log keeps
// (256 MiB), the run fails with the reason on standard error in text mode,
// nothing is retried, nothing of the reply reaches the log, and the peak
// memory stays far below the reply's size.
TEST(BoundsE2E, OversizedReplyIsCutOffAndReported) {
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "/usr/bin/time is not installed";
  Harness h;
  EndlessReplyServer server(1024 * kMiB);
  const std::string peak_file = fs::path(h.home()).parent_path() / "peak.txt";
  auto r = h.Run({.args = {"-p", "write a lot"},
                  .env = {{"ANTHROPIC_BASE_URL", server.Url()}},
                  .binary = PeakWrapper(h, peak_file),
                  // A quarter of a gigabyte of events takes minutes to
                  // decode in the sanitized build on a busy machine.
                  .limit = 540s});
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("model reply too large: more than 268435455 bytes"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_LT(server.Sent(), 1024 * kMiB);
  for (const std::string& log : h.SessionFiles()) {
    EXPECT_EQ(Slurp(log).find("zzzzzzzz"), std::string::npos) << log;
  }
  // time(1) puts a line about the exit status first; the figure is last.
  std::string peak = Slurp(peak_file);
  while (!peak.empty() && peak.back() == '\n') peak.pop_back();
  const uint64_t peak_kib = std::stoull("0" + peak.substr(peak.rfind('\n') + 1));
  // The reply text is held twice at most (the reply and the run's output),
  // each under the 256 MiB limit, beside the sanitizers' own share.
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib * 1024, 1400 * kMiB) << "peak " << peak_kib / 1024 << " MiB";
}

// A pipe that stays open and never delivers: the run goes ahead without it,
// with the warning, while the writer still holds the pipe open.
TEST(BoundsE2E, SilentPipedInputDoesNotHoldTheRun) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  std::atomic<bool> asked{false};
  auto r = h.Run({.args = {"-p", "the flag prompt"}, .stdin_writer = [&](int fd) {
                    // Generous: the run has about 3 s of waiting plus its start.
                    asked = h.gateway().WaitForRequests(1, 15s);
                    if (!asked) (void)!::write(fd, "too late", 8);
                  }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(asked) << "the run waited for the silent pipe";
  EXPECT_NE(r.err.find("Warning: no stdin data received in 3s, proceeding without it.\n"),
            std::string::npos)
      << r.err;
  ASSERT_GE(h.gateway().Requests().size(), 1u);
  EXPECT_NE(h.gateway().Requests()[0].body.find("the flag prompt"), std::string::npos);
  EXPECT_EQ(h.gateway().Requests()[0].body.find("too late"), std::string::npos);
}

// A stdio server whose one tool ends its own process: after the call, /mcp
// shows the server failed, not connected.
TEST(BoundsE2E, McpServerThatDiesMidCallIsShownFailed) {
  Harness h;
  const std::string server = WriteStdioMcpServer(
      fs::path(h.home()).parent_path() / "dies.js", "dies",
      "[{name: 'vanish', description: 'ends the server', inputSchema: {type: 'object'}}]",
      "process.exit(7);");
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"mcpServers":{"dies":{"command":"node","args":[")" << server << R"("]}}})";
  h.gateway().Enqueue(Response::Sse(ToolUseStream("mcp__dies__vanish", "{}"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));

  auto t =
      StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}, .rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> "));
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("dies  ● connected", 60s));
  // Typed at once after the Esc, the text would read as Alt+letters.
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor(
      [](const testkit::VirtualTerminal& vt) {
        return vt.ScreenText().find("Esc close") == std::string::npos;
      },
      60s));
  ASSERT_TRUE(TypeLine(*t, "call the tool"));
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s));
  ASSERT_TRUE(h.gateway().WaitForRequests(2, 60s));
  ASSERT_TRUE(t->WaitForText("awaiting input", 60s));  // the turn has ended
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("dies  ● failed", 60s));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
