/*
 * Compares hosts with compiled patterns held in an immutable snapshot. Build makes a snapshot from
 * two lists and a callback, the constructor and both updates publish one through lists_, and Check
 * copies that pointer and then works without the lock. A check thus sees the old lists or the new
 * ones, never a mixture.
 */
#include "sandbox/domain_filter.h"

#include <mutex>

#include "sandbox/host.h"

namespace zedod::sandbox {

std::shared_ptr<const DomainFilter::Lists> DomainFilter::Build(
    const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
    AskCallback ask) {
  auto compile = [](const std::vector<std::string>& in) {
    std::vector<Pattern> out;
    out.reserve(in.size());
    for (const std::string& entry : in) {
      Pattern p{.canonical = CanonicalizeHost(entry)};
      // A lone "*" is no wildcard: it is compared as literal text, so it does not admit every
      // host.
      p.wildcard = p.canonical.size() >= 2 && p.canonical.starts_with("*.");
      out.push_back(std::move(p));
    }
    return out;
  };
  auto lists = std::make_shared<Lists>();
  lists->allowed = compile(allowed);
  lists->denied = compile(denied);
  lists->ask = std::move(ask);
  return lists;
}

DomainFilter::DomainFilter(const std::vector<std::string>& allowed,
                           const std::vector<std::string>& denied, AskCallback ask)
    : lists_(Build(allowed, denied, std::move(ask))) {}

namespace {

// MatchDomain with both sides already canonical.
struct CanonicalHost {
  std::string text;
  bool is_ip = false;
};

}  // namespace

bool DomainFilter::Check(const base::Context& ctx, std::string_view host, int64_t port) const {
  if (!IsValidHost(host)) return false;
  if (ctx.Done()) return false;
  // The host is canonical once for the callback and once more as MatchDomain
  // reads it (the two differ only for a name ending in two dots).
  const std::string canonical = CanonicalizeHost(host);
  CanonicalHost h{.text = CanonicalizeHost(canonical)};
  h.is_ip = ParseIPLiteral(h.text).has_value();
  std::shared_ptr<const Lists> lists;
  {
    std::shared_lock lock(mu_);
    lists = lists_;
  }
  auto matches = [&h](const Pattern& p) {
    if (!p.wildcard) return p.canonical == h.text;
    if (h.is_ip) return false;
    // "*.example.com" leaves "example.com", 11 characters. "api.example.com" has 15 and a dot at
    // index 3, so it matches; "badexample.com" has a "d" at index 2 and does not. The size test
    // refuses the bare domain and keeps the index from wrapping below zero.
    const std::string_view suffix = std::string_view(p.canonical).substr(2);
    return h.text.size() > suffix.size() && h.text.ends_with(suffix) &&
           h.text[h.text.size() - suffix.size() - 1] == '.';
  };
  for (const Pattern& p : lists->denied) {
    if (matches(p)) return false;
  }
  for (const Pattern& p : lists->allowed) {
    if (matches(p)) return true;
  }
  // The local reference keeps the callback alive even if an update replaces the lists while it
  // runs.
  if (lists->ask) return lists->ask(ctx, canonical, port);
  return false;
}

void DomainFilter::Update(const std::vector<std::string>& allowed,
                          const std::vector<std::string>& denied, AskCallback ask) {
  // Built before locking, so that compiling long lists does not hold up checks.
  auto next = Build(allowed, denied, std::move(ask));
  std::unique_lock lock(mu_);
  lists_ = std::move(next);
}

void DomainFilter::UpdatePreserveAsk(const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& denied) {
  // Locked before Build, because the callback is read from lists_: read earlier, it could
  // overwrite one that a concurrent Update had just installed.
  std::unique_lock lock(mu_);
  auto next = Build(allowed, denied, lists_->ask);
  lists_ = std::move(next);
}

}  // namespace zedod::sandbox
