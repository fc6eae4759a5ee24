// HTTP hooks: the event's JSON posted to the handler's URL through the address
// guard (no proxy, no redirects), the answer read from the response body.

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/localenv/hook_executor.h"
#include "platform/http/http.h"
#include "platform/http/read_up_to.h"

namespace zedod::cli::localenv {
namespace {

namespace http = platform::http;
using std::chrono::seconds;

constexpr seconds kHTTPHookTimeout{30};
constexpr seconds kHTTPHookDialTimeout{10};
constexpr std::size_t kHTTPHookBodyLimit = 1 << 20;
constexpr std::size_t kHTTPHookErrorBody = 256;

// Go's url.Parse judgement of what the guard needs: the host, or why there is none.
base::Result<std::string> HookURLHost(const std::string& url) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Error("ssrf: invalid url: parse " + base::Quote(http::RedactURL(url)) +
                                  ": " + std::string(why)));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return invalid("net/url: invalid control character in URL");
  }
  if (url.find("://") == std::string::npos) {
    return base::Fail(base::Error("ssrf: url missing host"));
  }
  auto host = http::URLHost(url);
  if (!host) return invalid(host.error().What());
  if (host->empty()) return base::Fail(base::Error("ssrf: url missing host"));
  return *host;
}

// Refuses every address that is not public unless a user's hook may reach
// its host; a plugin's hook never may.
base::Status CheckHookAddress(std::string_view host, const http::IP& ip, http::AddrClass cls,
                              bool plugin, const std::vector<std::string>& allow) {
  if (cls == http::AddrClass::kPublic) return base::Ok();
  if (plugin) {
    return base::Fail(base::Error("ssrf: plugin hook " + std::string(host) +
                                  " resolves to private/loopback ip " + ip.String()));
  }
  if (hookexec::HostInAllowlist(host, allow)) return base::Ok();
  return base::Fail(base::Error("ssrf: hook " + std::string(host) +
                                " resolves to private/loopback ip " + ip.String() + " (add " +
                                base::Quote(host) + " to AllowedPrivateHosts to override)"));
}

// One request on a client of its own: every connection through the address
// guard, no proxy, no redirects, 10 s per connection attempt.
base::Result<http::Response> SendGuarded(const base::Context& ctx, const http::Request& req,
                                         seconds limit, bool plugin,
                                         const std::vector<std::string>& allow,
                                         const http::LookupIP& lookup) {
  http::AddrGuard guard{
      .lookup = lookup,
      .check = [allow, plugin](
                   std::string_view host, const http::IP& ip,
                   http::AddrClass cls) { return CheckHookAddress(host, ip, cls, plugin, allow); },
      .prefix = "ssrf: "};
  http::ClientOptions options{
      .timeout = limit, .max_redirects = 0, .connect_timeout = kHTTPHookDialTimeout};
  guard.Install(options);
  http::Client client(options);
  return client.Do(ctx, req);
}

}  // namespace

namespace hookexec {

std::string ExpandEnvAllowed(std::string_view value, const std::vector<std::string>& allowed) {
  if (value.find("${") == std::string_view::npos || allowed.empty()) return std::string(value);
  std::string out;
  std::string_view rest = value;
  for (;;) {
    const std::size_t open = rest.find("${");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::size_t close = rest.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(rest.substr(open));
      return out;
    }
    const std::string name(rest.substr(open + 2, close - open - 2));
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
      const char* v = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
      if (v != nullptr) out.append(v);
    } else {
      out.append(rest.substr(open, close - open + 1));
    }
    rest.remove_prefix(close + 1);
  }
}

bool HostInAllowlist(std::string_view host, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (base::EqualFoldASCII(base::TrimSpace(entry), host)) return true;
  }
  return false;
}

}  // namespace hookexec

base::Result<hook::Output> HookExecutor::ExecuteHTTP(const base::Context& ctx,
                                                     const hook::Handler& handler,
                                                     const hook::Input& input) const {
  if (handler.url.empty()) return base::Fail(base::Error("http hook missing URL"));
  if (auto host = HookURLHost(handler.url); !host) return base::Fail(host.error());

  const seconds limit = handler.timeout > 0 ? seconds(handler.timeout) : kHTTPHookTimeout;
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  struct CancelOnReturn {
    base::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  auto json = base::json::WriteRecord(input);
  if (!json) return base::Fail(json.error());

  // A plugin's hook never sees the variables its commands are kept from, so
  // it cannot expand them into a header either.
  const bool plugin = handler.source == hook::kSourcePlugin;
  std::vector<std::string> expandable = handler.allowed_env_vars;
  if (plugin) {
    const std::vector<std::string> withheld = ScrubPatterns(handler);
    std::erase_if(expandable, [&](const std::string& name) {
      return hookexec::EnvNameWithheld(name, withheld);
    });
  }
  // The program's own credentials go only where the user named them in the
  // user's own settings; a hook that came with a project, a plugin, a skill
  // or an agent sends its header templates as written.
  if (handler.origin.kind != hook::OriginKind::kUser) {
    std::erase_if(expandable, [](const std::string& name) {
      return EnvNameMatchesAny(name, OwnCredentialEnvPatterns());
    });
  }

  // Hook headers may carry secrets from the environment: they never follow a
  // redirect to another origin.
  http::Request req{.method = "POST",
                    .url = handler.url,
                    .body = std::move(*json),
                    .same_origin_redirects_only = true};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "vuvid-oza/hook");
  for (const auto& [name, value] : handler.headers) {
    std::string v =
        handler.allowed_env_vars.empty() ? value : hookexec::ExpandEnvAllowed(value, expandable);
    req.headers.Set(http::CanonicalHeaderKey(name), v);
  }

  auto resp = http_client
                  ? http_client->Do(limited, req)
                  : SendGuarded(limited, req, limit, plugin, allowed_private_hosts, lookup_ip);
  if (!resp) return base::Fail(resp.error());

  std::string body = http::ReadUpTo(*resp->body, kHTTPHookBodyLimit).bytes;
  resp->body->Close();

  const int code = resp->status_code;
  if (code < 200 || code > 299) {
    std::string shown =
        body.size() > kHTTPHookErrorBody ? body.substr(0, kHTTPHookErrorBody) + "\u2026" : body;
    return base::Fail(base::Error("http hook " + http::RedactURL(handler.url) + " returned " +
                                  std::to_string(code) + ": " + shown));
  }
  const std::string& event = input.hook_event_name;
  hook::Output out;
  if (body.empty()) return out;
  if (auto parsed = hook::ParseOutput(body)) {
    out = std::move(*parsed);
  } else if (hookexec::IsContextEvent(event)) {
    out.hook_specific_output.emplace();
    out.hook_specific_output->hook_event_name = event;
    out.hook_specific_output->additional_context = std::string(base::TrimSpace(body));
  }
  return hookexec::ClampAdditionalContext(event, handler, std::move(out));
}

}  // namespace zedod::cli::localenv
