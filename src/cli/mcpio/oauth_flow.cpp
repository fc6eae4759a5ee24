/*
 * Runs the browser login as a meeting of two sides: a flow parks a one-place channel under its
 * state in a process-wide table, and the callback server's handler takes that channel out and
 * sends the redirect's result through it. The order of steps matters: the server listens before
 * the authorization request is prepared, the channel is parked before the browser opens, and the
 * code is exchanged once the channel delivers. The table and the map of servers are shared by all
 * flows, each behind its own mutex. The HTTP adapter at the end carries the OAuth client's
 * requests when the caller supplies no other.
 */
#include "cli/mcpio/oauth_flow.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <span>

#include "base/channel.h"
#include "base/html_escape.h"
#include "cli/browser/browser.h"
#include "platform/http/http.h"
#include "platform/http/urlform.h"
#include "platform/netserve/conn_server.h"

namespace zedod::cli::mcpio {
namespace {

namespace http = platform::http;

// Checked before each recv, not after it, so a head can overshoot by one buffer: 16383 bytes plus
// 4096 gives at most 20479.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
constexpr std::chrono::seconds kHeadReadLimit{10};
constexpr std::chrono::seconds kDoerTimeout{15};

// Either `err` is set or `code` holds what the redirect carried, so the receiver has to look at
// `err` first.
struct CallbackResult {
  std::string code;
  std::string state;
  std::optional<base::Error> err;
};
using Slot = base::Channel<CallbackResult>;

// The flows waiting for their redirect, by state. Allocated once and never
// freed: callback servers keep serving until the process ends.
struct Pending {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> by_state;

