// The WebFetch tool's downloader: one GET over the platform HTTP client,
// following redirects itself (at most ten, the request's headers kept) so
// that every hop's address is resolved once and checked by the address guard
// before its connection is opened.
//
// The check on each redirect hop: a redirect may reach a loopback, private,
// link-local, metadata or other non-public address only when the first
// request of the fetch already went to such an address. A page the user let
// the model fetch therefore cannot send the fetch on into the machine, its
// network or the cloud metadata service. The first request goes wherever its
// URL names once a rule, a mode, a hook or the user allowed the call; when
// only the tool's pass-through profile did (tool::PassthroughOnlyFromContext:
// the permission check found the name public, or could not resolve it), it
// too must reach a public address, so a name that resolves differently at
// fetch time cannot slip past the check.
//
// When the environment names a proxy for a hop (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, as for the other HTTP clients) the hop goes through it and the
// proxy resolves the name: nothing is looked up here, an address in the URL
// and the local host's names are judged as above, any other name counts as
// public. A proxy that wants addresses (socks4://, socks5://) is not used.
//
// The whole fetch (all hops and the body) is bounded by one time-out; the
// body by a size cap. THREAD-SAFETY: a fetcher is immutable and shared by
// all calls; each Fetch runs on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "env/env.h"
#include "platform/http/addr_guard.h"
#include "platform/http/http.h"

namespace zedod::tool::coretool {

struct WebFetcherOptions {
  // Bounds the whole fetch: every redirect hop and reading the body.
  std::chrono::milliseconds timeout{30000};
  // A longer body fails the fetch.
  size_t max_body_bytes = size_t{10} << 20;
  int max_redirects = 10;
  // Name resolution; empty: the system resolver.
  platform::http::LookupIP lookup;
  // What kind of destination an address is; empty: platform::http::Classify.
  std::function<platform::http::AddrClass(const platform::http::IP&)> classify;
  // PEM certificates trusted instead of the system's; empty: the system's.
  std::string ca_pem;
};

class DefaultWebFetcher final : public env::WebFetcher {
 public:
  explicit DefaultWebFetcher(WebFetcherOptions options = {});

  // Errors: "failed to fetch URL: <cause>" (connection, TLS, a refused hop,
  // the time-out, too many redirects, an unsupported scheme) and "failed to
  // read response: <cause>" (including a body past the cap).
  base::Result<env::WebResponse> Fetch(const base::Context& ctx, std::string_view url,
                                       const std::map<std::string, std::string>& headers) override;

 private:
  WebFetcherOptions options_;
  platform::http::Client client_;
};


}  // namespace zedod::tool::coretool
