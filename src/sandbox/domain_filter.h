// The domain filter: whether a sandboxed command may reach a host, from a
// deny list, an allow list and, for hosts on neither, a callback that asks
// the user.
//
// One filter per running sandbox; both proxies call Check from their
// connection threads at once, and the manager replaces the lists with
// Update or UpdatePreserveAsk. THREAD-SAFETY: every method may be called from
// any thread; the lists and the callback are copied under the lock and the
// callback runs after it is released, so a question waiting for the user
// blocks neither updates nor other checks.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zedod::sandbox {

// Asked about a host on neither list, with the canonical host and the port
// as given; true admits it.
using AskCallback =
    std::function<bool(const base::Context& ctx, const std::string& host, int64_t port)>;

class DomainFilter {
 public:
  // A filter with empty lists and no callback refuses everything.
  DomainFilter() = default;
  DomainFilter(const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
               AskCallback ask);

  // Refuses an invalid host and an ended context; then the first denied
  // pattern that matches refuses, the first allowed one admits, and
  // otherwise the callback decides (refused without one).
  bool Check(const base::Context& ctx, std::string_view host, int64_t port) const;

  // Replaces both lists and the callback.
  void Update(const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
              AskCallback ask);
  // Replaces both lists and keeps the callback.
  void UpdatePreserveAsk(const std::vector<std::string>& allowed,
                         const std::vector<std::string>& denied);

 private:
  // One list entry, canonicalised once when the lists are set.
  struct Pattern {
    std::string canonical;
    bool wildcard = false;  // "*." and a domain: its strict subdomains
  };
  // The lists as given, never changed once built: a check takes a reference
  // to them instead of copying every pattern.
  struct Lists {
    std::vector<Pattern> allowed;
    std::vector<Pattern> denied;
    AskCallback ask;
  };
  static std::shared_ptr<const Lists> Build(const std::vector<std::string>& allowed,
                                            const std::vector<std::string>& denied,
                                            AskCallback ask);

  mutable std::shared_mutex mu_;  // guards lists_ (the pointer, not what it points at)
  std::shared_ptr<const Lists> lists_ = std::make_shared<const Lists>();
};

}  // namespace zedod::sandbox
