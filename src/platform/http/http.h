// The HTTP client every outgoing request goes through: model calls, web fetch
// and HTTP hooks.
//
// Client::Do sends one request on the calling thread and returns as soon as
// the response head has arrived; the body is then pulled chunk by chunk with
// Body::Read, so a streamed answer is seen as it comes. Both wait on the
// request's Context: cancelling it aborts the transfer at once (the wait polls
// the context's descriptor beside the sockets), and a read deadline bounds the
// wait for the next bytes (the model clients' idle limit).
//
// What goes on the wire is only what the caller set: no User-Agent, no Accept,
// no default Content-Type. Like Go's default transport the client offers gzip
// and decodes it when the caller sets no Accept-Encoding of its own, follows
// up to ten redirects unless told otherwise (only within the origin for a
// request that carries credentials), and takes proxies from the
// environment (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy,
// NO_PROXY/no_proxy, the upper-case name first; requests to the loopback host
// never use a proxy).
//
// THREAD-SAFETY: a Client is immutable and may be shared by any number of
// threads, which reuse its connections. A Response and its Body belong to one
// thread at a time; they may be handed to another thread (a stream task).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zedod::platform::http {

// A header list that keeps its order and compares names ignoring ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Reads a body made as it is sent, front to back.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Copies up to buf.size() bytes and returns how many; 0 means the end. An
  // error fails the request that sends it.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A body too large to hold whole, made piece by piece as it is sent: the
// same size() bytes each time it is read from the start (a redirect or a
// resend on a fresh connection reads it again).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::size_t size() const = 0;
  // A reader from the first byte.
  virtual std::unique_ptr<BodyReader> Open() const = 0;
};

// The bytes of a request body, held once and shared: copies of a Request, a
// retry and the transfer that sends it all read the same buffer or source;
// nothing copies the bytes. Reads like an optional string: absent means no
// body.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::nullopt_t) {}  // NOLINT: reads as the optional it stands for
  RequestBody(std::string bytes)  // NOLINT: a string is a body
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  RequestBody(const char* bytes) : RequestBody(std::string(bytes)) {}  // NOLINT
  explicit RequestBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  // A body made as it is sent (never null).
  explicit RequestBody(std::shared_ptr<const BodySource> source) : source_(std::move(source)) {}

  bool has_value() const { return bytes_ != nullptr || source_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  std::size_t size() const;
  // Whether the bytes are made as they are sent rather than held.
  bool streamed() const { return source_ != nullptr; }
  // Only when present and not streamed.
  const std::string& operator*() const { return *bytes_; }
  const std::string* operator->() const { return bytes_.get(); }
  void reset() {
    bytes_.reset();
    source_.reset();
  }
  // The held bytes (null when absent or streamed).
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }
  const std::shared_ptr<const BodySource>& source() const { return source_; }
  // All the bytes at once: the held buffer, or a streamed body read whole
  // (null when absent; the read's error when it fails).
  base::Result<std::shared_ptr<const std::string>> Whole() const;

  friend bool operator==(const RequestBody& a, const std::optional<std::string>& b);

 private:
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const BodySource> source_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Absent: the request has no body.
  RequestBody body;
  // Credentials stay with their origin: a request that carries a key, a
  // token, a session or a conversation follows a redirect only to the same
  // scheme, host and port; a redirect elsewhere fails the request
  // (kErrCrossOriginRedirect) before anything is sent there.
  bool same_origin_redirects_only = false;
};

// "read deadline exceeded": a Body read waited past its deadline.
extern const base::Error kErrReadDeadline;
// "invalid URL": the request's URL does not parse, or names a scheme other
// than http and https; nothing was sent, and sending again cannot help.
extern const base::Error kErrInvalidURL;
// "redirect to another origin refused": see Request::same_origin_redirects_only.
extern const base::Error kErrCrossOriginRedirect;
// "HTTP client unavailable": libcurl's module could not be loaded (see
// curl_api.h); no request can be sent by this process, so sending again
// cannot help.
extern const base::Error kErrClientUnavailable;

// "scheme://host:port" of `url`, lower case, the port filled in from the
// scheme when absent; nullopt when it does not parse.
std::optional<std::string> OriginOf(std::string_view url);

// A response body, read front to back by one thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Copies up to buf.size() bytes (at least one unless the body has ended) and
  // returns how many; 0 means the body ended cleanly. Blocks until bytes
  // arrive, the transfer fails, the request's context ends (its error is
  // returned) or the read deadline passes (kErrReadDeadline).
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Bounds later reads; nullopt removes the bound.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Releases the transfer; later reads end at once. Idempotent.
  virtual void Close() = 0;
};

