// The sandbox's SOCKS5 proxy on 127.0.0.1: CONNECT requests, by name or by
// address, put to the domain filter and then dialled direct (names that
// resolve to the machine itself or to multicast are refused) or tunnelled
// through the parent proxy. Names are never resolved before the filter sees
// them.
//
// The sandbox manager starts it, swaps its parent proxy and closes it.
// THREAD-SAFETY: every method may be called from any thread. Each client
// connection runs on a thread the proxy owns (a relay on two). Destroying the
// proxy ends every connection and joins their threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/socks5/socks5.h"
#include "sandbox/domain_filter.h"
#include "sandbox/proxy_options.h"

namespace zedod::sandbox {

class SOCKSProxy {
 public:
  // Listens on 127.0.0.1 with a port the system chooses, applies `options`
  // in order and serves. Fails only when it cannot listen.
  static base::Result<std::unique_ptr<SOCKSProxy>> Start(
      std::shared_ptr<const DomainFilter> filter, const std::vector<ProxyOption>& options = {});
  ~SOCKSProxy();
  SOCKSProxy(const SOCKSProxy&) = delete;
  SOCKSProxy& operator=(const SOCKSProxy&) = delete;

  int Port() const;
  // Serves a further listener: a unix stream socket created at `path`.
  base::Status ListenUnix(const std::string& path);
  // Stops serving the unix socket at `path`; its connections run on.
  void CloseUnix(const std::string& path);
  // Stops listening; connections already relaying go on until one side ends.
  base::Status Close();
  // The parent proxy for connections dialled afterwards.
  void SetParentProxy(std::optional<ResolvedParentProxy> parent);
  ProxyOptions& Options();

  struct Impl;

 private:
  explicit SOCKSProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rule hook: the destination's name, or its address when it has no
// name, put to the filter with its port.
bool AllowSOCKSRequest(const DomainFilter& filter, const base::Context& ctx,
                       const platform::socks5::Request& req);
// The destination of a request (host, port); without one, `address` split,
// with port 0 when it cannot be.
std::pair<std::string, int64_t> RequestDest(const platform::socks5::Request* req,
                                            std::string_view address);

}  // namespace zedod::sandbox
