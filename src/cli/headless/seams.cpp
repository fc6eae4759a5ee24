#include "cli/headless/seams.h"

#include "cli/llm/ziruva/ziruva.h"

namespace zedod::cli::headless {

SettingsView LoadSettings(const std::string& cwd, const std::string& home) {
  (void)cwd;
  (void)home;
  SettingsView view;
  view.permission_context.mode = "default";
  return view;
}

std::shared_ptr<provider::Router> NewModelRouter(const std::string& gateway_base_url,
                                                 auth::TokenSource token_source,
                                                 const std::string& anthropic_api_key) {
  auto router = provider::NewRouter();
  router->Register("anthropic", [=] {
    return cli::llm::ziruva::NewDefaultZiruva(anthropic_api_key, gateway_base_url, token_source);
  });
  router->SetFallback("anthropic");
  if (const char* lane = std::getenv("SWIM_LANE"); lane != nullptr && *lane != 0) {
    router->SetHeader("X-Swim-Lane", lane);
  }
  return router;
}

base::Result<int64_t> ResolveWorkspace(const std::string& selector,
                                       const auth::TokenSource& token_source, int stderr_fd) {
  (void)selector;
  (void)token_source;
  (void)stderr_fd;
  return base::Fail(base::Error(
      "the backend gateway is not available in this build (no account API); use --anthropic "
      "with ANTHROPIC_API_KEY"));
}

}  // namespace zedod::cli::headless