// A body over bytes already in memory.
std::unique_ptr<Body> MemoryBody(std::string bytes);

// Reads to the end. On failure the error comes with what was read before it.
struct ReadAllResult {
  std::string bytes;
  std::optional<base::Error> err;
};
ReadAllResult ReadAll(Body& body);

struct Response {
  int status_code = 0;
  // Go's form: "200 OK" (the reason phrase of the server, or the standard one
  // when the server sent none).
  std::string status;
  Headers headers;
  // The URL that answered, after redirects.
  std::string url;
  // Never null.
  std::unique_ptr<Body> body;
};

// The standard reason phrase of an HTTP status code, or "".
std::string_view StatusText(int code);

// Go's CanonicalMIMEHeaderKey: "content-type" becomes "Content-Type"; a name
// holding a byte that no header name may hold comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// `s` without the blanks (space, tab) and line ends (CR, LF) around it, as a
// header field or status line is read. The result views `s`.
std::string_view TrimHeaderSpace(std::string_view s);

// One header field line of a message head, "Name: value" with blanks and the
// line end trimmed from both parts; nullopt for a line with no colon. The
// results view `line`.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderField> SplitHeaderLine(std::string_view line);

// The host of `url` as the client reads it, any scheme accepted (an IPv6
// literal keeps its brackets); "" when the URL names none. Errors: the URL
// parser's complaint ("Malformed input to a URL function", ...), or why the
// HTTP client could not be loaded.
base::Result<std::string> URLHost(const std::string& url);

// `location` resolved against `base` (a redirect's target), or nullopt when
// either does not parse. `any_scheme` also accepts schemes curl does not speak.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location,
                                            bool any_scheme = false);

struct ClientOptions {
  // Bounds the whole exchange, reading the body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // Redirects followed in a row before the request fails; zero returns the
  // redirect response itself.
  int max_redirects = 10;
  // Bounds each connection attempt; zero means only the overall time-out does.
  std::chrono::milliseconds connect_timeout{0};
  // Consulted before each connection is opened with the address about to be
  // dialled; an error refuses the connection and fails the request with it.
  std::function<base::Status(const sockaddr* addr, socklen_t len)> dial_guard;
  // Where each connection goes (see AddrGuard::Install): called with the
  // URL's "host:port" before every request and every redirect hop, it answers
  // the IP address to connect to, and the transfer connects there and nowhere
  // else, never resolving the name itself; an error fails the request with
  // it. When set, no proxy is used and redirects are followed hop by hop.
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view hostport)> pin;
  // With `pin` set: when the environment names a proxy for the URL (NO_PROXY
  // applied) that resolves names itself (HTTP, HTTPS, SOCKS4a, SOCKS5h), the
  // request goes through it, and this judges the URL's "host:port" instead of
  // `pin`, without resolving the name; an error fails the request with it.
  // Empty: a pinned request always goes direct.
  std::function<base::Status(const base::Context& ctx, std::string_view hostport)> check_proxied;
  // PEM certificates trusted for TLS instead of the system's store; empty
  // means the system's (tests point a client at a loopback TLS server).
  std::string ca_pem;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for the response head. Failures before the
  // head (connection, TLS, redirects, timeout, cancellation) read as Go's
  // transport errors: `Post "<url>": <cause>`, the URL's user information
  // shown as "***"; a cancellation still matches
  // base::kCanceled / base::kDeadlineExceeded.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  struct Shared;

 private:
  base::Result<Response> DoOnce(const base::Context& ctx, const Request& request,
                                const ClientOptions& options) const;
  base::Result<Response> DoPinned(const base::Context& ctx, const Request& request) const;

  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The proxy a request to `url` goes through according to the environment, or
// "" for a direct connection; NO_PROXY is applied by the transfer itself.
std::string ProxyFromEnvironment(std::string_view url);

// Whether the NO_PROXY list `no_proxy` (names or addresses separated by
// commas or spaces; "*" for all; a leading dot optional) exempts `host` (a
// name, or an address without brackets): the host is an entry or lies under
// one. Letter case does not matter.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

// Whether a request through `proxy` (a proxy URL as the environment gives
// it) leaves the target's name to the proxy to resolve.
bool ProxyResolvesNames(std::string_view proxy);

}  // namespace zedod::platform::http
