/*
 * Decides whether a WebFetch request may go to its host by resolving the host and looking at the
 * class of the addresses found. Nothing is returned when the request lacks a URL or domain or no
 * non-public address turns up. Otherwise a covering allow rule gives an allow, and without one the
 * user is asked.
 */
#include "permission/web_fetch_check.h"

#include <string>

#include "permission/match.h"

namespace zedod::permission {

std::optional<Decision> CheckWebFetchDestination(const base::Context& ctx,
                                                 const ToolPermissionContext& context,
                                                 const SourceRoots& roots, const Request& request,
                                                 const platform::http::LookupIP& lookup) {
  namespace http = platform::http;
  if (StringParam(request.params, "url") == nullptr) return std::nullopt;
  const std::string* domain = StringParam(request.params, "domain");
  if (domain == nullptr || domain->empty()) return std::nullopt;

  std::optional<std::string> found;  // "<class> address <ip>" of the first non-public one
  // The callback accepts every address and only notes the first non-public one, so Pick's own
  // result is irrelevant and a failed lookup leaves `found` empty.
  http::AddrGuard guard{
      .lookup = lookup,
      .check = [&](std::string_view, const http::IP& ip, http::AddrClass cls) -> base::Status {
        if (cls != http::AddrClass::kPublic && !found) {
          found = std::string(http::AddrClassName(cls)) + " address " + ip.String();
        }
        return base::Ok();
      }};
  (void)guard.Pick(ctx, http::JoinHostPort(*domain, "443"));
  if (!found) return std::nullopt;

  if (auto rule = FindMatchingRule(context.allow_rules, kAllow, roots, request)) {
    // Built before the rule is moved into the decision.
    std::string message = "Allowed by rule: " + rule->raw;
    return Decision{Behavior(kAllow), DecisionReason(kReasonRule), std::move(message),
                    std::move(rule), false};
  }
  return Decision{Behavior(kAsk), DecisionReason(kReasonSensitiveRead),
                  *domain + " resolves to " + *found +
                      ", which is not on the public internet. Please confirm this fetch.",
                  std::nullopt, false};
}

}  // namespace zedod::permission
