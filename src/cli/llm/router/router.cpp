#include "cli/llm/router/router.h"

#include <cstdlib>
#include <utility>

#include "cli/llm/chatcompletions/client.h"
#include "cli/llm/gemini.h"
#include "cli/llm/responses.h"
#include "cli/llm/ziruva/ziruva.h"

namespace zedod::cli::llm::router {

std::shared_ptr<provider::Router> NewRouter(std::string gateway_base_url, TokenSource token_source,
                                            std::string anthropic_api_key) {
  auto router = provider::NewRouter();
  // With the user's own key every model id goes to the user's endpoint (the
  // Anthropic fallback): no request, side calls included, leaves for the
  // product backend.
  const bool direct = !anthropic_api_key.empty();
  router->Register("anthropic", [=] {
    return ziruva::NewDefaultZiruva(anthropic_api_key, gateway_base_url, token_source);
  });
  if (!direct) {
    router->Register("openai",
                     [=] { return std::make_shared<OpenAI>(gateway_base_url, token_source); });
    // One factory for the five vendors; the router still builds one client
    // per prefix, each with its own headers and sink.
    provider::LLMFactory chat = [=] {
      return chatcompletions::NewDefaultChatCompletions(gateway_base_url, token_source);
    };
    for (const char* vendor : {"minimax", "moonshotai", "z-ai", "deepseek", "alibaba"}) {
      router->Register(vendor, chat);
    }
    router->Register("google", [=] { return NewDefaultGemini(gateway_base_url, token_source); });
  }
  router->SetFallback("anthropic");
  if (const char* lane = std::getenv("SWIM_LANE"); lane != nullptr && *lane != '\0') {
    router->SetHeader("X-Swim-Lane", lane);
  }
  return router;
}

}  // namespace zedod::cli::llm::router
