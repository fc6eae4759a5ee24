// The WebFetch destination check: a fetch whose host is, or resolves to, an
// address off the public internet (loopback, private, link-local, the cloud
// metadata service, multicast, unspecified) is put to the user, and refused
// in a run that cannot ask, unless an allow rule covers the call (such as
// `WebFetch(domain:intranet.example)`).
//
// The question is not one the auto-mode classifier settles, and bypass mode
// lets it through. A name that cannot be resolved here gets no question: the
// fetch resolves it again and, when nothing but the tool's pass-through
// profile allowed the call, connects only to public addresses (see
// tool::WithPassthroughOnly), so an answer that changes between the check
// and the fetch cannot reach the machine or its network either.
//
// Called by the engine's evaluation with no lock held; resolves names through
// the given lookup (blocking). Any thread.
#pragma once

#include <optional>

#include "base/context.h"
#include "permission/types.h"
#include "platform/http/addr_guard.h"

namespace zedod::permission {

// For a WebFetch request with a text "url": the allow rule's decision when one
// covers the call and the destination is not public, an ask (reason
// sensitiveRead) when none does, nothing when the destination is public or
// unknown (the request's "domain" is missing or does not resolve). `lookup`
// empty: the system resolver.
std::optional<Decision> CheckWebFetchDestination(const base::Context& ctx,
                                                 const ToolPermissionContext& context,
                                                 const SourceRoots& roots, const Request& request,
                                                 const platform::http::LookupIP& lookup);

}  // namespace zedod::permission
