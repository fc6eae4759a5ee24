// The backend's web search: one GET with the account's token and workspace.
#include "cli/localenv/gateway_web_searcher.h"

#include <utility>

#include "base/text.h"
#include "platform/http/read_up_to.h"
#include "platform/http/urlform.h"

namespace zedod::cli::localenv {

// Search appends a path that begins with "/", so a base of "host/api//" is cut to "host/api" to
// avoid doubled slashes. The empty test stops the loop for a base made of slashes alone.
GatewayWebSearcher::GatewayWebSearcher(std::string api_base_url, TokenProvider token_provider,
                                       WorkspaceIDProvider workspace_id_provider,
                                       GatewayWebSearcherOptions options)
    : api_base_url_(std::move(api_base_url)),
      token_provider_(std::move(token_provider)),
      workspace_id_provider_(std::move(workspace_id_provider)),
      client_(platform::http::ClientOptions{.timeout = options.timeout,
                                            .ca_pem = std::move(options.ca_pem)}) {
  while (!api_base_url_.empty() && api_base_url_.back() == '/') api_base_url_.pop_back();
}

// Login and workspace are checked before the request is built, and both providers are asked anew
// on each call.
base::Result<std::vector<env::SearchResult>> GatewayWebSearcher::Search(
    const base::Context& ctx, std::string_view query, const env::SearchOptions& options) {
  (void)options;
  // Calling an empty std::function throws, so a missing provider is turned into an ordinary error
  // first.
  if (!token_provider_) {
    return base::Fail(base::Error("web search: no token provider configured"));
  }
  auto token = token_provider_();
  if (!token) return base::Fail(base::Wrap(token.error(), "web search: get token"));
  if (token->empty()) return base::Fail(base::Error("web search: not logged in, run /login"));
  // Without a provider the id is 0 and fails the same check as an unselected workspace; negative
  // ids are refused too.
  const int64_t workspace_id = workspace_id_provider_ ? workspace_id_provider_() : 0;
  if (workspace_id <= 0) {
    return base::Fail(base::Error("web search: no workspace selected, pick one with /workspace"));
  }

  platform::http::Request request;
  request.method = "GET";
  // Unescaped, a "&" or "#" in the query would end the q parameter early.
  request.url = api_base_url_ + "/code/api/v1/web-search?q=" + platform::http::QueryEscape(query);
  request.headers.Set("Authorization", "Bearer " + *token);
  request.headers.Set("X-Workspace-ID", std::to_string(workspace_id));
  // The token stays with the backend: a redirect to another origin fails.
  request.same_origin_redirects_only = true;
  auto response = client_.Do(ctx, request);
  if (!response) return base::Fail(base::Wrap(response.error(), "web search: request"));
  platform::http::Body& body = *response->body;
  // Closes the body on each return below. Declared after response, it is destroyed first, while
  // the body still exists.
  struct Closer {
    platform::http::Body& b;
    ~Closer() { b.Close(); }
  } closer{body};

  if (response->status_code == 200) {
    auto text = platform::http::ReadUpTo(body, kWebSearchMaxBody);
    // A read that breaks off fails the search; the part already received is not passed on as a
    // result.
    if (text.err) return base::Fail(base::Wrap(*text.err, "web search: read response"));
    // The reply is not parsed, so even an empty body gives one result.
    return std::vector<env::SearchResult>{
        env::SearchResult{.title = "Search results for: " + std::string(query),
                          .url = "",
                          .snippet = std::move(text.bytes)}};
  }
  // A failure to read this body is dropped in favour of the status, which then appears with no
  // detail after it.
  auto text = platform::http::ReadUpTo(body, kWebSearchMaxErrorBody);
  std::string detail = text.err ? std::string() : std::move(text.bytes);
  if (response->status_code == 402) {
    return base::Fail(
        base::Error("web search: insufficient credits in this workspace, top up to continue"));
  }
  return base::Fail(base::Errorf("web search: gateway returned {}: {}", response->status_code,
                                 base::TrimSpace(detail)));
}

}  // namespace zedod::cli::localenv
