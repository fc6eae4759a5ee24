// Byte-stream connections for the sandbox's upstream traffic: a TCP dialer
// with a connect time-out, TLS over an established connection, and a
// connection that first hands out bytes already read from it.
//
// Used by the parent-proxy tunnel (parent_proxy.h) and the proxies. A Conn
// belongs to one thread at a time, except Close, which may come from another
// thread to unblock a Read or Write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace zedod::sandbox {

// Set when a Read or Write passes the connection's deadline.
extern const base::Error kErrIOTimeout;  // "i/o timeout"

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;
  // Up to `buf.size()` bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data`.
  virtual base::Status Write(std::string_view data) = 0;
  // Closes the connection; later calls fail. Safe to call twice.
  virtual void Close() = 0;
  // A limit for reads and writes; nullopt clears it.
  virtual void SetDeadline(std::optional<TimePoint> deadline) = 0;
  // The non-blocking socket under a plain TCP connection, for layers that
  // wait on it themselves (TLS); -1 for every other connection.
  virtual int NativeHandle() const { return -1; }
  // Ends the sending half of the connection; false when it cannot.
  virtual bool CloseWrite() { return false; }
  // The local end of the socket under the connection (address text and
  // port); nullopt when there is none or it is not an IP socket.
  virtual std::optional<std::pair<std::string, uint16_t>> LocalAddress() const {
    return std::nullopt;
  }
};

// A connection over `fd`, a connected stream socket (TCP or unix), made
// non-blocking. With `owns_fd` the connection closes it when destroyed;
// without, the caller closes it after the connection is gone.
std::unique_ptr<Conn> ConnFromSocket(int fd, std::string remote, bool owns_fd);

// Opens connections; "tcp" is the only network it needs to know.
class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) = 0;
};

// The built-in dialer: resolves "host:port" with the system resolver and
// connects to each address in turn, within 30 seconds and the context.
ContextDialer& DefaultDialer();

// Runs a TLS client (TLS 1.2 or newer) over `raw`, a TCP connection of
// DefaultDialer, checking the server's certificate for `server_name` against
// `ca_file` (a PEM bundle) or, when empty, the system's roots. The handshake
// stops when the context ends. On failure `raw` is closed. The result may be
// read on one thread while it is written on another.
base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                              std::string_view server_name,
                                              std::string_view ca_file);

// A connection whose first reads return `pending` (bytes read from it
// before); everything else goes to `inner`.
class BufferedConn final : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> inner, std::string pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  void SetDeadline(std::optional<TimePoint> deadline) override { inner_->SetDeadline(deadline); }
  // The socket, once no read-ahead bytes are left to hand out (so a layer
  // reading the socket itself cannot skip them).
  int NativeHandle() const override {
    return offset_ < pending_.size() ? -1 : inner_->NativeHandle();
  }
  std::optional<std::pair<std::string, uint16_t>> LocalAddress() const override {
    return inner_->LocalAddress();
  }
  bool CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::string pending_;
  size_t offset_ = 0;
};

// "host:port" split as Go's net.SplitHostPort ("[::1]:80" gives "::1").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace zedod::sandbox
