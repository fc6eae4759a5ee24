// The sandbox's filtering HTTP proxy on 127.0.0.1: plain requests in
// absolute form (or with only a Host header) are forwarded and their answers
// copied back; CONNECT opens a raw two-way tunnel. Every destination is put
// to the domain filter first; upstream connections go direct (names that
// resolve to the machine itself or to multicast are refused) or through the
// parent proxy, never through a proxy named in the environment, and are not
// pooled.
//
// The sandbox manager starts it, swaps its parent proxy and closes it.
// THREAD-SAFETY: every method may be called from any thread. Each client
// connection runs on a thread the proxy owns (a tunnel on two), so a
// question to the user inside the filter holds only its own connection.
// Destroying the proxy ends every connection, tunnels included, and joins
// their threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/domain_filter.h"
#include "sandbox/proxy_options.h"

namespace zedod::sandbox {

// A request head must arrive within this time.
inline constexpr std::chrono::seconds kProxyHeadTimeout{10};
// A request head larger than this is answered 431.
inline constexpr size_t kProxyMaxHeadBytes = 1 << 20;

class HTTPProxy {
 public:
  // Listens on 127.0.0.1 with a port the system chooses, applies `options`
  // in order and serves. Fails only when it cannot listen.
  static base::Result<std::unique_ptr<HTTPProxy>> Start(std::shared_ptr<const DomainFilter> filter,
                                                        const std::vector<ProxyOption>& options = {});
  ~HTTPProxy();
  HTTPProxy(const HTTPProxy&) = delete;
  HTTPProxy& operator=(const HTTPProxy&) = delete;

  int Port() const;
  // Serves a further listener: a unix stream socket created at `path`.
  base::Status ListenUnix(const std::string& path);
  // Stops serving the unix socket at `path`; its connections run on.
  void CloseUnix(const std::string& path);

  // Stops listening and closes idle connections; requests in progress get
  // up to one second to finish (a failure says they did not); open tunnels
  // run on until one side ends.
  base::Status Close();

  // The parent proxy for requests and tunnels that start afterwards.
  void SetParentProxy(std::optional<ResolvedParentProxy> parent);
  ProxyOptions& Options();

  struct Impl;

 private:
  explicit HTTPProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zedod::sandbox
