// The one place that decides which wire client serves which vendor: a
// provider::Router with a factory per vendor prefix of the model id
// ("vendor/model"), Anthropic as the fallback, and the lane header from the
// environment.
//
//   anthropic                                   Anthropic Messages (ziruva::Ziruva)
//   openai                                      OpenAI Responses (llm::OpenAI)
//   minimax, moonshotai, z-ai, deepseek, alibaba chat completions, one client each
//   google                                      Gemini (llm::Gemini)
//
// The interactive application and the headless runner call NewRouter once at
// start, on their constructing thread; every model call then asks the router
// for its client with the full model id. Clients are built on first use and
// kept for the router's lifetime (see provider/router.h for the threading).
#pragma once

#include <memory>
#include <string>

#include "cli/llm/gateway.h"
#include "provider/router.h"

namespace zedod::cli::llm::router {

// `gateway_base_url` is the backend's API base URL followed by "/code/api";
// `token_source` gives the account's bearer token; `anthropic_api_key` is the
// user's own key for direct Anthropic access, or "": with a key only the
// Anthropic client is registered, so every model id, whatever its vendor,
// is served by the user's endpoint and never by the gateway. Reads SWIM_LANE: when it
// is set and not empty, every request of every client carries it as
// X-Swim-Lane.
std::shared_ptr<provider::Router> NewRouter(std::string gateway_base_url, TokenSource token_source,
                                            std::string anthropic_api_key);

}  // namespace zedod::cli::llm::router
