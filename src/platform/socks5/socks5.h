// A small SOCKS5 server (RFC 1928) for the sandbox's SOCKS proxy: one client
// connection at a time per call, "no authentication required" as the only
// method, and three hooks from the program: a name resolver, a per-request
// rule and a dial function that receives the whole request. CONNECT is the
// only command carried; BIND and UDP ASSOCIATE are answered "command not
// supported".
//
// Serve runs on the caller's thread (the proxy gives each connection a
// thread of its own) plus one relay thread it owns and joins. Hooks are
// called on the caller's thread and may block (a rule that asks the user
// holds only its own connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::platform::socks5 {

enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

enum class ReplyCode : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,  // "connection not allowed by ruleset"
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

// A destination or bound address: a domain name, an IP address in text form
// ("10.0.0.1", "::1"), or both once a name was resolved.
struct Address {
  std::string fqdn;
  std::string ip;
  uint16_t port = 0;
  // "host:port" with the name, else the address (IPv6 in brackets).
  std::string HostPort() const;
};

struct Request {
  Command command = Command::kConnect;
  Address dest;
};

// A byte stream: the client connection and upstream connections.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  // Up to `buf.size()` bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the stream; a Read or Write blocked on another thread returns.
  virtual void Close() = 0;
  virtual void SetDeadline(std::optional<TimePoint> deadline) = 0;
  // Ends the sending half only; false when the stream cannot (the relay then
  // closes the whole connection).
  virtual bool CloseWrite() { return false; }
  // The local end of the connection, for the success reply; nullopt sends
  // 0.0.0.0:0.
  virtual std::optional<Address> LocalAddress() const { return std::nullopt; }
};

struct Hooks {
  // Called for a destination given by name: an address (text) for it, or an
  // empty text to keep the name unresolved. A failure answers "host
  // unreachable".
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& name)>
      resolve;
  // Whether the request may go on; false answers "connection not allowed by
  // ruleset". Absent: every request is allowed.
  std::function<bool(const base::Context& ctx, const Request& req)> allow;
  // Opens the upstream connection of a CONNECT: network "tcp", the
  // destination as host:port. A failure answers a code derived from its
  // text (ReplyForDialError).
  std::function<base::Result<std::unique_ptr<Stream>>(
      const base::Context& ctx, std::string_view network, std::string_view address,
      const Request& req)>
      dial;
};

// Negotiation and the request must arrive within this time.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Serves one client connection until its request is refused or its relay
// ends; closes `client` before returning. The relay passes a clean end of
// one side on as a half-close and ends when both sides have ended, or at
// once on a failure. Protocol errors end the
// connection, with a reply where the protocol has one.
void Serve(const base::Context& ctx, Stream& client, const Hooks& hooks);

// "connection refused" → kConnectionRefused, "network is unreachable" →
// kNetworkUnreachable, anything else kHostUnreachable.
ReplyCode ReplyForDialError(const base::Error& err);

}  // namespace zedod::platform::socks5
