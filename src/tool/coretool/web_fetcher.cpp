#include "tool/coretool/web_fetcher.h"

#include <array>
#include <optional>

#include "base/strconv.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {
namespace {

namespace http = platform::http;

// What the hops of one fetch share: whether the request about to be sent is
// the first, and where the first one went.
struct FetchHopState {
  bool first_hop = true;
  bool first_went_non_public = false;
};
constexpr base::ContextKey<FetchHopState*> kHopStateKey;

http::AddrClass AddrClassOf(const WebFetcherOptions& options, const http::IP& ip) {
  return options.classify ? options.classify(ip) : http::Classify(ip);
}

// What the guard asks of the hop about to be sent (see the header).
struct HopRule {
  FetchHopState* state;
  bool first;
  // The hop must reach a public address.
  bool restricted;
};

HopRule RuleOf(const base::Context& ctx) {
  FetchHopState* const* found = ctx.Value(kHopStateKey);
  FetchHopState* state = found != nullptr ? *found : nullptr;
  const bool first = state == nullptr || state->first_hop;
  // The first request may go where the permission check let it: anywhere
  // once someone allowed the call, only to public addresses when its
  // pass-through profile alone did (the check saw a public address, or none).
  const bool restricted =
      first ? tool::PassthroughOnlyFromContext(ctx) : !state->first_went_non_public;
  return HopRule{state, first, restricted};
}

// The hop's verdict on a destination of class `cls`, described as `where`;
// the first hop's class is remembered for the later ones.
base::Status Judge(const HopRule& rule, std::string_view host, http::AddrClass cls,
                   const std::string& where) {
  if (rule.restricted && cls != http::AddrClass::kPublic) {
    if (rule.first) {
      return base::Fail(base::Error(std::string(host) + " refused: it resolves to " + where +
                                    ", which was not allowed"));
    }
    return base::Fail(base::Error("redirect to " + std::string(host) + " refused: it resolves to " +
                                  where + " and the first request did not"));
  }
  if (rule.state != nullptr && rule.first) {
    rule.state->first_went_non_public = cls != http::AddrClass::kPublic;
  }
  return base::Ok();
}

std::string Where(http::AddrClass cls, const http::IP& ip) {
  return std::string(http::AddrClassName(cls)) + " address " + ip.String();
}

// The address one connection of a fetch goes to, resolved and judged here.
base::Result<std::string> PinHop(const WebFetcherOptions& options, const base::Context& ctx,
                                 std::string_view hostport) {
  const HopRule rule = RuleOf(ctx);
  http::AddrGuard guard{
      .lookup = options.lookup,
      .check = [&](std::string_view host, const http::IP& ip, http::AddrClass) -> base::Status {
        const http::AddrClass cls = AddrClassOf(options, ip);
        return Judge(rule, host, cls, Where(cls, ip));
      }};
  auto ip = guard.Pick(ctx, hostport);
  if (!ip) return base::Fail(ip.error());
  // Every address was judged; the one picked is where the first hop went.
  if (rule.state != nullptr && rule.first) {
    rule.state->first_went_non_public = AddrClassOf(options, *ip) != http::AddrClass::kPublic;
  }
  return ip->String();
}

// A hop through the environment's proxy, which resolves the name: an address
// is judged as it is, the names of the local host as loopback, any other name
// as public (its address is the proxy's business, and looking it up here
// would reach a resolver the network may not offer).
base::Status CheckProxiedHop(const WebFetcherOptions& options, const base::Context& ctx,
                             std::string_view hostport) {
  auto split = http::SplitHostPort(hostport);
  if (!split) return base::Fail(split.error());
  const std::string& host = split->first;
  const HopRule rule = RuleOf(ctx);
  if (auto ip = http::IP::Parse(host)) {
    const http::AddrClass cls = AddrClassOf(options, *ip);
    return Judge(rule, host, cls, Where(cls, *ip));
  }
  std::string name = host;
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    return Judge(rule, host, http::AddrClass::kLoopback, "a loopback address");
  }
  return Judge(rule, host, http::AddrClass::kPublic, "");
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of `url` in lower case, "" when it has none.
std::string UrlSchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

base::Error WebFetchError(std::string_view url, const std::string& cause) {
  return base::Error("failed to fetch URL: Get " + base::Quote(http::RedactURL(url)) + ": " +
                     cause);
}

}  // namespace

DefaultWebFetcher::DefaultWebFetcher(WebFetcherOptions options)
    : options_(std::move(options)), client_([this] {
        http::ClientOptions client;
        client.max_redirects = 0;  // followed here, hop by hop
        client.ca_pem = options_.ca_pem;
        client.pin = [options = options_](const base::Context& ctx, std::string_view hostport) {
          return PinHop(options, ctx, hostport);
        };
        client.check_proxied = [options = options_](const base::Context& ctx,
                                                    std::string_view hostport) {
          return CheckProxiedHop(options, ctx, hostport);
        };
        return client;
      }()) {}

base::Result<env::WebResponse> DefaultWebFetcher::Fetch(
    const base::Context& ctx, std::string_view url,
    const std::map<std::string, std::string>& headers) {
  FetchHopState state;
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, options_.timeout);
  const base::Context fetch_ctx = base::WithValue(deadline_ctx, kHopStateKey, &state);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  http::Request request;
  request.url = std::string(url);
  for (const auto& [name, value] : headers)
    request.headers.Set(http::CanonicalHeaderKey(name), value);

  for (int hop = 0;; ++hop) {
    const std::string scheme = UrlSchemeOf(request.url);
    if (scheme != "http" && scheme != "https") {
      return base::Fail(
          WebFetchError(request.url, "unsupported protocol scheme " + base::Quote(scheme)));
    }
    state.first_hop = hop == 0;
    auto response = client_.Do(fetch_ctx, request);
    if (!response) return base::Fail(base::Wrap(response.error(), "failed to fetch URL"));
    const std::string location = response->headers.Get("Location");
    if (IsRedirectStatus(response->status_code) && response->headers.Has("Location")) {
      response->body->Close();
      if (hop == options_.max_redirects) {
        return base::Fail(WebFetchError(
            request.url, "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
      }
      auto next = http::ResolveReference(request.url, location, /*any_scheme=*/true);
      if (!next) {
        return base::Fail(
            WebFetchError(request.url, "failed to parse Location header " + base::Quote(location)));
      }
      request.url = std::move(*next);
      continue;
    }

    env::WebResponse out;
    out.status_code = response->status_code;
    out.content_type = response->headers.Get("Content-Type");
    out.final_url = request.url;
    for (const auto& [name, value] : response->headers.entries()) {
      out.headers.try_emplace(http::CanonicalHeaderKey(name), value);
    }
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = response->body->Read(buf);
      if (!n) {
        response->body->Close();
        return base::Fail(base::Wrap(n.error(), "failed to read response"));
      }
      if (*n == 0) break;
      if (out.body.size() + *n > options_.max_body_bytes) {
        response->body->Close();
        return base::Fail(base::Errorf("failed to read response: body larger than {} bytes",
                                       options_.max_body_bytes));
      }
      out.body.append(buf.data(), *n);
    }
    response->body->Close();
    return out;
  }
}

}  // namespace zedod::tool::coretool