  void Put(const std::string& state, std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    by_state[state] = std::move(slot);
  }
  // Lookup and removal share one lock, so of two redirects with the same state one gets the slot
  // and the other gets null. The slot is shared with the waiting flow, so it stays valid here even
  // if that flow has just given up.
  std::shared_ptr<Slot> Take(const std::string& state) {
    std::lock_guard lock(mu);
    auto it = by_state.find(state);
    if (it == by_state.end()) return nullptr;
    auto slot = std::move(it->second);
    by_state.erase(it);
    return slot;
  }
};
Pending& PendingFlows() {
  static auto* pending = new Pending();
  return *pending;
}

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Turns the redirect's query into a page for the user and a result for the waiting flow. The page
// does not wait for the token exchange, so it reports only what the authorization server said.
Answer HandleCallback(std::string_view query_text) {
  const auto query = http::ParseQuery(query_text);
  auto get = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  const std::string state = get("state");
  const std::string text = "text/plain; charset=utf-8";
  if (state.empty()) return {400, text, "Missing state parameter"};
  // The state is used up before `error` is looked at, so a redirect that reports a failure cannot
  // be repeated either.
  auto slot = PendingFlows().Take(state);
  if (!slot) return {400, text, "Invalid or expired state"};
  const std::string html = "text/html; charset=utf-8";
  // The flow gets the error text as it came, while the page gets it escaped, because it is taken
  // from the URL and would otherwise be read as markup.
  if (const std::string error = get("error"); !error.empty()) {
    (void)slot->TrySend({.state = state, .err = base::Error("OAuth error: " + error)});
    return {200, html,
            "<html><body><h1>Authorization Failed</h1><p>" + base::EscapeHTML(error) +
                "</p></body></html>"};
  }
  (void)slot->TrySend({.code = get("code"), .state = state});
  return {200, html,
          "<html><body><h1>Authorization Successful</h1><p>You can close this window.</p></body></html>"};
}

// Sends until nothing is left, since one send may take only part of the data. MSG_NOSIGNAL turns a
// browser that hung up into an error return instead of a SIGPIPE, which by default ends the
// process.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one request head (bounded in size and time) and answers it.
void ServeOne(const base::Context&, int fd) {
  timeval tv{.tv_sec = kHeadReadLimit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  std::array<char, 4096> buf{};
  // The whole buffer is searched each time, so a blank line split across two recv calls is still
  // found.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeadBytes) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, an error or the receive timeout: whatever has arrived is still parsed below,
    // and without a complete request line it is answered with 400.
    if (n <= 0) break;
    head.append(buf.data(), static_cast<size_t>(n));
  }
  Answer answer{404, "text/plain; charset=utf-8", "404 page not found\n"};
  const size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // Without a first space the second search is skipped, because npos + 1 wraps to 0 and would
  // search the line from its start.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (line_end == std::string::npos || sp2 == std::string_view::npos) {
    answer = {400, "text/plain; charset=utf-8", "400 Bad Request"};
  } else {
    // For "GET /mcp/oauth/callback?code=a&state=b HTTP/1.1", sp1 is 3 and sp2 is 38, so the target
    // is the 34 characters from index 4; its '?' is at 19, which leaves the path before it.
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    if (path == kCallbackPath) {
      // The npos case needs its own branch: substr(npos + 1) would be substr(0) and pass the path
      // off as the query.
      answer = HandleCallback(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(http::StatusText(answer.status)) + "\r\nContent-Type: " +
                    answer.content_type + "\r\nContent-Length: " +
                    std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    answer.body;
  WriteAll(fd, out);
}

// One callback server per port, started by the first flow on it.
base::Status EnsureCallbackServer(int port) {
  static std::mutex mu;
  static auto* servers = new std::map<int, std::unique_ptr<platform::netserve::ConnServer>>();
  // Held while listening too, so two first flows on one port cannot both try to bind it: the
  // second waits and then finds the server in the map.
  std::lock_guard lock(mu);
  if (servers->contains(port)) return base::Ok();
  auto server = std::make_unique<platform::netserve::ConnServer>(ServeOne);
  if (port <= 0 || port > 65535) {
    return base::Fail(base::Errorf("start OAuth callback server on port {}: port out of range", port));
  }
  // The server enters the map only after it listens, so a port that was busy is tried afresh by
  // the next flow.
  if (auto listened = server->ListenTCP("127.0.0.1", port); !listened) {
    return base::Fail(
        base::Wrap(listened.error(), fmt::format("start OAuth callback server on port {}", port)));
  }
  (*servers)[port] = std::move(server);
  return base::Ok();
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr addr{};
  // inet_pton accepts only a full dotted address, so "127.0.0.1.evil.com" fails here. The copy
  // supplies the terminating NUL that a string_view does not promise.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1) {
    return (ntohl(addr.s_addr) >> 24) == 127;
  }
  return false;
}

base::Status DefaultOpen(std::string_view url) {
  static auto* opener = new browser::Opener();
  return opener->Open(url);
}

}  // namespace

std::string RedirectURLForPort(int port) {
  return fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);
}

base::Status CheckAuthorizationURL(std::string_view url) {
  auto u = http::ParseURL(url);
  const bool ok = u && (u->scheme == "https" || (u->scheme == "http" && IsLoopbackHost(u->host)));
  // Control characters never reach the opener's command line either.
  const bool clean = url.find_first_of(std::string_view("\0\r\n\t ", 5)) == std::string_view::npos;
  if (ok && clean && !url.starts_with("-")) return base::Ok();
  return base::Fail(base::Errorf(
      "refusing to open OAuth authorization URL {:?}: only https (or http to this machine) is allowed",
      url));
}

base::Result<OAuthResult> RunOAuthFlowForEntry(const base::Context& ctx,
                                               std::string_view server_url,
                                               const mcp::serverconfig::MCPServerEntry& entry,
                                               const OAuthFlowOptions& options) {
  int port = kDefaultCallbackPort;
  std::string client_id;
  std::string metadata_url;
  if (entry.oauth) {
    metadata_url = entry.oauth->auth_server_metadata_url;
    if (!metadata_url.empty() && !metadata_url.starts_with("https://")) {
      return base::Fail(
          base::Errorf("oauth.authServerMetadataUrl must be https://, got {:?}", metadata_url));
    }
    // Zero means no port was configured and keeps the default. The range check comes before the
    // cast to int.
    if (entry.oauth->callback_port != 0) {
      if (entry.oauth->callback_port < 0 || entry.oauth->callback_port > 65535) {
        return base::Fail(base::Errorf("start OAuth callback server on port {}: port out of range",
                                       entry.oauth->callback_port));
      }
      port = static_cast<int>(entry.oauth->callback_port);
    }
    client_id = entry.oauth->client_id;
  }
  // Comes before StartAuth so that a port that cannot be used fails the flow before the
  // authorization server is contacted.
  if (auto st = EnsureCallbackServer(port); !st) return base::Fail(st.error());
  const mcp::OAuthClient client{
      .http = options.http ? options.http : std::make_shared<RealHTTPDoer>(),
      .redirect_uri = RedirectURLForPort(port),
      .client_name = "Zedod Code",
      .override_client_id = client_id,
      .override_metadata_url = metadata_url,
  };
  auto req = client.StartAuth(server_url);
  if (!req) return base::Fail(base::Wrap(req.error(), "start auth"));
  if (auto st = CheckAuthorizationURL(req->auth_url); !st) return base::Fail(st.error());

  // Room for one result lets the handler leave it without waiting for Receive, even when the
  // redirect arrives before this thread gets there.
  auto slot = std::make_shared<Slot>(1);
  // Must precede opening the browser; a redirect that came first would find no slot and be turned
  // away as an expired state.
  PendingFlows().Put(req->state, slot);
  // Drops the state on every way out, so a late redirect finds no flow. After a redirect the entry
  // is already gone and Take does nothing. The guard keeps its own copy of the state because
  // `*req` is moved into the result before the guard is destroyed.
  struct Forget {
    std::string state;
    ~Forget() { (void)PendingFlows().Take(state); }
  } forget{req->state};

  // A browser that cannot be started is no failure: the user may open the
  // URL by hand while the flow waits.
  (void)(options.open ? options.open(req->auth_url) : DefaultOpen(req->auth_url));

  auto got = slot->Receive(ctx);
  if (!got) {
    // Tells the caller's cancellation or deadline apart from a closed channel, so the context's
    // own error is what the caller sees.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(base::Error("OAuth callback channel closed"));
  }
  if (got->err) return base::Fail(*got->err);
  auto token = client.CompleteAuth(*req, got->code);
  if (!token) return base::Fail(base::Wrap(token.error(), "complete auth"));
  return OAuthResult{.token = std::move(*token), .auth_req = std::move(*req)};
}

struct RealHTTPDoer::Impl {
  http::Client client{http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDoerTimeout)}};
};

