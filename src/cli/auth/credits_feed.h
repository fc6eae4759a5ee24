// The live credit balance of a workspace: a WebSocket to the account API's
// event stream, reopened 3 s after every end until the subscription stops.
//
// Each connection asks the token source, opens
// "<ws|wss>://<host>/code/api/v1/workspaces/<id>/events?token=..." (ws for a
// loopback backend, wss otherwise; no proxy; 10 s for the handshake), offers
// the balance read from the account API as a "sync" event when it is above
// 0, then passes on every "credits_changed" message. A ping moves the read
// deadline to 120 s after it; other messages do not, so a server that stops
// pinging is dropped and reconnected. Messages that do not decode, name
// another type or exceed kMaxCreditsMessage end nothing but themselves, or
// (too large) the connection. Events go to a queue of 8 without waiting: a
// consumer that falls behind loses the newest.
//
// THREAD-SAFETY: the subscription runs on a thread it owns; each connection
// has a watcher thread that closes it at once when the subscription stops
// and that ends with its connection. Stop() (or the destructor) ends and
// joins both, then closes the events queue. Events() may be read from any
// one consumer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "cli/auth/account_api.h"
#include "cli/auth/auth.h"

namespace zedod::cli::auth {

inline constexpr std::size_t kMaxCreditsMessage = 64 * 1024;

struct CreditsEvent {
  CreditsBalance credits;
  std::string change_type;  // "sync" for the balance read when a connection opens
};

// The WebSocket URL and Origin for a base URL; nullopt when it does not parse.
struct CreditsEndpoint {
  std::string url;     // ws://host:port/code/api/v1/workspaces/<id>/events?token=...
  std::string origin;  // the base URL's scheme://host[:port]
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // filled in from the scheme when the URL names none
  std::string target;  // path and query
};
std::optional<CreditsEndpoint> CreditsEndpointFor(std::string_view base_url, int64_t workspace_id,
                                                  std::string_view token);

// Reads one inbound message; nullopt when it is to be skipped.
std::optional<CreditsEvent> DecodeCreditsMessage(std::string_view text);

struct CreditsFeedOptions {
  std::chrono::milliseconds retry_delay = std::chrono::seconds(3);
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  std::chrono::milliseconds read_limit = std::chrono::seconds(120);
};

class CreditsSubscription {
 public:
  // Starts at once; `account` (its base URL and HTTP client) must outlive it.
  CreditsSubscription(const AccountAPI& account, int64_t workspace_id, TokenSource token_source,
                      CreditsFeedOptions options = {});
  ~CreditsSubscription();
  CreditsSubscription(const CreditsSubscription&) = delete;
  CreditsSubscription& operator=(const CreditsSubscription&) = delete;

  // Capacity 8; closed once the subscription has stopped.
  base::Channel<CreditsEvent>& Events() { return *events_; }
  // Ends the subscription: the open connection is closed at once, no further
  // one is made. Idempotent.
  void Stop();

 private:
  void Loop();
  void RunConnection();

  const AccountAPI& account_;
  int64_t workspace_id_;
  TokenSource token_source_;
  CreditsFeedOptions options_;
  std::shared_ptr<base::Channel<CreditsEvent>> events_;
  // Cancelled by Stop(): the subscription's stop signal.
  std::pair<base::Context, base::CancelFunc> stop_;
  std::jthread thread_;  // last: started when everything above is ready
};

}  // namespace zedod::cli::auth
