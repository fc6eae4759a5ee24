// The MCP reference server ("server-everything", installed for tests from
// tests/mcp by scripts/install-deps.sh) run as a real peer: its script
// path for stdio tests, and a running instance over SSE or streamable HTTP
// on a free loopback port. Test-only; one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace zedod::testkit {

// The server's script (node <script> stdio|sse|streamableHttp).
std::string EverythingScript();
// Whether it is installed; tests fail with a hint when it is not.
bool EverythingInstalled();

class EverythingServer {
 public:
  // mode: "sse" or "streamableHttp". Waits (bounded) until it accepts
  // connections; ok() tells whether it did.
  explicit EverythingServer(const std::string& mode);
  ~EverythingServer();
  EverythingServer(const EverythingServer&) = delete;
  EverythingServer& operator=(const EverythingServer&) = delete;

  bool ok() const { return ready_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Ends the server at once (SIGKILL to its group), as a crash would.
  void Kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace zedod::testkit