RealHTTPDoer::RealHTTPDoer() : impl_(std::make_unique<Impl>()) {}
RealHTTPDoer::~RealHTTPDoer() = default;

// Runs under a background context, so the client's own timeout is what ends a slow request. Any
// HTTP status counts as success here; only transport failures and oversized answers become errors.
base::Result<mcp::HTTPResponse> RealHTTPDoer::Do(const mcp::HTTPRequest& request) {
  http::Request req{.method = request.method, .url = request.url};
  for (const auto& [name, value] : request.headers) {
    req.headers.Set(http::CanonicalHeaderKey(name), value);
  }
  if (!request.body.empty()) req.body = request.body;
  auto resp = impl_->client.Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  mcp::HTTPResponse out{.status_code = resp->status_code};
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      resp->body->Close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    out.body.append(buf.data(), *n);
    // Tested after appending: an answer of exactly 1048576 bytes passes, one byte more fails, and
    // at most one 16384-byte read is held beyond the limit.
    if (out.body.size() > kMaxAnswerBytes) {
      resp->body->Close();
      return base::Fail(base::Errorf("{} {}: answer larger than {} bytes", request.method,
                                     request.url, kMaxAnswerBytes));
    }
  }
  resp->body->Close();
  return out;
}

}  // namespace zedod::cli::mcpio
