// The transports our MCP client speaks JSON-RPC over: a child process's
// standard input and output, streamable HTTP, and server-sent events.
//
// A Transport is a recipe (what to start or where to connect); Connect makes
// one live Connection from it and delivers every message the server sends to
// the sink, one JSON text per call (a single message or a batch array). The
// Session (session.h) is the only caller.
//
// THREAD-SAFETY: Send may be called from any number of threads at once. The
// sink is called from the connection's own reader thread (stdio, SSE) or, for
// streamable HTTP, from the thread inside Send whose answer carried the
// message; it must not call Close. on_close is called at most once, after the
// last on_message. Close waits for the reader to stop: after it returns the
// sink is never called again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace zedod::platform::mcp {

// The largest message a server may send; a longer one fails the connection.
inline constexpr std::size_t kDefaultMaxMessageBytes = 16u << 20;

// Sends one HTTP request: the seam the bearer token and the configured
// headers wrap. The default sends through one shared client.
using RoundTripper = std::function<base::Result<http::Response>(const base::Context& ctx,
                                                                const http::Request& request)>;
RoundTripper DefaultRoundTripper();

struct MessageSink {
  // One message text. An error fails the connection: the transport stops
  // reading, ends the server (the child process) and reports the error
  // through on_close.
  std::function<base::Status(std::string_view message)> on_message;
  // The stream ended: the server went away, a message was refused, or Close.
  std::function<void(const base::Error& why)> on_close;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one message. `settled` (may be empty) is asked after each message
  // an HTTP answer carries: once it says true the rest of that answer is
  // not waited for.
  virtual base::Status Send(const base::Context& ctx, std::string_view message,
                            const std::function<bool()>& settled) = 0;
  // The protocol version agreed at initialisation (sent as a header by HTTP).
  virtual void SetProtocolVersion(std::string version) { (void)version; }
  // Ends the connection: stops the reader, ends the child process or the
  // HTTP session. Idempotent; the first call's failure is returned.
  virtual base::Status Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // "stdio", "http" or "sse".
  virtual std::string_view Kind() const = 0;
  // Opens the connection; `ctx` bounds only the opening.
  virtual base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx,
                                                            MessageSink sink) = 0;
};

// A child process spoken to over its standard input and output, one message
// per line. It runs in a process group of its own; closing ends the group.
struct CommandSpec {
  std::string program;            // looked up on the search path when it holds no "/"
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", the child's whole environment
  std::string dir;                // working folder; empty means this process's
};
std::shared_ptr<Transport> NewCommandTransport(CommandSpec spec,
                                               std::size_t max_message = kDefaultMaxMessageBytes);

// Streamable HTTP: every message is a POST to `endpoint`; the answer is JSON
// or an event stream.
std::shared_ptr<Transport> NewStreamableHTTPTransport(
    std::string endpoint, RoundTripper round_trip = nullptr,
    std::size_t max_message = kDefaultMaxMessageBytes);

// Server-sent events: a GET stream to `endpoint` brings the server's
// messages; the first event names the URL messages are POSTed to, which must
// be of the same origin.
std::shared_ptr<Transport> NewSSETransport(std::string endpoint, RoundTripper round_trip = nullptr,
                                           std::size_t max_message = kDefaultMaxMessageBytes);

// The error of an HTTP answer with a failing status: "<METHOD> <url>: <status
// line>" and the start of the body; it carries the status code.
base::Error HTTPStatusError(std::string_view method, std::string_view url,
                            const http::Response& response, std::string_view body);

}  // namespace zedod::platform::mcp
