// GatewayWebSearcher: the WebSearch tool's searcher, asking the product
// backend to search the web on behalf of the signed-in user and the selected
// workspace (whose credits the backend charges).
//
// One GET to <api base>/code/api/v1/web-search?q=<query> with the bearer token
// and "X-Workspace-ID"; the whole reply body becomes the snippet of a single
// result. The token and the workspace come from two provider functions the
// front end gives (the account's current token, the selected workspace id),
// so a refresh or a new choice is seen by the next search.
//
// The token travels only to the backend's own origin: a redirect elsewhere
// fails the request, and no error text carries the token.
//
// THREAD-SAFETY: immutable after construction; concurrent searches share only
// the HTTP client. Each Search runs on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "platform/http/http.h"

namespace zedod::cli::localenv {

// The account's access token: empty with no error when nobody is signed in.
using TokenProvider = std::function<base::Result<std::string>()>;
// The selected workspace's id; 0 when none is selected.
using WorkspaceIDProvider = std::function<int64_t()>;

// A reply body past this many bytes is cut there.
inline constexpr size_t kWebSearchMaxBody = size_t{5} << 20;
// How much of a failed reply's body the error quotes.
inline constexpr size_t kWebSearchMaxErrorBody = 4096;

struct GatewayWebSearcherOptions {
  std::chrono::milliseconds timeout{30000};  // per request, the body included
  std::string ca_pem;                        // certificates trusted instead of the system's (tests)
};

class GatewayWebSearcher final : public env::WebSearcher {
 public:
  // `api_base_url` is the backend's base URL; trailing "/" are dropped.
  GatewayWebSearcher(std::string api_base_url, TokenProvider token_provider,
                     WorkspaceIDProvider workspace_id_provider,
                     GatewayWebSearcherOptions options = {});

  // Errors, each starting "web search: ": no token provider, the token
  // provider's failure, not logged in, no workspace selected (no request is
  // sent for these), the request, reading the reply, 402 (no credits) and any
  // other status than 200 ("gateway returned <status>: <body>").
  // `options` (domain lists) is not sent: the backend takes none.
  base::Result<std::vector<env::SearchResult>> Search(const base::Context& ctx,
                                                      std::string_view query,
                                                      const env::SearchOptions& options) override;

 private:
  std::string api_base_url_;
  TokenProvider token_provider_;
  WorkspaceIDProvider workspace_id_provider_;
  platform::http::Client client_;
};

}  // namespace zedod::cli::localenv
