// The loopback HTTP server that receives the identity provider's redirect at
// the end of a browser login, on the fixed port the provider knows
// (localhost:19820).
//
// Each request is answered by one handler: a request with neither `code` nor
// `error` gets 404 (the icon request browsers send); one whose `state` is
// missing or wrong gets 400 and is not delivered; otherwise the first request
// with an `error` or a `code` is delivered to the waiting login (later ones
// still get their page). Request heads are read with a time limit and capped
// in size; connections are closed after each answer.
//
// THREAD-SAFETY: the server runs on one thread of its own, joined by
// Shutdown (or the destructor). Results() may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"

namespace zedod::cli::auth {

inline constexpr std::uint16_t kCallbackPort = 19820;

// What the callback delivers: a code, or the provider's error.
struct CallbackResult {
  std::string code;
  std::optional<base::Error> error;
};

// The two pages the browser shows.
std::string LoginSuccessPage();
// The failure page: `description` (escaped for HTML), then
// " Please try again from the terminal.".
std::string LoginFailurePage(std::string_view description);

class CallbackServer {
 public:
  // Listens on localhost:`port` (127.0.0.1); failure gives "failed to start
  // callback server on port <port> (is it already in use?): <cause>".
  static base::Result<std::unique_ptr<CallbackServer>> Start(std::string state,
                                                             std::uint16_t port = kCallbackPort);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "http://localhost:<port>".
  std::string RedirectURI() const;
  // Capacity 1: the first delivery.
  base::Channel<CallbackResult>& Results() { return *results_; }
  // Stops accepting, lets answers being written finish, closes idle
  // connections and joins the thread. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<base::Channel<CallbackResult>> results_;
};

}  // namespace zedod::cli::auth
